#pragma once
// The laptop in a room that scripts/with_services.sh sets up on a sound server of its own: speakers (the default
// output) that play the far side of a call, a room that hears whatever is said in it, and a microphone (the
// default input) that hears the room. An instance adds the echo path, the speakers' sound reaching the room late
// and weaker, for as long as it lives.
#include <filesystem>
#include <string>

namespace qvlf::testing {

class LaptopRoom {
 public:
  // Whether the room's server is there (run under scripts/with_services.sh).
  static bool available();

  // The speakers are heard in the room `echo_latency_ms` later at `echo_volume_percent` of their volume (the sound
  // server's percent: 60 % is about -13 dB). Throws std::runtime_error when the path cannot be added.
  LaptopRoom(int echo_latency_ms, int echo_volume_percent);
  ~LaptopRoom();  // removes the echo path
  LaptopRoom(const LaptopRoom&) = delete;
  LaptopRoom& operator=(const LaptopRoom&) = delete;

  // Points this process's sound server clients at the room (PULSE_SERVER), so the program records the laptop.
  void enter() const;
  // Plays a sound file on the speakers (the far side), into the room (the near side), or both at once; returns
  // once everything has been played. An empty path plays nothing there. Returns false when a player failed.
  bool play(const std::filesystem::path& on_speakers, const std::filesystem::path& in_room) const;

  const std::string& server() const { return _server; }
  std::string microphone() const;  // the source the microphone is
  std::string speakers_monitor() const;

 private:
  std::string _server;
  std::string _module;  // the loopback's module index
};

}  // namespace qvlf::testing
