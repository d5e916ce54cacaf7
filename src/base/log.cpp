/*
 * Each logged line stands alone: the file is checked for size, opened, appended to and closed
 * again, so no descriptor is kept between calls. The only shared state is the path and the hook,
 * which set_log_file stores and log reads without a lock. An empty path switches logging off.
 */
#include "base/log.h"
#include "base/local_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace qvlf {
namespace {
// Fixed once at start-up (set_log_file is called before any thread starts), read-only afterwards.
std::filesystem::path g_path;
void (*g_before_write)() = nullptr;
}  // namespace

void set_log_file(const std::filesystem::path& path, void (*before_write)()) {
  g_path = path;
  g_before_write = before_write;
}

std::filesystem::path log_file() { return g_path; }

std::string format_log_line(int hour, int minute, int second, int microsecond, std::string_view message) {
  char stamp[32];
  // Microseconds are cut, not rounded, so 999999 gives 999 and never a fourth digit.
  std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] ", hour, minute, second, microsecond / 1000);
  std::string line(stamp);
  line += message;
  line += '\n';
  return line;
}

void log(std::string_view message) {
  if (g_path.empty()) return;
  try {
    // Runs before the file is opened, because O_CREAT makes a missing file but not a missing
    // folder.
    if (g_before_write) g_before_write();
    const std::string path = g_path.string();
    struct stat st{};
    // Checked before the append, so the file can pass the limit by one line until the next call.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > LOG_MAX_BYTES) {
      ::truncate(path.c_str(), 0);
    }
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    const std::tm local = local_time(static_cast<double>(tv.tv_sec));
    const std::string line =
        format_log_line(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec), message);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line: appends from several threads never interleave within a line.
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
  }
}

}  // namespace qvlf
