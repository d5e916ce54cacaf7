/*
 * Tries the lock without blocking first, and only when another descriptor holds it calls back and
 * then blocks in flock.
 */
#include "asr/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "asr/hub.h"

namespace qvlf::asr {

FileLock::FileLock(const std::filesystem::path& path, const std::function<void()>& before_waiting) {
  std::error_code ec;
  // The error is dropped here: if the folder is still missing, open fails and reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (_fd < 0)
    throw HubError("Could not create the lock file " + path.string() + ": " + std::strerror(errno) + ".");
  int rc = ::flock(_fd, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    if (before_waiting) {
      // A throwing constructor never runs the destructor, so the descriptor must be closed here.
      try {
        before_waiting();
      } catch (...) {
        ::close(_fd);
        throw;
      }
    }
    // A signal can interrupt the wait with EINTR; any other failure leaves the loop with rc
    // nonzero.
    while ((rc = ::flock(_fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(_fd);
    throw HubError("Could not lock " + path.string() + ": " + std::strerror(err) + ".");
  }
}

FileLock::~FileLock() { ::close(_fd); }  // closing the descriptor releases the lock

}  // namespace qvlf::asr
