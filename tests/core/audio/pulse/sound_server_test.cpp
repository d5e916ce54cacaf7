#include "core/audio/pulse/sound_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/sound_server_connections.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

#define SKIP_WITHOUT_TEST_SERVER() \
  if (!std::getenv("QVLF_PULSE_MIC")) GTEST_SKIP() << "no test sound server (run under scripts/with_services.sh)"

// Generous: the machine may be loaded and the build may carry sanitizers. Only a failing test waits this long.
constexpr auto EVENT_WAIT = 30s;
// Short, so that a test sees several attempts while it waits.
constexpr SoundServerWatch::Retry QUICK_RETRY{std::chrono::milliseconds(10), std::chrono::milliseconds(40)};

// Everything a watch told, in order, waited for from the test's thread.
class Told {
 public:
  SoundServerWatch::Listener listener() {
    return [this](const std::optional<ServerInputs>& answer) {
      {
        std::lock_guard lock(_lock);
        _answers.push_back(answer);
      }
      _changed.notify_all();
    };
  }
  // Waits until the latest answer satisfies `want`.
  template <class Want>
  bool wait_for(Want want) {
    std::unique_lock lock(_lock);
    return _changed.wait_for(lock, EVENT_WAIT, [&] { return !_answers.empty() && want(_answers.back()); });
  }
  std::vector<std::optional<ServerInputs>> answers() {
    std::lock_guard lock(_lock);
    return _answers;
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::optional<ServerInputs>> _answers;
};

bool lists_source(const std::optional<ServerInputs>& answer, const std::string& name) {
  return answer && std::any_of(answer->sources.begin(), answer->sources.end(),
                               [&](const ServerSource& source) { return source.name == name; });
}

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The server's index of this process's client named `name`, or "" when there is none.
std::string client_index(const std::string& name) {
  std::istringstream clients(output_of("pactl list clients"));
  std::string line, index;
  bool named = false, ours = false;
  const auto found = [&] { return named && ours && !index.empty(); };
  while (std::getline(clients, line)) {
    if (line.rfind("Client #", 0) == 0) {
      if (found()) return index;
      index = line.substr(8);
      named = ours = false;
    }
    if (line.find("application.name = \"" + name + "\"") != std::string::npos) named = true;
    if (line.find("application.process.id = \"" + std::to_string(getpid()) + "\"") != std::string::npos) ours = true;
  }
  return found() ? index : "";
}

// A source added to the test server for one scope, as a headset plugged in would be.
class PluggedSource {
 public:
  PluggedSource(const std::string& name, const std::string& description)
      : _module(output_of("pactl load-module module-remap-source source_name=" + name + " master=" +
                          std::getenv("QVLF_PULSE_SINK") + ".monitor source_properties=device.description=" +
                          description)) {}
  ~PluggedSource() { unplug(); }
  PluggedSource(const PluggedSource&) = delete;
  PluggedSource& operator=(const PluggedSource&) = delete;

  bool plugged() const { return !_module.empty(); }
  void unplug() {
    if (!_module.empty()) std::system(("pactl unload-module " + _module).c_str());
    _module.clear();
  }

 private:
  std::string _module;
};

TEST(SoundServerWatch, TellsTheInputsAndEachChangeThroughOneConnection) {
  SKIP_WITHOUT_TEST_SERVER();
  const std::string mic = std::getenv("QVLF_PULSE_MIC");
  const std::string headset = "qvlf_watch_headset_" + std::to_string(getpid());
  Told told;
  const int before = testing::sound_server_connections.load();
  SoundServerWatch watch(told.listener());
  ASSERT_TRUE(told.wait_for([&](const auto& answer) { return lists_source(answer, mic); }));
  const std::optional<ServerInputs> first = told.answers().back();
  EXPECT_EQ(first, query_sound_server()) << "the watch's answer is the one a fresh query gives";
  const int after_first = testing::sound_server_connections.load();

  {
    PluggedSource plugged(headset, "QvlfWatchHeadset");
    ASSERT_TRUE(plugged.plugged()) << "pactl could not add the source";
    ASSERT_TRUE(told.wait_for([&](const auto& answer) { return lists_source(answer, headset); }))
        << "a source plugged in was not told";
    plugged.unplug();
    ASSERT_TRUE(told.wait_for([&](const auto& answer) { return answer && !lists_source(answer, headset); }))
        << "a source unplugged was not told";
  }
  // The watch's own connection and the one query above; none for the changes.
  EXPECT_EQ(after_first - before, 2);
  EXPECT_EQ(testing::sound_server_connections.load(), after_first);
  for (const auto& answer : told.answers()) EXPECT_TRUE(answer.has_value()) << "a running server was told absent";
}

// The server ends the connection (as when it restarts): the watch connects again and hears changes after it.
TEST(SoundServerWatch, ConnectsAgainWhenTheServerDropsIt) {
  SKIP_WITHOUT_TEST_SERVER();
  const std::string mic = std::getenv("QVLF_PULSE_MIC");
  const std::string headset = "qvlf_watch_again_" + std::to_string(getpid());
  Told told;
  SoundServerWatch watch(told.listener(), QUICK_RETRY);
  ASSERT_TRUE(told.wait_for([&](const auto& answer) { return lists_source(answer, mic); }));
  const std::string index = client_index("quiverleaf input watch");
  ASSERT_FALSE(index.empty()) << "the server lists no watch of this process";
  ASSERT_EQ(std::system(("pacmd kill-client " + index + " >/dev/null").c_str()), 0);
  // Connected again once the server lists a new client of ours.
  const auto deadline = std::chrono::steady_clock::now() + EVENT_WAIT;
  std::string again;
  while ((again = client_index("quiverleaf input watch")).empty() || again == index) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the watch did not connect again";
    std::this_thread::sleep_for(20ms);
  }
  PluggedSource plugged(headset, "QvlfWatchAgain");
  ASSERT_TRUE(plugged.plugged()) << "pactl could not add the source";
  EXPECT_TRUE(told.wait_for([&](const auto& answer) { return lists_source(answer, headset); }))
      << "the new connection hears no changes";
}

// No server, or one that takes the connection and never answers: told absent, and the watch goes at once or
// within the give-up time.
TEST(SoundServerWatch, WithoutAServerThatAnswersTellsAbsentOnce) {
  TempDir dir;
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "a silent server" : "no server");
    const std::filesystem::path socket_path = dir / (silent ? "silent" : "none");
    int fd = -1;
    if (silent) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
      ASSERT_EQ(::listen(fd, 8), 0);
    }
    const ScopedEnv server("PULSE_SERVER", ("unix:" + socket_path.string()).c_str());
    Told told;
    const int before = testing::sound_server_connections.load();
    {
      SoundServerWatch watch(told.listener(), QUICK_RETRY);
      ASSERT_TRUE(told.wait_for([](const auto& answer) { return !answer.has_value(); }));
      // Attempts go on, and an answer that stays absent is not told again.
      const auto deadline = std::chrono::steady_clock::now() + EVENT_WAIT;
      while (testing::sound_server_connections.load() - before < 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the watch stopped trying";
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_EQ(told.answers().size(), 1u);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace qvlf
