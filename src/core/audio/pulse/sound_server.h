#pragma once
// The desktop's sound server (PulseAudio, or PipeWire's pulse server) through libpulse: what it offers as inputs
// and outputs, asked once, or watched through one long-lived connection that hears of every change.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace qvlf {

struct ServerSource {
  std::uint32_t index = 0;   // the server's own index; stable while the source exists
  std::string name;          // what a stream is connected to
  std::string description;   // what a person reads ("Built-in Audio Analog Stereo")
  int channels = 1;
  bool is_monitor = false;   // carries what an output plays

  friend bool operator==(const ServerSource&, const ServerSource&) = default;
};

struct ServerSink {
  std::string name;
  std::string monitor_source;  // the source that carries what this output plays

  friend bool operator==(const ServerSink&, const ServerSink&) = default;
};

struct ServerInputs {
  std::vector<ServerSource> sources;  // in the server's order
  std::vector<ServerSink> sinks;
  std::string default_source;         // empty when the server names none
  std::string default_sink;

  friend bool operator==(const ServerInputs&, const ServerInputs&) = default;
};

// One short connection: absent when no sound server answers (none running, refused, or silent for two
// seconds). Never starts a server, never prints.
std::optional<ServerInputs> query_sound_server();

// What the sound server offers, kept current through one long-lived connection subscribed to changes of its
// sources, sinks and defaults: the lists are read once the connection is ready and again after each change (a
// change during a read is followed by one more read). When the connection ends (the server stopped, restarted or
// dropped this client) the watch connects again after `retry.first`, waiting twice as long after each attempt no
// server answers, up to `retry.longest`. Never starts a server, never prints.
//
// Thread: made and destroyed on its owner's thread. The listener runs on the watch's own thread, one call at a
// time, only when the answer differs from the one it heard last, and never after the destructor has returned.
class SoundServerWatch {
 public:
  // The server's answer; absent while no server answers (none running, refused, or silent for two seconds),
  // which is the first call when there is none.
  using Listener = std::function<void(const std::optional<ServerInputs>&)>;
  struct Retry {
    std::chrono::milliseconds first{250};
    std::chrono::milliseconds longest{5000};
  };

  explicit SoundServerWatch(Listener listener, Retry retry);
  explicit SoundServerWatch(Listener listener) : SoundServerWatch(std::move(listener), Retry{}) {}
  // Closes the connection and joins the thread; a server that has gone silent holds it two seconds at most.
  ~SoundServerWatch();
  SoundServerWatch(const SoundServerWatch&) = delete;
  SoundServerWatch& operator=(const SoundServerWatch&) = delete;

 private:
  struct Session;

  void _run(std::stop_token stop);
  // One connection from its start to its end; true when it gave at least one answer.
  bool _watch_one(std::stop_token stop);
  void _tell(const std::optional<ServerInputs>& answer);
  // From the connection's loop thread.
  void _hand_over(ServerInputs inputs);
  void _lost();

  const Listener _listener;
  const Retry _retry;
  std::optional<std::optional<ServerInputs>> _told;  // the watch's thread only

  std::mutex _lock;
  std::condition_variable_any _changed;
  std::optional<ServerInputs> _answer;  // guarded by _lock: read, not yet told
  bool _gone = false;                   // guarded by _lock: the connection ended

  // Last: joined before anything it touches goes.
  std::jthread _thread;
};

}  // namespace qvlf
