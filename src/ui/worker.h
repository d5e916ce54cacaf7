#pragma once
// The window's one background thread. Jobs run on it one at a time, in the order given; a job hands its results
// back as callables posted to the UI queue, which only the main thread drains, so a job never touches a widget.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qvlf {

class Worker {  // Thread: start(), idle() and request_stop() from the owner's thread; jobs on the worker's own.
 public:
  // A job sees the stop request on its token; it may register std::stop_callback to cut a long call short.
  using Job = std::function<void(std::stop_token)>;

  Worker();
  // Requests a stop and waits until the running job, if any, has returned. Jobs not yet begun never run.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `job` behind the running one. False, and the job dropped, once a stop was requested.
  bool start(Job job);
  // True when no job runs or waits.
  bool idle() const;
  // Asks the running job to end early; from here on no job starts. Stop callbacks run on the caller's thread.
  void request_stop();

 private:
  void _run(std::stop_token stop);

  mutable std::mutex _lock;
  std::condition_variable_any _wake;
  std::deque<Job> _jobs;  // guarded by _lock; waiting to run
  bool _running = false;  // guarded by _lock; a job is inside its call
  // Last: the thread starts once everything above exists and is joined before any of it goes.
  std::jthread _thread;
};

}  // namespace qvlf
