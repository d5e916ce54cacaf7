// The network's worker pool: every item runs exactly once in ranges of at least the grain, a thread that stalls
// holds back only the range it holds, callers from several threads each get their loop done, a range that throws
// reaches its caller, and idle workers sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asr/parallel/thread_pool.h"

namespace qvlf::asr::parallel {
namespace {

struct Range {
  int begin, end;
};

// Runs one loop and returns the ranges the body saw, checking each item ran exactly once.
std::vector<Range> ranges_of(const ThreadPool& pool, int count, int grain, int threads = 0) {
  std::vector<std::atomic<int>> runs(std::size_t(std::max(count, 0)));
  std::mutex lock;
  std::vector<Range> ranges;
  pool.parallel_for(count, grain, [&](int begin, int end) {
    for (int i = begin; i < end; ++i) runs[std::size_t(i)].fetch_add(1);
    std::lock_guard guard(lock);
    ranges.push_back({begin, end});
  }, threads);
  for (int i = 0; i < count; ++i) EXPECT_EQ(runs[std::size_t(i)].load(), 1) << "item " << i;
  return ranges;
}

TEST(ThreadPool, EveryItemRunsOnceInRangesOfAtLeastTheGrain) {
  struct Case { const char* name; int threads, count, grain; bool one_range; };
  const Case cases[] = {
      {"nothing to do", 2, 0, 1, false},
      {"one thread", 1, 1000, 1, true},
      {"shorter than two grains stays whole", 2, 15, 8, true},
      {"exactly two grains", 2, 16, 8, false},
      {"grain 1, few items", 2, 3, 1, false},
      {"many items, more ranges than threads", 2, 100000, 1, false},
      {"uneven split", 3, 1001, 7, false},
      {"grain below 1 counts as 1", 4, 50, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreadPool pool(c.threads);
    EXPECT_EQ(pool.threads(), c.threads);
    int split = 0;
    for (int round = 0; round < 20; ++round) {  // the same pool again and again: generations move on
      const std::vector<Range> ranges = ranges_of(pool, c.count, c.grain);
      if (c.count == 0) {
        EXPECT_TRUE(ranges.empty());
        continue;
      }
      if (c.one_range) {
        ASSERT_EQ(ranges.size(), 1u);
        continue;
      }
      // A short loop runs whole on the caller for a while after a worker stalled in one (on a crowded test
      // machine that can happen here too), so it is enough that the loops were split.
      if (ranges.size() > 1) ++split;
      for (const Range& r : ranges) EXPECT_GE(r.end - r.begin, std::max(1, c.grain));
    }
    if (c.count > 0 && !c.one_range) {
      EXPECT_GT(split, 0) << "the loop was never split";
    }
  }
}

// With the first range the caller takes held until every other item is done, the loop ends only if the worker
// takes all the rest, and the held range is a small part: a thread that loses its core mid-loop leaves the others
// little to wait for, where a split fixed in advance would hold back its whole share.
TEST(ThreadPool, AStalledThreadHoldsBackOnlyItsOwnRange) {
  const ThreadPool pool(2);
  const int count = 64;
  for (int round = 0; round < 10; ++round) {
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable changed;
    int done = 0;
    int held = -1;  // size of the range the caller holds
    bool timed_out = false;
    pool.parallel_for(count, 1, [&](int begin, int end) {
      std::unique_lock guard(lock);
      if (std::this_thread::get_id() == caller && held < 0) {
        held = end - begin;
        changed.notify_all();
        timed_out = !changed.wait_for(guard, std::chrono::seconds(30), [&] { return done == count - held; });
      }
      done += end - begin;
      changed.notify_all();
    });
    EXPECT_FALSE(timed_out) << "the other thread did not take the stalled thread's share";
    EXPECT_EQ(done, count);
    EXPECT_LE(held, count / 4) << "a stalled thread held back this much";
  }
}

// A loop kept to fewer threads leaves the others asleep, and the next loop may take them all: the live transcript
// decodes on one thread while recording and on all of them once Stop awaits the window.
TEST(ThreadPool, UsesOnlyTheThreadsItIsAllowed) {
  const ThreadPool pool(3);
  const auto threads_used = [&](int allowed) {
    std::mutex lock;
    std::set<std::thread::id> used;
    std::atomic<int> arrived{0};
    pool.parallel_for(3000, 1, [&](int, int) {
      {
        std::lock_guard guard(lock);
        used.insert(std::this_thread::get_id());
      }
      // Lingers a little in its first ranges, so a thread allowed in gets there before the loop is over.
      if (arrived.fetch_add(1) < 16) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }, allowed);
    return used.size();
  };
  struct Case { int allowed; std::size_t most; };
  const Case cases[] = {{1, 1}, {2, 2}, {0, 3}, {1, 1}, {7, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    std::size_t most = 0;
    for (int round = 0; round < 20; ++round) most = std::max(most, threads_used(c.allowed));
    if (c.most == 1) EXPECT_EQ(most, 1u) << "only the caller";
    else EXPECT_EQ(most, c.most) << "every allowed thread took part at least once in twenty loops";
    EXPECT_EQ(ranges_of(pool, 100, 1, c.allowed).size() == 1, c.most == 1);
  }
}

// Threads other than the caller that ran part of a loop.
std::size_t workers_in(const ThreadPool& pool, int count, int grain) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex lock;
  std::set<std::thread::id> others;
  std::atomic<int> started{0};
  pool.parallel_for(count, grain, [&](int, int) {
    // The first ranges linger a little, so an awake worker gets its run before the caller has taken it all.
    if (started.fetch_add(1) < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard guard(lock);
    if (std::this_thread::get_id() != caller) others.insert(std::this_thread::get_id());
  });
  return others.size();
}

// A worker that loses its core mid-chunk makes a short loop wait out another program's time slice: once the
// caller has waited for one, short loops run on the caller alone for a while, long ones still share, and the
// workers are taken back afterwards.
TEST(ThreadPool, AfterAWorkerStallsShortLoopsRunOnTheCallerForAWhile) {
  const ThreadPool pool(2);
  const std::thread::id caller = std::this_thread::get_id();
  const auto short_loop_shared = [&] { return workers_in(pool, 4, 1) > 0; };
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i)
      if (short_loop_shared()) return true;
    return false;
  }()) << "a short loop is shared on a quiet pool";

