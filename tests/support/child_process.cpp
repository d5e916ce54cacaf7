/*
 * Runs a program with its three standard streams on pipes and lets a test talk to it line by line
 * or in one go. Both ways go through a single poll loop that writes input and drains both outputs
 * together, so neither side stalls on a full pipe. Output gathers in buffers that last as long as
 * the object, and the exit status is stored once the child has been waited for.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

extern char** environ;

namespace qvlf::testing {
namespace {

// Resets the caller's variable to -1, the mark for a closed pipe that the rest of the code tests
// for, so closing twice does no harm.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Drives the three pipes until `done` holds or nothing is left open: writes pending input, collects output.
void pump(int& in, int& out_fd, int& err_fd, std::string& pending, bool close_when_written, std::string& out,
          std::string& err, const std::function<bool()>& done) {
  char buffer[65536];
  while (!done()) {
    // Closing the pipe is how the child learns that its input has ended; a program that reads to
    // end of file would otherwise wait forever.
    if (in >= 0 && pending.empty() && close_when_written) close_fd(in);
    pollfd fds[3];
    int count = 0;
    // Polled only while there is something to write: an empty pipe is always writable, so poll
    // would return at once and the loop would spin.
    if (in >= 0 && !pending.empty()) fds[count++] = {in, POLLOUT, 0};
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (count == 0) return;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in) {
        const ssize_t n = ::write(in, pending.data(), pending.size());
        if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          pending.clear();  // the child has closed its input
          close_fd(in);
        }
        continue;
      }
      // A reference, so that close_fd below resets the caller's descriptor and the next round
      // leaves it out.
      int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
      std::string& sink = fds[i].fd == out_fd ? out : err;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) sink.append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR)) close_fd(fd);
    }
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("no program given");
  ::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not take the test with it

  // Everything the child needs is built before fork: after it, only exec-safe calls.
  std::vector<std::string> environment;
  // Inherits the parent's environment except for names given in `env`, whose values are added
  // afterwards; no name from `env` appears twice.
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.count(name)) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
  // These hold pointers into the strings of `argv` and `environment`, so neither may change before
  // execve.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the child from holding spare pipe ends, which would delay end of file. dup2
  // clears the flag on descriptors 0 to 2, so those survive the exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  _pid = ::fork();
  if (_pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (_pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  _in = in[1];
  _stdout = out[0];
  _stderr = err[0];
  // Non-blocking, so a write larger than the pipe's free space returns after a part and the loop
  // can go back to reading.
  for (int fd : {_in, _stdout, _stderr}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // A child that was not waited for is killed and reaped, so a failing test leaves no process or
  // zombie behind.
  if (!_status && _pid > 0) {
    ::kill(_pid, SIGKILL);
    int status = 0;
    ::waitpid(_pid, &status, 0);
  }
  close_fd(_in);
  close_fd(_stdout);
  close_fd(_stderr);
}

void ChildProcess::write(const std::string& text) {
  if (_in < 0) throw std::runtime_error("the child's input is closed");
  std::string pending = text;
  pump(_in, _stdout, _stderr, pending, false, _out, _err, [&] { return pending.empty(); });
  // When the child closes its input, pump clears the pending text, so the closed descriptor is
  // what reveals the failure.
  if (!pending.empty() || _in < 0) throw std::runtime_error("the child closed its input");
}

void ChildProcess::close_input() { close_fd(_in); }

std::optional<std::string> ChildProcess::read_line() {
  std::string none;
  // Waits without a time limit until a full line is buffered or both outputs are closed.
  pump(_in, _stdout, _stderr, none, false, _out, _err,
       [&] { return _out.find('\n', _consumed) != std::string::npos; });
  const std::size_t end = _out.find('\n', _consumed);
  if (end == std::string::npos) return std::nullopt;
  std::string line = _out.substr(_consumed, end - _consumed);
  // Lines are marked as read, not removed, so the buffer still holds the complete output.
  _consumed = end + 1;
  return line;
}

int ChildProcess::finish(const std::string& input) {
  // The child can be reaped only once, so later calls return the stored status and ignore their
  // input.
  if (_status) return *_status;
  // Input and output at once, so a child that answers while it reads never fills a pipe and stalls.
  std::string pending = _in >= 0 ? input : std::string();
  pump(_in, _stdout, _stderr, pending, true, _out, _err, [] { return false; });
  int status = 0;
  while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention for signals: a child killed by signal 9 reports 137.
  _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  _signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return *_status;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env) {
  ChildProcess child(argv, env);
  ProcessResult result;
  result.status = child.finish(input);
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace qvlf::testing
