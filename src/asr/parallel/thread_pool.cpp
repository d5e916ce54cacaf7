#include "asr/parallel/thread_pool.h"

#include <algorithm>
#include <chrono>

namespace qvlf::asr::parallel {

namespace {

// How long a worker that ran out of chunks keeps looking for the next loop before it sleeps: the gap between two
// products of one decoder step is a few microseconds of single-threaded work (a norm, a quantisation), so the
// worker stays awake through a step and sleeps between steps and windows.
constexpr std::chrono::nanoseconds WORKER_SPIN = std::chrono::microseconds(50);
// How long a caller that ran out of chunks waits for the others before it sleeps and frees its core: twice the
// time its own chunks took, the most the others should be behind unless one lost its core, within these bounds.
constexpr std::chrono::nanoseconds CALLER_SPIN_MIN = std::chrono::microseconds(5);
constexpr std::chrono::nanoseconds CALLER_SPIN_MAX = std::chrono::microseconds(100);
// More chunks than threads, so a thread that stalls mid-chunk leaves little for the others to wait for.
constexpr int CHUNKS_PER_THREAD = 8;
// A caller that waits this long (beyond the time of a chunk) for a worker's last chunk waited for a worker that
// lost its core mid-chunk: a quiet machine hands over in microseconds, another program's time slice lasts
// milliseconds.
constexpr std::chrono::nanoseconds CROWDED_WAIT = std::chrono::microseconds(200);
// Once crowded, loops of fewer pieces than this run on the caller alone for this long before the workers are
// tried again: a decoder step's products (a few pieces each) lose more to a worker that stalls mid-chunk than a
// second thread gains them, while the vocabulary projection and longer loops still pay.
constexpr int CROWDED_SMALL_LOOP = 32;
constexpr std::chrono::nanoseconds CROWDED_SOLO = std::chrono::milliseconds(50);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `ready` for at most `limit`; true once it holds.
template <class Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    pause();
    if (i % 32 == 0 && std::chrono::steady_clock::now() - start > limit) return ready();
  }
}

constexpr std::uint64_t pack(std::uint32_t generation, std::uint32_t index) {
  return std::uint64_t(generation) << 32 | index;
}
constexpr std::uint32_t generation_of(std::uint64_t claim) { return std::uint32_t(claim >> 32); }
constexpr std::uint32_t index_of(std::uint64_t claim) { return std::uint32_t(claim); }

// Thread `t` of `threads` is dealt chunks [run_begin(t), run_begin(t + 1)).
int run_begin(int t, int threads, int chunks) { return int(std::int64_t(chunks) * t / threads); }

}  // namespace

