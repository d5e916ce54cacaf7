#pragma once
// The network's own worker threads. A loop is cut into chunks that the calling thread and the workers claim one
// at a time, so a thread that loses its core to another program holds back at most the chunk it is in: whoever
// still runs takes the rest. Idle workers spin only for the short gap between two products of one step, then
// sleep on a condition variable; a caller waiting for the last chunk to finish elsewhere sleeps the same way,
// handing its core to the thread that has the chunk.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvlf::asr::kernels {

// Thread: parallel_for from any thread. One loop at a time has the workers; a loop started while another holds
// them runs on its own calling thread.
class ThreadPool {
 public:
  // `threads` counts the calling thread: a pool of n starts n - 1 workers (none for 1; below 1 counts as 1).
  explicit ThreadPool(int threads = 1);
  ~ThreadPool();  // wakes, stops and joins the workers
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return int(_workers.size()) + 1; }

  // Loops started from now on use at most `threads` threads, the caller counted (1: the caller alone, its
  // workers asleep; 0 or more than threads(): all of them). From any thread, while loops run: a loop under way
  // keeps the threads it started with, so a long computation picks the change up at its next loop.
  void use_threads(int threads) const;

  // Runs body(begin, end) over disjoint ranges covering [0, count), each at least `grain` long (bar the
  // whole range when it is shorter), and returns when all have run. The body must compute each item the same
  // way whichever range holds it: how the range is cut depends on the thread count and on which thread was
  // free. Fewer than two grains of work run on the calling thread alone. When a range throws, the others still
  // run and the first exception is rethrown here.
  template <class Body>
  void parallel_for(int count, int grain, Body&& body) const {
    if (count <= 0) return;
    using Plain = std::remove_reference_t<Body>;
    run(count, grain, const_cast<void*>(static_cast<const void*>(&body)),
        [](void* self, int begin, int end) { (*static_cast<Plain*>(self))(begin, end); });
  }

 private:
  using Thunk = void (*)(void*, int, int);
  static constexpr std::uint32_t CLOSED = 0xFFFFFFFFu;  // claim index while a loop is being set up

  void run(int count, int grain, void* body, Thunk thunk) const;
  void work(int index);
  int help(std::uint32_t generation) const;  // claims and runs chunks of one loop until none are left; how many
  void finished_one() const;

  // The loop being run, written by its caller between closing the claim word and opening it again.
  mutable std::atomic<void*> _body{nullptr};
  mutable std::atomic<Thunk> _thunk{nullptr};
  mutable std::atomic<int> _count{0};
  mutable std::atomic<int> _chunks{0};
  mutable std::atomic<int> _helpers{0};  // workers 0 .. _helpers - 1 take part in the current loop
  // generation << 32 | next chunk to claim. A claim is a compare-exchange on the whole word, so a thread still
  // holding an old generation can never take a chunk of the next loop.
  mutable std::atomic<std::uint64_t> _claim{0};
  mutable std::atomic<int> _done{0};  // chunks of the current loop finished
  mutable std::atomic<bool> _busy{false};  // a caller holds the workers
  mutable std::atomic<bool> _caller_sleeping{false};
  mutable std::atomic<int> _sleepers{0};
  std::atomic<bool> _stop{false};
  mutable std::atomic<int> _in_use{0};  // threads the next loop may use; 0: all

  mutable std::mutex _lock;                  // for sleeping and waking, and guards _error
  mutable std::exception_ptr _error;         // the first exception a range of the current loop threw
  mutable std::condition_variable _work;     // workers wait here for a new generation
  mutable std::condition_variable _all_done; // the caller waits here for the last chunk

  std::vector<std::thread> _workers;  // last: started once everything above exists
};

}  // namespace qvlf::asr::kernels
