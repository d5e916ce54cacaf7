#pragma once
// The network's own worker threads. A loop is cut into chunks, and each thread (the caller and every worker) is
// dealt an equal run of them, which it claims one at a time from a word of its own: while all keep their cores,
// no two threads write the same cache line until the loop's end. A thread done with its run takes chunks from the
// others', so a thread that loses its core to another program holds back at most the chunk it is in: whoever
// still runs takes the rest. When that happens (another program has taken a core), loops of only a few pieces run
// on the calling thread alone for a while, since waiting for a stalled worker costs them more than a second
// thread saves; longer loops still share. Idle workers spin only for the short gap between two products of one
// step, then sleep on a condition variable; a caller waiting for the last chunk to finish elsewhere sleeps the
// same way, handing its core to the thread that has the chunk.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvlf::asr::parallel {

// Thread: parallel_for from any thread. One loop at a time has the workers; a loop started while another holds
// them runs on its own calling thread. The pool keeps no setting a caller could change for another: how many
// threads a loop may use is an argument of the loop.
class ThreadPool {
 public:
  // `threads` counts the calling thread: a pool of n starts n - 1 workers (none for 1; below 1 counts as 1).
  explicit ThreadPool(int threads = 1);
  ~ThreadPool();  // wakes, stops and joins the workers
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int threads() const { return int(_workers.size()) + 1; }

  // Runs body(begin, end) over disjoint ranges covering [0, count), each at least `grain` long (bar the
  // whole range when it is shorter), and returns when all have run. The body must compute each item the same
  // way whichever range holds it: how the range is cut depends on the thread count and on which thread was
  // free. Fewer than two grains of work run on the calling thread alone. The loop uses at most `threads`
  // threads, the caller counted (1: the caller alone; 0 or more than threads(): all of them). When a range
  // throws, the others still run and the first exception is rethrown here.
  template <class Body>
  void parallel_for(int count, int grain, Body&& body, int threads = 0) const {
    if (count <= 0) return;
    using Plain = std::remove_reference_t<Body>;
    run(count, grain, threads, const_cast<void*>(static_cast<const void*>(&body)),
        [](void* self, int begin, int end) { (*static_cast<Plain*>(self))(begin, end); });
  }

 private:
  using Thunk = void (*)(void*, int, int);
  static constexpr std::uint32_t CLOSED = 0xFFFFFFFFu;  // a run's claim index while a loop is being set up

  // One thread's run of a loop's chunks: generation << 32 | the next chunk of the run to claim, on a cache line
  // of its own, so a thread working through its own run touches no line another thread uses. A claim is a
  // compare-exchange on the whole word, so a thread still holding an old generation never takes a chunk of the
  // next loop.
  struct alignas(64) Run {
    std::atomic<std::uint64_t> claim{0};
  };
  // The loop being run, written by its caller while every run is closed.
  struct alignas(64) Loop {
    std::atomic<void*> body{nullptr};
    std::atomic<Thunk> thunk{nullptr};
    std::atomic<int> count{0};
    std::atomic<int> chunks{0};
    std::atomic<int> threads{0};  // taking part: the caller and workers 0 .. threads - 2
  };

  void run(int count, int grain, int threads, void* body, Thunk thunk) const;
  void work(int index);
  // Runs chunks of one loop as thread `self` (0: the caller), its own run first and then the others', until none
  // is left; returns how many it ran.
  int help(std::uint32_t generation, int self) const;

  mutable Loop _loop;
  mutable std::vector<Run> _runs;  // one per thread, the caller's first; sized before the workers start
  alignas(64) mutable std::atomic<std::uint32_t> _generation{0};  // of the latest loop: what idle workers watch
  alignas(64) mutable std::atomic<int> _done{0};  // chunks of the current loop finished, added once per thread
  mutable std::atomic<bool> _busy{false};          // a caller holds the workers
  mutable std::atomic<bool> _caller_sleeping{false};
  mutable std::atomic<int> _sleepers{0};
  mutable std::atomic<bool> _failed{false};        // a range of the current loop threw
  std::atomic<bool> _stop{false};
  // Until when (steady clock ticks) small loops run alone, since a worker was found off its core.
  mutable std::atomic<std::int64_t> _solo_until{0};

  mutable std::mutex _lock;                  // for sleeping and waking, and guards _error
  mutable std::exception_ptr _error;         // the first exception a range of the current loop threw
  mutable std::condition_variable _work;     // workers wait here for a new generation
  mutable std::condition_variable _all_done; // the caller waits here for the last chunk

  std::vector<std::thread> _workers;  // last: started once everything above exists
};

}  // namespace qvlf::asr::parallel