  // The worker's first chunk stalls as a thread whose core was taken would; the short loop right after runs on
  // the caller alone (a check that came later than the pool's while, on a crowded test machine, is made again).
  bool checked = false;
  for (int round = 0; round < 20 && !checked; ++round) {
    std::atomic<bool> stalled{false};
    for (int attempt = 0; attempt < 200 && !stalled; ++attempt)
      pool.parallel_for(4, 1, [&](int, int) {
        if (std::this_thread::get_id() == caller)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // leaves the worker a chunk
        else if (!stalled.exchange(true))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    ASSERT_TRUE(stalled);
    const auto after_stall = std::chrono::steady_clock::now();
    const std::size_t workers = workers_in(pool, 4, 1);
    if (std::chrono::steady_clock::now() - after_stall > std::chrono::milliseconds(30)) continue;
    EXPECT_EQ(workers, 0u) << "right after the stall, a short loop runs on the caller alone";
    checked = true;
  }
  EXPECT_TRUE(checked);
  std::size_t long_loop_workers = 0;
  for (int i = 0; i < 20 && long_loop_workers == 0; ++i) long_loop_workers = workers_in(pool, 4000, 1);
  EXPECT_GT(long_loop_workers, 0u) << "a long loop still shares";
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = short_loop_shared();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(back) << "the workers are taken back for short loops";
}

TEST(ThreadPool, CallersOnSeveralThreadsEachGetTheirLoopDone) {
  const ThreadPool pool(2);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (int round = 0; round < 200; ++round) {
        const int count = 500 + c * 37 + round;
        std::vector<int> runs(std::size_t(count), 0);  // each item written by one range only
        pool.parallel_for(count, 16, [&](int begin, int end) {
          for (int i = begin; i < end; ++i) ++runs[std::size_t(i)];
        });
        for (int v : runs)
          if (v != 1) failures.fetch_add(1);
      }
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ThreadPool, ARangeThatThrowsReachesTheCallerAndThePoolGoesOn) {
  const ThreadPool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallel_for(100, 1,
                                 [&](int begin, int end) {
                                   ran.fetch_add(end - begin);
                                   if (begin == 0) throw std::runtime_error("range 0");
                                 }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100) << "the other ranges still ran";
  const std::vector<Range> ranges = ranges_of(pool, 1000, 1);
  EXPECT_GT(ranges.size(), 1u);
}

std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// CPU time the kernel has charged to these threads of this process, in seconds.
double cpu_seconds_of(const std::set<std::string>& ids) {
  double total = 0;
  for (const std::string& id : ids) {
    std::ifstream stat("/proc/self/task/" + id + "/schedstat");
    std::uint64_t on_cpu_ns = 0;
    stat >> on_cpu_ns;
    total += double(on_cpu_ns) * 1e-9;
  }
  return total;
}

// Between loops the workers sleep: a pool that spun while idle would burn a core beside the recorder. Over half
// a second a spinning worker costs hundreds of milliseconds of CPU (tens even on a crowded machine). Only the
// pool's own threads are counted: the process also holds OpenBLAS's server thread, which polls for a while after
// the library loads, longer than this test takes to get here in an unoptimised build.
TEST(ThreadPool, IdleWorkersSleep) {
  const std::set<std::string> before_pool = thread_ids();
  const ThreadPool pool(3);
  std::set<std::string> workers;
  for (const std::string& id : thread_ids())
    if (!before_pool.count(id)) workers.insert(id);
  ASSERT_EQ(workers.size(), 2u) << "the caller is the third thread";
  for (int round = 0; round < 50; ++round) ranges_of(pool, 10000, 10);
  EXPECT_GT(cpu_seconds_of(workers), 0.0) << "the workers took part in the loops";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the short spin that follows a loop
  const double before = cpu_seconds_of(workers);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(cpu_seconds_of(workers) - before, 0.01);
}

}  // namespace
}  // namespace qvlf::asr::parallel
