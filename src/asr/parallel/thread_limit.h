#pragma once
// How many threads one piece of work may use. It belongs to the work, never to a pool or a network, so others
// sharing them keep their own limits.
#include <algorithm>
#include <atomic>

namespace qvlf::asr::parallel {

// Thread: any. Its owner may change it while the work runs (the live transcript's job keeps to one thread while
// the meeting records and takes every thread at Stop); each loop of the work reads it as the loop starts.
class ThreadLimit {
 public:
  // 0: every thread the pool has; 1: the calling thread alone.
  explicit ThreadLimit(int threads = 0) : _threads(std::max(0, threads)) {}
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

  int threads() const { return _threads.load(std::memory_order_relaxed); }
  void set(int threads) { _threads.store(std::max(0, threads), std::memory_order_relaxed); }

 private:
  std::atomic<int> _threads;
};

}  // namespace qvlf::asr::parallel
