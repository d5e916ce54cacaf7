// The process entry: run-mode selection and the single-instance lock, with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "app/entry.h"
#include "base/locations.h"
#include "core/library/store.h"
#include "frame/single_instance.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

using testing::TempDir;

TEST(RunMode, IsChosenFromTheCommandLineAlone) {
  struct Case { const char* name; std::vector<std::string> args; RunMode want; };
  const Case cases[] = {
      {"no arguments", {"prog"}, RunMode::window},
      {"mcp", {"prog", "--mcp"}, RunMode::agent},
      {"mcp among others", {"prog", "-v", "--mcp", "x"}, RunMode::agent},
      {"mcp as program name only", {"--mcp"}, RunMode::window},
      {"mcp must be whole", {"prog", "--mcp=1", "--mcpx"}, RunMode::window},
      {"dash c last", {"prog", "-c"}, RunMode::window},
      {"dash c with a command and mcp", {"prog", "-c", "import sys", "--mcp"}, RunMode::agent},
      {"two dash c", {"prog", "-c", "x", "-c", "y"}, RunMode::window},
      {"version", {"prog", "--version"}, RunMode::version},
      {"help", {"prog", "--help"}, RunMode::help},
      {"mcp wins", {"prog", "--version", "--mcp"}, RunMode::agent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(select_run_mode(c.args), c.want);
  }
}

std::string program() { return (testing::binary_dir() / "src" / "app" / "quiverleaf-meeting-notes").string(); }

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs the program with HOME pointed at `home`, stdin empty; gives up (and fails) after a generous bound.
Outcome run_program(const std::filesystem::path& home, std::vector<std::string> args) {
  int pipe_out[2];
  EXPECT_EQ(::pipe(pipe_out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_out[1], 1);
    ::close(pipe_out[0]);
    ::close(pipe_out[1]);
    std::freopen("/dev/null", "r", stdin);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<char*> argv;
    std::string prog = program();
    argv.push_back(prog.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipe_out[1]);
  Outcome outcome;
  char buf[4096];
  ssize_t n;
  // A second copy must end at once; the bound only keeps a broken build from hanging the suite.
  std::thread reaper([&] {
    for (int i = 0; i < 300; ++i) {
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  });
  while ((n = ::read(pipe_out[0], buf, sizeof buf)) > 0) outcome.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_out[0]);
  reaper.join();
  return outcome;
}

TEST(Entry, VersionAndHelpAnswerWithoutTouchingHome) {
  TempDir dir;
  const auto home = dir / "nobody";
  const Outcome version = run_program(home, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
  const Outcome help = run_program(home, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--mcp"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home));
}

// Qt's own options are not the program's: "-platform bogus" once ended the program in Qt's abort, and
// "-style", "-stylesheet" and "-reverse" changed the window. The window opens as it would without them.
TEST(Entry, QtIsNeverHandedTheCommandLine) {
#ifndef QVLF_HAVE_UI
  GTEST_SKIP() << "this build has no window";
#endif
  TempDir dir;
  const auto home = dir / "home";
  const Locations loc = Locations::under(home / ".config" / "quiverleaf-meeting-notes");
  ensure_dirs(loc);
  // A row a killed run left "recording", without its file: the window, once it is up, says it could not recover it.
  Store(loc.meetings_db).create_meeting("Cut", 1741097109.0, loc.recordings_dir / "gone.wav");

  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "r", stdin);
    std::freopen("/dev/null", "w", stdout);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string prog = program();
    std::vector<std::string> args = {prog, "-platform", "bogus", "-style", "bogus", "-reverse"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::optional<int> ended;  // the status, when the program ended by itself
  bool up = false;
  // Each turn ends on an event: the window's line in the log, or the program's end. The bound only keeps a
  // broken build from hanging the suite.
  for (int i = 0; i < 1200 && !up && !ended; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    up = std::filesystem::exists(loc.log_path) &&
         testing::read_file(loc.log_path).find("[Record] could not recover") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_FALSE(ended) << "the program ended by itself with status " << ended.value_or(-1);
  EXPECT_TRUE(up);
}

// A child that takes the lock, reports whether it got it through its exit status or a pipe, then waits.
pid_t child_holding_lock(const Locations& loc, int& report_fd) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const char got = acquire(loc) ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(p[1], &got, 1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  report_fd = p[0];
  return pid;
}

char read_report(int fd) {
  char c = '?';
  [[maybe_unused]] auto r = ::read(fd, &c, 1);
  ::close(fd);
  return c;
}

TEST(SingleInstance, SecondWindowLeavesAndAStaleLockDoesNotBlock) {
  TempDir dir;
  const auto home = dir / "home";
  const Locations loc = Locations::under(home / ".config" / "quiverleaf-meeting-notes");

  int fd;
  const pid_t holder = child_holding_lock(loc, fd);
  ASSERT_EQ(read_report(fd), 'y');
  EXPECT_TRUE(std::filesystem::exists(loc.lock_path));

  int fd2;
  const pid_t second = child_holding_lock(loc, fd2);
  EXPECT_EQ(read_report(fd2), 'n');
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);

  // The real program in window mode finds the lock held and ends at once, quietly.
  const Outcome window = run_program(home, {});
  EXPECT_EQ(window.status, 0);
  EXPECT_EQ(window.out, "");

  // Killed holders leave app.lock behind; the kernel has released the lock all the same.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(std::filesystem::exists(loc.lock_path));
  int fd3;
  const pid_t next = child_holding_lock(loc, fd3);
  EXPECT_EQ(read_report(fd3), 'y');
  ::kill(next, SIGKILL);
  ::waitpid(next, nullptr, 0);
}

TEST(SingleInstance, UnusableHomeCountsAsHeldElsewhere) {
  TempDir dir;
  testing::write_file(dir / "file", "not a folder");
  int fd;
  const pid_t child = child_holding_lock(Locations::under(dir / "file" / "home"), fd);
  EXPECT_EQ(read_report(fd), 'n');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace qvlf
