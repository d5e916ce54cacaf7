/*
 * Drives the sound server by building pactl and paplay command lines and handing them to the
 * shell. The constructor loads a loopback from the speakers' monitor into the room, finds the
 * stream that loopback opened and sets its volume; the destructor unloads the same module by the
 * index kept in _module. The server address is read from the environment once and stored, while
 * the device names are read again at each call.
 */
#include "support/laptop_room.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace qvlf::testing {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A command's standard output without its trailing line breaks.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

bool LaptopRoom::available() { return !env("QVLF_ROOM_SERVER").empty(); }

LaptopRoom::LaptopRoom(int echo_latency_ms, int echo_volume_percent) : _server(env("QVLF_ROOM_SERVER")) {
  if (_server.empty()) throw std::runtime_error("no laptop room (run under scripts/with_services.sh)");
  const std::string pactl = "pactl --server='" + _server + "' ";
  // pactl prints the new module's index on standard output. The exit status isn't looked at, so
  // empty output is what counts as failure.
  _module = output_of(pactl + "load-module module-loopback source=" + speakers_monitor() +
                      " sink=" + env("QVLF_ROOM_SINK") + " latency_msec=" + std::to_string(echo_latency_ms) +
                      " adjust_time=0 source_dont_move=true sink_dont_move=true");
  if (_module.empty()) throw std::runtime_error("the echo path could not be added");
  // The loopback's stream into the room, the room's only one: "index<TAB>sink<TAB>client<TAB>driver<TAB>...".
  std::istringstream inputs(output_of(pactl + "list short sink-inputs"));
  std::string line, index;
  while (std::getline(inputs, line)) {
    // The index is the text before the first tab, so "7<TAB>1<TAB>..." gives "7". It stays empty
    // when no line names the loopback.
    if (line.find("module-loopback.c") != std::string::npos) index = line.substr(0, line.find('\t'));
  }
  const std::string volume = pactl + "set-sink-input-volume " + index + " " + std::to_string(echo_volume_percent) + "%";
  if (!index.empty() && std::system(volume.c_str()) == 0) return;
  // The destructor doesn't run for a constructor that throws, so the module loaded above has to be
  // removed here.
  [[maybe_unused]] const int removed = std::system((pactl + "unload-module " + _module).c_str());
  throw std::runtime_error("the echo path's level could not be set");
}

LaptopRoom::~LaptopRoom() {
  const std::string unload = "pactl --server='" + _server + "' unload-module " + _module;
  if (std::system(unload.c_str()) != 0) std::fprintf(stderr, "the echo path %s stayed\n", _module.c_str());
}

void LaptopRoom::enter() const { setenv("PULSE_SERVER", _server.c_str(), 1); }

bool LaptopRoom::play(const std::filesystem::path& on_speakers, const std::filesystem::path& in_room) const {
  // With both paths the shell sees "status=0; A & far=$!; B & near=$!; wait $far || status=1; wait
  // $near || status=1; exit $status". An empty path drops both its player and its wait.
  std::string command = "status=0; ";
  const auto player = [&](const std::string& sink, const std::filesystem::path& sound) {
    return "paplay --server='" + _server + "' -d " + sink + " '" + sound.string() + "'";
  };
  // Both at once: each in the background, then each waited for, so a failure of either is seen.
  if (!on_speakers.empty()) command += player(env("QVLF_ROOM_SPEAKERS"), on_speakers) + " & far=$!; ";
  if (!in_room.empty()) command += player(env("QVLF_ROOM_SINK"), in_room) + " & near=$!; ";
  if (!on_speakers.empty()) command += "wait $far || status=1; ";
  if (!in_room.empty()) command += "wait $near || status=1; ";
  command += "exit $status";
  return std::system(command.c_str()) == 0;
}

std::string LaptopRoom::microphone() const { return env("QVLF_ROOM_MIC"); }

std::string LaptopRoom::speakers_monitor() const { return env("QVLF_ROOM_SPEAKERS") + ".monitor"; }

}  // namespace qvlf::testing
