#include "asr/network/thread_pool.h"

#include <algorithm>
#include <chrono>

namespace qvlf::asr::kernels {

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

}  // namespace

ThreadPool::ThreadPool(int threads) {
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

void ThreadPool::use_threads(int threads) const { _in_use.store(std::max(0, threads), std::memory_order_relaxed); }

void ThreadPool::run(int count, int grain, void* body, Thunk thunk) const {
  const int most = count / std::max(1, grain);
  const int in_use = _in_use.load(std::memory_order_relaxed);
  const int helpers = in_use == 0 ? int(_workers.size()) : std::min(int(_workers.size()), in_use - 1);
  if (helpers == 0 || most < 2 || _busy.exchange(true, std::memory_order_acquire)) {
    thunk(body, 0, count);
    return;
  }
  const int chunks = std::min(most, (helpers + 1) * CHUNKS_PER_THREAD);
  std::uint32_t generation = generation_of(_claim.load(std::memory_order_relaxed)) + 1;
  if (generation == 0) generation = 1;  // a fresh worker has seen generation 0
  // Closed first, then the loop written, then opened: a worker that read a field of this loop while still
  // holding the last generation fails its claim (the fences pair with the one in help()).
  _claim.store(pack(generation, CLOSED), std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  _body.store(body, std::memory_order_relaxed);
  _thunk.store(thunk, std::memory_order_relaxed);
  _count.store(count, std::memory_order_relaxed);
  _chunks.store(chunks, std::memory_order_relaxed);
  _helpers.store(helpers, std::memory_order_relaxed);
  _done.store(0, std::memory_order_relaxed);
  _claim.store(pack(generation, 0));
  if (_sleepers.load() > 0) {
    std::lock_guard guard(_lock);
    _work.notify_all();
  }
  const auto start = std::chrono::steady_clock::now();
  const int mine = help(generation);
  std::chrono::nanoseconds spin = CALLER_SPIN_MAX;
  if (mine > 0)
    spin = std::clamp<std::chrono::nanoseconds>(2 * (std::chrono::steady_clock::now() - start) / mine, CALLER_SPIN_MIN,
                                                CALLER_SPIN_MAX);
  if (!spin_until([&] { return _done.load(std::memory_order_acquire) == chunks; }, spin)) {
    std::unique_lock lock(_lock);
    _caller_sleeping.store(true);
    _all_done.wait(lock, [&] { return _done.load() == chunks; });
    _caller_sleeping.store(false);
  }
  std::exception_ptr error;
  {
    std::lock_guard guard(_lock);
    error = std::exchange(_error, nullptr);
  }
  _busy.store(false, std::memory_order_release);
  if (error) std::rethrow_exception(error);
}

int ThreadPool::help(std::uint32_t generation) const {
  void* body = _body.load(std::memory_order_relaxed);
  const Thunk thunk = _thunk.load(std::memory_order_relaxed);
  const int count = _count.load(std::memory_order_relaxed);
  const int chunks = _chunks.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  std::uint64_t claim = _claim.load(std::memory_order_relaxed);
  int ran = 0;
  for (;;) {
    if (generation_of(claim) != generation || index_of(claim) >= std::uint32_t(chunks)) return ran;
    if (!_claim.compare_exchange_weak(claim, claim + 1, std::memory_order_relaxed)) continue;
    ++ran;
    const int chunk = int(index_of(claim));
    const int begin = int(std::int64_t(count) * chunk / chunks);
    const int end = int(std::int64_t(count) * (chunk + 1) / chunks);
    try {
      thunk(body, begin, end);
    } catch (...) {
      std::lock_guard guard(_lock);
      if (!_error) _error = std::current_exception();
    }
    if (_done.fetch_add(1) + 1 == chunks && _caller_sleeping.load()) {
      std::lock_guard guard(_lock);
      _all_done.notify_one();
    }
    claim = _claim.load(std::memory_order_relaxed);
  }
}

void ThreadPool::work(int index) {
  std::uint32_t seen = 0;
  const auto fresh = [&] {
    const std::uint64_t claim = _claim.load();
    return generation_of(claim) != seen && index_of(claim) != CLOSED;
  };
  for (;;) {
    if (!spin_until([&] { return fresh() || _stop.load(std::memory_order_relaxed); }, WORKER_SPIN)) {
      std::unique_lock lock(_lock);
      _sleepers.fetch_add(1);
      _work.wait(lock, [&] { return _stop.load() || fresh(); });
      _sleepers.fetch_sub(1);
    }
    if (_stop.load()) return;
    const std::uint64_t claim = _claim.load(std::memory_order_acquire);
    if (generation_of(claim) == seen || index_of(claim) == CLOSED) continue;
    seen = generation_of(claim);
    if (index < _helpers.load(std::memory_order_relaxed)) help(seen);
  }
}

}  // namespace qvlf::asr::kernels
