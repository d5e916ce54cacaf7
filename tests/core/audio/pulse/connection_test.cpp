/*
 * Checks a sound server connection against a running server, a missing one and a silent one. The
 * tests hold the connection's lock while they wait for readiness or set up streams. Callbacks
 * report back through an event or a counter that the test thread reads. Two tests also drop the
 * connection from the server's side and destroy it while streams are still delivering. Tests that
 * need a real server skip themselves when the environment names no sink.
 */
#include "core/audio/pulse/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pulse/stream.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace qvlf::pulse {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// GTEST_SKIP returns from the enclosing function, so this has to stand in the test body itself,
// ahead of any use of the variable: building a std::string from a null getenv result is undefined.
#define SKIP_WITHOUT_TEST_SERVER() \
  if (!std::getenv("QVLF_PULSE_SINK")) GTEST_SKIP() << "no test sound server (run under scripts/with_services.sh)"

// Generous: the machine may be loaded and the build may carry sanitizers. Only a failing test waits this long.
constexpr auto EVENT_WAIT = 30s;

// The lock is released on return, so a caller that goes on to open streams must take it again.
bool ready_within(ServerConnection& connection, std::chrono::microseconds timeout) {
  ServerConnection::Locked locked(connection);
  ServerConnection::Deadline deadline(connection, timeout);
  return connection.wait_ready(deadline);
}

// A socket that takes connections and never says a word: a sound server that hangs.
class SilentServer {
 public:
  explicit SilentServer(const std::filesystem::path& path) : _fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the field, so the path stays
    // NUL-terminated. A longer path would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Listening is enough for a client's connect to succeed: the kernel queues it in the backlog,
    // and no accept is ever called.
    ok = _fd >= 0 && bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
         listen(_fd, 8) == 0;
  }
  ~SilentServer() {
    if (_fd >= 0) close(_fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool ok = false;

 private:
  int _fd;
};

// Something that happens on another thread, waited for.
class Event {
 public:
  void set() {
    {
      // Setting the flag under the lock keeps a waiter from testing it, missing the notification
      // and then sleeping on. The flag is never cleared, so a wait that starts after set() returns
      // at once.
      std::lock_guard guard(_lock);
      _set = true;
    }
    _changed.notify_all();
  }
  bool wait() {
    std::unique_lock lock(_lock);
    return _changed.wait_for(lock, EVENT_WAIT, [&] { return _set; });
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  bool _set = false;
};

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    pclose(pipe);
  }
  return out;
}

// The server's index of the client that connected as `name`, or "" when none did.
std::string client_index(const std::string& name) {
  std::istringstream clients(output_of("pactl list clients"));
  std::string line, index;
  while (std::getline(clients, line)) {
    // A client's header precedes its properties, so the last index seen belongs to the name
    // matched below. "Client #42" gives "42", the prefix being 8 characters long.
    if (line.rfind("Client #", 0) == 0) index = line.substr(8);
    if (line.find("application.name = \"" + name + "\"") != std::string::npos) return index;
  }
  return "";
}

TEST(ServerConnection, IsReadyOnARunningServerAndOpensStreams) {
  SKIP_WITHOUT_TEST_SERVER();
  ServerConnection connection("qvlf connection test", nullptr);
  ASSERT_TRUE(ready_within(connection, EVENT_WAIT));
  ServerConnection::Locked locked(connection);
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, 16000, 1};
  EXPECT_NE(connection.new_stream("first", format), nullptr);
  EXPECT_NE(connection.new_stream("second", format), nullptr);
  // A rate of 0 makes the sample format invalid, so the stream is refused although the connection
  // is ready.
  const pa_sample_spec invalid{PA_SAMPLE_FLOAT32NE, 0, 1};
  EXPECT_EQ(connection.new_stream("invalid", invalid), nullptr);
  EXPECT_EQ(connection.error(), "Invalid argument");
}

// Neither a missing server nor one that never answers may hold the caller beyond its deadline.
TEST(ServerConnection, IsNotReadyWithoutAServerThatAnswers) {
  TempDir dir;
  SilentServer silent(dir / "silent");
  ASSERT_TRUE(silent.ok) << std::strerror(errno);
  struct Case {
    const char* what;
    std::filesystem::path socket;
    bool deadline_passes;
  };
  for (const Case& c : {Case{"no server", dir / "none", false}, Case{"a silent server", dir / "silent", true}}) {
    SCOPED_TRACE(c.what);
    // Set before the connection is constructed, because libpulse takes the server's address from
    // this variable.
    const ScopedEnv server("PULSE_SERVER", ("unix:" + c.socket.string()).c_str());
    bool lost = false;
    ServerConnection connection("qvlf connection test", [&] { lost = true; });
    ServerConnection::Locked locked(connection);
    ServerConnection::Deadline deadline(connection, 300ms);
    EXPECT_FALSE(connection.wait_ready(deadline));
    // With no socket to connect to, the wait fails early and the deadline has not passed. The
    // silent server accepts, so only the 300 ms end the wait.
    EXPECT_EQ(deadline.passed(), c.deadline_passes);
    EXPECT_FALSE(lost) << "a connection that was never ready is not lost";
  }
}

