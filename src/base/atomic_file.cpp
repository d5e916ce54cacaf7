/*
 * Puts the new content into a temporary file in the target's own folder, gives it the old file's
 * mode, flushes and closes it, and only then renames it over the target. Until that rename the old
 * file is untouched. Once the temporary file exists, a failed step goes through give_up, which
 * removes it before throwing.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "base/file_descriptor.h"

namespace qvlf {
namespace fs = std::filesystem;

namespace {

constexpr int MAX_NAME_ATTEMPTS = 16;

[[noreturn]] void fail(const fs::path& target, int error) {
  throw fs::filesystem_error("Cannot write the file", target, std::error_code(error, std::generic_category()));
}

// The file a path names once every link on the way is followed; a dangling link names where it points.
fs::path final_target(const fs::path& path) {
  // The link is tested first so that a plain path is returned exactly as given; if resolving
  // fails, the unresolved path is used.
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

}  // namespace

void replace_file(const fs::path& requested, std::string_view content) {
  const fs::path target = final_target(requested);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::random_device random;
  fs::path temp;
  FileDescriptor fd;
  for (int attempt = 0; !fd; ++attempt) {
    // It must sit in the same folder, because rename cannot move a file across filesystems.
    temp = folder / ("." + target.filename().string() + "." + std::to_string(random()) + ".tmp");
    fd = FileDescriptor(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    // Only a name already taken is worth another try; a missing folder or denied access fails at
    // once.
    if (!fd && (errno != EEXIST || attempt >= MAX_NAME_ATTEMPTS)) fail(requested, errno);
  }
  // Takes the error by value, since closing and unlinking can overwrite errno.
  const auto give_up = [&](int error) {
    fd.reset();
    ::unlink(temp.c_str());
    fail(requested, error);
  };
  // A replaced file keeps who may read it.
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
    give_up(errno);
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) give_up(errno);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) give_up(errno);
  if (!fd.close()) give_up(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) give_up(errno);
}

}  // namespace qvlf
