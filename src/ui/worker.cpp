#include "ui/worker.h"

#include <exception>
#include <string>

#include "base/log.h"

namespace qvlf {

Worker::Worker() : _thread([this](std::stop_token stop) { _run(stop); }) {}

Worker::~Worker() {
  request_stop();
  // _thread joins as it goes, first of the members.
}

bool Worker::start(Job job) {
  {
    std::lock_guard lock(_lock);
    if (_thread.get_stop_token().stop_requested()) return false;
    _jobs.push_back(std::move(job));
  }
  _wake.notify_one();
  return true;
}

bool Worker::idle() const {
  std::lock_guard lock(_lock);
  return _jobs.empty() && !_running;
}

void Worker::request_stop() { _thread.request_stop(); }

void Worker::_run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(_lock);
      _wake.wait(lock, stop, [this] { return !_jobs.empty(); });
      if (stop.stop_requested()) return;  // what still waits is dropped with the queue
      job = std::move(_jobs.front());
      _jobs.pop_front();
      _running = true;
    }
    try {
      job(stop);
    } catch (const std::exception& e) {
      // Jobs report their own failures; this only keeps one that did not from ending the process.
      log(std::string("[Worker] ") + e.what());
    } catch (...) {
      log("[Worker] unknown error");
    }
    std::lock_guard lock(_lock);
    _running = false;
  }
}

}  // namespace qvlf