ThreadPool::ThreadPool(int threads) : _runs(std::size_t(std::max(1, threads))) {
  const int workers = std::max(1, threads) - 1;
  _workers.reserve(std::size_t(workers));
  for (int i = 0; i < workers; ++i) _workers.emplace_back([this, i] { work(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard guard(_lock);
    _stop.store(true);
  }
  _work.notify_all();
  for (std::thread& worker : _workers) worker.join();
}


void ThreadPool::run(int count, int grain, int allowed, void* body, Thunk thunk) const {
  const int most = count / std::max(1, grain);
  const int helpers = allowed <= 0 ? int(_workers.size()) : std::min(int(_workers.size()), allowed - 1);
  const bool small = most < CROWDED_SMALL_LOOP;
  const auto start = std::chrono::steady_clock::now();
  if (small && start.time_since_epoch().count() < _solo_until.load(std::memory_order_relaxed)) {
    thunk(body, 0, count);
    return;
  }
  if (helpers == 0 || most < 2 || _busy.exchange(true, std::memory_order_acquire)) {
    thunk(body, 0, count);
    return;
  }
  const int threads = helpers + 1;
  const int chunks = std::min(most, threads * CHUNKS_PER_THREAD);
  std::uint32_t generation = _generation.load(std::memory_order_relaxed) + 1;
  if (generation == 0) generation = 1;  // a fresh worker has seen generation 0
  // Closed first, then the loop written, then opened: a thread that read a field of this loop while still
  // holding the last generation fails its claim (the fences pair with the one in help()).
  for (int t = 0; t < threads; ++t)
    _runs[std::size_t(t)].claim.store(pack(generation, CLOSED), std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  _loop.body.store(body, std::memory_order_relaxed);
  _loop.thunk.store(thunk, std::memory_order_relaxed);
  _loop.count.store(count, std::memory_order_relaxed);
  _loop.chunks.store(chunks, std::memory_order_relaxed);
  _loop.threads.store(threads, std::memory_order_relaxed);
  _done.store(0, std::memory_order_relaxed);
  for (int t = 0; t < threads; ++t)
    _runs[std::size_t(t)].claim.store(pack(generation, std::uint32_t(run_begin(t, threads, chunks))),
                                      std::memory_order_release);
  _generation.store(generation);
  if (_sleepers.load() > 0) {
    std::lock_guard guard(_lock);
    _work.notify_all();
  }
  const auto began = std::chrono::steady_clock::now();
  const int mine = help(generation, 0);
  std::chrono::nanoseconds spin = CALLER_SPIN_MAX;
  if (mine > 0)
    spin = std::clamp<std::chrono::nanoseconds>(2 * (std::chrono::steady_clock::now() - began) / mine, CALLER_SPIN_MIN,
                                                CALLER_SPIN_MAX);
  const auto waiting = std::chrono::steady_clock::now();
  if (!spin_until([&] { return _done.load(std::memory_order_acquire) == chunks; }, spin)) {
    {
      std::unique_lock lock(_lock);
      _caller_sleeping.store(true);
      _all_done.wait(lock, [&] { return _done.load() == chunks; });
      _caller_sleeping.store(false);
    }
    // Longer than a worker on its core would take to finish the chunk it had begun.
    const auto woke = std::chrono::steady_clock::now();
    const auto chunk_time = mine > 0 ? (waiting - began) / mine : std::chrono::nanoseconds(0);
    if (small && woke - waiting > CROWDED_WAIT + 2 * chunk_time)
      _solo_until.store((woke + CROWDED_SOLO).time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::exception_ptr error;
  if (_failed.load(std::memory_order_acquire)) {
    std::lock_guard guard(_lock);
    error = std::exchange(_error, nullptr);
    _failed.store(false, std::memory_order_relaxed);
  }
  _busy.store(false, std::memory_order_release);
  if (error) std::rethrow_exception(error);
}

int ThreadPool::help(std::uint32_t generation, int self) const {
  void* body = _loop.body.load(std::memory_order_relaxed);
  const Thunk thunk = _loop.thunk.load(std::memory_order_relaxed);
  const int count = _loop.count.load(std::memory_order_relaxed);
  const int chunks = _loop.chunks.load(std::memory_order_relaxed);
  const int threads = _loop.threads.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (self >= threads) return 0;
  int ran = 0;
  for (int k = 0; k < threads; ++k) {
    const int t = (self + k) % threads;
    std::atomic<std::uint64_t>& claim_word = _runs[std::size_t(t)].claim;
    const std::uint32_t end = std::uint32_t(run_begin(t + 1, threads, chunks));
    std::uint64_t claim = claim_word.load(std::memory_order_relaxed);
    for (;;) {
      // Another generation, a closed run, or a run worked through.
      if (generation_of(claim) != generation || index_of(claim) >= end) break;
      if (!claim_word.compare_exchange_weak(claim, claim + 1, std::memory_order_relaxed)) continue;
      ++ran;
      const int chunk = int(index_of(claim));
      const int begin = int(std::int64_t(count) * chunk / chunks);
      const int finish = int(std::int64_t(count) * (chunk + 1) / chunks);
      try {
        thunk(body, begin, finish);
      } catch (...) {
        std::lock_guard guard(_lock);
        if (!_error) _error = std::current_exception();
        _failed.store(true, std::memory_order_release);
      }
      claim = claim_word.load(std::memory_order_relaxed);
    }
  }
  // Counted once per thread and loop, not per chunk: the count is the one line every thread writes.
  if (ran > 0 && _done.fetch_add(ran) + ran == chunks && _caller_sleeping.load()) {
    std::lock_guard guard(_lock);
    _all_done.notify_one();
  }
  return ran;
}

void ThreadPool::work(int index) {
  std::uint32_t seen = 0;
  const auto fresh = [&] { return _generation.load() != seen; };
  for (;;) {
    if (!spin_until([&] { return fresh() || _stop.load(std::memory_order_relaxed); }, WORKER_SPIN)) {
      std::unique_lock lock(_lock);
      _sleepers.fetch_add(1);
      _work.wait(lock, [&] { return _stop.load() || fresh(); });
      _sleepers.fetch_sub(1);
    }
    if (_stop.load()) return;
    seen = _generation.load(std::memory_order_acquire);
    help(seen, index + 1);
  }
}

}  // namespace qvlf::asr::parallel
