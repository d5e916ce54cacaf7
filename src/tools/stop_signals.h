#pragma once
// SIGINT and SIGTERM as a request to stop that the work sees and unwinds from, so that what it made on the way
// (a decoded copy in the temporary folder) is removed before the program ends by that signal.
#include <signal.h>

#include <atomic>
#include <stdexcept>

namespace qvlf {

// The work ended early because a stop signal came.
struct StopRequested : std::runtime_error {
  StopRequested() : std::runtime_error("stopped") {}
};

class StopSignals {  // Thread: made and destroyed on the main thread; read from any.
 public:
  // Handles SIGINT and SIGTERM by recording them, whichever thread they reach; one the caller ignores stays ignored.
  // One at a time in a process: throws std::logic_error for a second, std::system_error when the handlers cannot
  // be set.
  StopSignals();
  // Gives both signals back their earlier handling.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first stop signal that came, or 0.
  int received() const;
  // Set once a stop signal came: the form Import takes as its cancel flag.
  const std::atomic<bool>& stop_flag() const;
  // Throws StopRequested once a stop signal came.
  void check() const;

 private:
  struct sigaction _previous_int {};
  struct sigaction _previous_term {};
};

// Ends the process by `signal` with its default action, so that the parent sees death by that signal.
[[noreturn]] void end_by_signal(int signal);

}  // namespace qvlf