TEST(ServerConnection, ReportsALostConnectionOnce) {
  SKIP_WITHOUT_TEST_SERVER();
  // The process id keeps a parallel run's client from being the one found and killed.
  const std::string name = "qvlf lost connection " + std::to_string(getpid());
  Event lost;
  std::atomic<int> losses{0};
  ServerConnection connection(name.c_str(), [&] {
    // Counted before the event is set, so the count is at least 1 once the wait below returns.
    ++losses;
    lost.set();
  });
  ASSERT_TRUE(ready_within(connection, EVENT_WAIT));
  const std::string index = client_index(name);
  ASSERT_FALSE(index.empty()) << "the server lists no client named " << name;
  ASSERT_EQ(std::system(("pacmd kill-client " + index).c_str()), 0);
  ASSERT_TRUE(lost.wait()) << "the server dropped the connection and nobody was told";
  // The count is read only after the stop, so a second report made before then fails the test too.
  connection.stop();
  EXPECT_EQ(losses.load(), 1);
}

// What a stream's callbacks touch is declared before the connection, so it goes after the loop's thread: the
// callbacks never see it half gone. The sanitizer builds catch the fault this ordering prevents.
TEST(ServerConnection, IsDestroyedWhileItsStreamsDeliver) {
  SKIP_WITHOUT_TEST_SERVER();
  const std::string monitor = std::string(std::getenv("QVLF_PULSE_SINK")) + ".monitor";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Owner {
      Event delivered;
      // On the heap, so that a callback running after its owner is gone touches freed memory,
      // which an address sanitizer reports.
      std::unique_ptr<std::size_t> bytes = std::make_unique<std::size_t>(0);
      std::vector<char> silence;
      ServerConnection connection{"qvlf connection test", nullptr};
    };
    auto owner = std::make_unique<Owner>();
    {
      // The lock covers the setup only. It must be gone before the wait below, since the loop's
      // thread needs it to run the callbacks.
      ServerConnection::Locked locked(owner->connection);
      ServerConnection::Deadline deadline(owner->connection, EVENT_WAIT);
      ASSERT_TRUE(owner->connection.wait_ready(deadline));
      const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, 16000, 1};
      // An idle sink gives its monitor nothing: silence played into it keeps it running.
      pa_stream* playing = owner->connection.new_stream("silence", format);
      ASSERT_NE(playing, nullptr);
      pa_stream_set_write_callback(
          playing,
          [](pa_stream* s, std::size_t bytes, void* data) {
            auto* self = static_cast<Owner*>(data);
            // Grows and never shrinks: after a request for 8000 bytes, one for 4000 writes the
            // first half. New bytes are zero, which is silence in float samples.
            self->silence.resize(std::max(self->silence.size(), bytes));
            // Without a free callback libpulse copies the data, so the buffer can be reused for
            // the next request.
            pa_stream_write(s, self->silence.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
          },
          owner.get());
      ASSERT_EQ(pa_stream_connect_playback(playing, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr), 0)
          << owner->connection.error();
      for (int i = 0; i < 2; ++i) {
        pa_stream* stream = owner->connection.new_stream("listening", format);
        ASSERT_NE(stream, nullptr);
        pa_stream_set_read_callback(
            stream,
            [](pa_stream* s, std::size_t, void* data) {
              auto* self = static_cast<Owner*>(data);
              const void* bytes = nullptr;
              std::size_t size = 0;
              // Peek returns the same fragment until it is dropped, and a size of 0 means the
              // buffer is empty. A hole has a size but null data; it is counted and must be
              // dropped as well.
              while (pa_stream_peek(s, &bytes, &size) == 0 && size > 0) {
                *self->bytes += size;
                pa_stream_drop(s);
              }
              // Both listening streams share this event and the byte count, so the first delivery
              // on either ends the wait.
              self->delivered.set();
            },
            owner.get());
        // Small fragments: the first arrives soon.
        pa_buffer_attr attr{};
        // The maximum value leaves a field to the server's default.
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        // 20 ms at 16000 Hz is 320 frames of 4 bytes, so 1280 bytes.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &format));
        ASSERT_EQ(pa_stream_connect_record(stream, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY), 0)
            << owner->connection.error();
      }
    }
    ASSERT_TRUE(owner->delivered.wait()) << "the monitor delivered nothing";
    // The streams are still connected here, so the teardown runs against live deliveries.
    owner.reset();
  }
}

}  // namespace
}  // namespace qvlf::pulse
