// The window's worker: jobs one at a time in order, a stop that reaches the running job, and a destructor that
// returns only after that job has.
#include "ui/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvlf {
namespace {

TEST(Worker, RunsJobsOneAtATimeInOrderOffTheCallersThread) {
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> inside{0}, most_inside{0};
  std::promise<void> all_done;
  const std::thread::id caller = std::this_thread::get_id();
  {
    Worker worker;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(worker.start([&, i](std::stop_token) {
        const int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        EXPECT_NE(std::this_thread::get_id(), caller);
        {
          std::lock_guard guard(lock);
          order.push_back(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // room for an overlap, were there one
        --inside;
        if (i == 4) all_done.set_value();
      }));
    }
    all_done.get_future().wait();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(most_inside, 1);
}

TEST(Worker, AStopReachesTheRunningJobAndTheDestructorWaitsForIt) {
  std::promise<void> entered;
  std::atomic<bool> stop_seen{false}, returned{false}, later_ran{false};
  auto worker = std::make_unique<Worker>();
  ASSERT_TRUE(worker->start([&](std::stop_token stop) {
    // Held until the stop arrives, as a long transcription is until its cancel.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock hold(m);
    entered.set_value();
    cv.wait(hold, stop, [] { return false; });
    stop_seen = stop.stop_requested();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // still busy after the stop: the owner must wait
    returned = true;
  }));
  ASSERT_TRUE(worker->start([&](std::stop_token) { later_ran = true; }));
  entered.get_future().wait();
  EXPECT_FALSE(worker->idle());
  worker.reset();  // requests the stop, then joins
  EXPECT_TRUE(stop_seen);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(later_ran);  // a job not yet begun never runs once stopped
}

TEST(Worker, RefusesJobsAfterAStopAndSurvivesAJobThatThrows) {
  Worker worker;
  std::promise<void> after;
  ASSERT_TRUE(worker.start([](std::stop_token) { throw std::runtime_error("a job broke"); }));
  ASSERT_TRUE(worker.start([&](std::stop_token) { after.set_value(); }));
  after.get_future().wait();  // the thread lives on after the throw
  worker.request_stop();
  EXPECT_FALSE(worker.start([](std::stop_token) { FAIL() << "ran after the stop"; }));
}

}  // namespace
}  // namespace qvlf
