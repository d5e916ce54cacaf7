#include "tools/stop_signals.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace qvlf {
namespace {

// What the handler may touch: lock-free atomics only, which are safe to store from a signal handler. A handler
// has no object to reach, so these are the process's; StopSignals lets one owner use them at a time.
std::atomic<int> received_signal{0};
std::atomic<bool> stop_requested{false};
std::atomic<bool> installed{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
  int none = 0;  // the first signal is the one the program ends by
  received_signal.compare_exchange_strong(none, signal);
  stop_requested.store(true);
}

void handle(int signal, struct sigaction* previous) {
  if (sigaction(signal, nullptr, previous) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot handle the stop signals");
  if (previous->sa_handler == SIG_IGN) return;  // a signal the caller chose to ignore (a background job) stays so
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads and writes under way carry on; the work looks at the flag between blocks
  if (sigaction(signal, &action, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot handle the stop signals");
}

}  // namespace

StopSignals::StopSignals() {
  if (installed.exchange(true)) throw std::logic_error("stop signals are already handled");
  received_signal = 0;
  stop_requested = false;
  try {
    handle(SIGINT, &_previous_int);
    handle(SIGTERM, &_previous_term);
  } catch (...) {
    sigaction(SIGINT, &_previous_int, nullptr);
    installed = false;
    throw;
  }
}

StopSignals::~StopSignals() {
  sigaction(SIGTERM, &_previous_term, nullptr);
  sigaction(SIGINT, &_previous_int, nullptr);
  installed = false;
}

int StopSignals::received() const { return received_signal.load(); }

const std::atomic<bool>& StopSignals::stop_flag() const { return stop_requested; }

void StopSignals::check() const {
  if (stop_requested.load()) throw StopRequested();
}

void end_by_signal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action of both stop signals ends the process
}

}  // namespace qvlf
