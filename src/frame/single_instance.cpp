#include "frame/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qvlf {
namespace {
// The open lock file, kept until the process ends; the kernel releases the lock however the process ends.
int g_lock_fd = -1;
}  // namespace

bool acquire(const Locations& locations) {
  if (g_lock_fd >= 0) return true;
  try {
    ensure_dirs(locations);
  } catch (...) {
    return false;
  }
  const int fd = ::open(locations.lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  g_lock_fd = fd;
  return true;
}

}  // namespace qvlf
