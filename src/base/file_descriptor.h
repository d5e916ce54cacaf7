#pragma once
// A POSIX file descriptor owned by one object: closed when that object goes, moved but never copied.
#include <unistd.h>

#include <utility>

namespace qvlf {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : _fd(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      _fd = std::exchange(other._fd, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return _fd; }
  explicit operator bool() const noexcept { return _fd >= 0; }

  // Closes now and says whether the close succeeded (errno tells why not); a later reset does nothing. For
  // files written to, where a failed close can mean lost data.
  bool close() noexcept {
    const int fd = std::exchange(_fd, -1);
    return fd < 0 || ::close(fd) == 0;
  }
  // Closes (its result is of no use here) and holds nothing.
  void reset() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

 private:
  int _fd = -1;
};

}  // namespace qvlf
