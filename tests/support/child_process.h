#pragma once
// A program run as a child process with its standard input, output and error on pipes, for tests and benchmarks
// that must see exactly what a real process writes.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvlf::testing {

class ChildProcess {
 public:
  // Starts `argv` (argv[0] is the program's path) with the current environment plus `env` (a value of "" still
  // sets the variable). Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // closes the pipes and waits; kills the child first if it is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& text);  // all of it, blocking; throws when the child has closed its input
  void close_input();
  // The next line of standard output without its line feed; absent at the end of output.
  std::optional<std::string> read_line();
  // Writes `input`, closes the input, reads both outputs to their end and waits: the exit status (128 + n for
  // signal n).
  int finish(const std::string& input = "");

  const std::string& out() const { return _out; }  // everything read from standard output so far
  const std::string& err() const { return _err; }  // standard error, complete after finish()
  pid_t pid() const { return _pid; }
  int ended_by_signal() const { return _signal; }  // after finish(): the signal the child died of, or 0

 private:
  pid_t _pid = -1;
  int _in = -1, _stdout = -1, _stderr = -1;
  std::string _out, _err;
  std::size_t _consumed = 0;  // bytes of _out handed out by read_line
  std::optional<int> _status;
  int _signal = 0;
};

// Runs a program to its end with `input` on its standard input.
struct ProcessResult {
  int status = 0;
  std::string out, err;
};
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env = {});

}  // namespace qvlf::testing
