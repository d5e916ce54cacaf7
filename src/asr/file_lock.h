#pragma once
// An exclusive advisory lock on a lock file (flock), held for the object's life, so two fetches of one file, in
// one program or in two, take turns. The lock goes with the descriptor: a crashed holder releases it. The file is
// left in place, since removing it would let a third fetch lock a new file while the second holds the old one.
#include <filesystem>
#include <functional>

namespace qvlf::asr {

class FileLock {  // Thread: one owner; locks taken by other objects, on any thread, exclude this one.
 public:
  // Creates the file (and its folder) when missing and waits until the lock is ours; `before_waiting`, when set,
  // hears once that another holder makes us wait. Throws HubError when the file cannot be created or locked.
  explicit FileLock(const std::filesystem::path& path, const std::function<void()>& before_waiting = {});
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int _fd = -1;
};

}  // namespace qvlf::asr
