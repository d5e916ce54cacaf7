#pragma once
// The desktop's sound server (PulseAudio, or PipeWire's pulse server) through libpulse: what it offers as inputs
// and outputs, asked afresh on every call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvlf {

struct ServerSource {
  std::uint32_t index = 0;   // the server's own index; stable while the source exists
  std::string name;          // what a stream is connected to
  std::string description;   // what a person reads ("Built-in Audio Analog Stereo")
  int channels = 1;
  bool is_monitor = false;   // carries what an output plays
};

struct ServerSink {
  std::string name;
  std::string monitor_source;  // the source that carries what this output plays
};

struct ServerInputs {
  std::vector<ServerSource> sources;  // in the server's order
  std::vector<ServerSink> sinks;
  std::string default_source;         // empty when the server names none
  std::string default_sink;
};

// One short connection: absent when no sound server answers (none running, refused, or silent for two
// seconds). Never starts a server, never prints.
std::optional<ServerInputs> query_sound_server();

}  // namespace qvlf
