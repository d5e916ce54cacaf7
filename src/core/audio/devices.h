#pragma once
// The audio inputs the system offers, best candidate first, and what each of them can hear.
#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvlf {

// Lower-case name fragments of inputs that carry the far side of a call (loopback, aggregate, multi-output).
inline constexpr std::array<std::string_view, 9> _LOOPBACK_HINTS = {
    "blackhole", "loopback", "soundflower", "aggregate", "multi-output",
    "multi output", "virtual audio", "vb-cable", "existential audio"};

// The name of the input that records the default microphone and the default output's sound together.
inline constexpr std::string_view BOTH_SIDES_INPUT_NAME = "Microphone and computer sound";

// What a recording from an input will hear.
enum class Hearing { room, computer_sound, both_sides };

// One audio input. `index` is positional (valid only until the device list changes); remember inputs by name.
// An input of the sound server is recorded by its source names, a PortAudio input by its index.
struct Device {
  int index = 0;
  std::string name;           // trimmed
  int channels = 1;           // maximum input channels, at least 1
  bool is_default = false;    // the system's default input
  std::string source = {};    // the sound server's source; empty for a PortAudio input
  std::string monitor_source = {};  // the combined input only: the default output's monitor, mixed with `source`
  bool is_monitor = false;    // a sound server source that carries what an output plays

  // Both sides: the combined input, or a name holding one of _LOOPBACK_HINTS. Computer sound: a monitor.
  Hearing hearing() const;
  bool captures_system_audio() const { return hearing() == Hearing::both_sides; }
  // name + " (both sides of a call)", " (computer sound only)" or " (this room only)"
  std::string label() const;

  friend bool operator==(const Device&, const Device&) = default;
};

// The inputs, best first: the sound server's sources when a server answers (with the combined input first when
// there are a microphone and an output), else the audio library's list. Never fails: no library, no permission
// or a failed query gives an empty list. Asks afresh on every call.
std::vector<Device> input_devices();
// The audio library's inputs alone, best first: the list when no sound server answers.
std::vector<Device> portaudio_input_devices();

struct ServerInputs;
class SoundServerWatch;

// The inputs kept current: the sound server's, from one long-lived connection that hears of every change to its
// sources, sinks and defaults (and connects again when the server restarts), else the audio library's while no
// server answers. Listed as input_devices() lists them, without a connection per question.
//
// Thread: made and destroyed on its owner's thread; inputs() from any thread. The listener runs on the watch's own
// thread, one call at a time, and never after the destructor has returned.
class InputWatch {
 public:
  // The new list, each time it differs from the last one.
  using Listener = std::function<void(const std::vector<Device>&)>;

  // Starts watching at once; the first list follows within the server's give-up time.
  explicit InputWatch(Listener listener = {});
  ~InputWatch();
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  // The inputs now, best first. Until the first list is in, waits for it (two seconds at most when a server
  // accepts the connection and then says nothing).
  std::vector<Device> inputs() const;

 private:
  void _on_server(const std::optional<ServerInputs>& server);

  const Listener _listener;
  mutable std::mutex _lock;
  mutable std::condition_variable _first;
  std::optional<std::vector<Device>> _inputs;  // guarded by _lock; absent until the first list is in

  // Last: stopped before what its listener touches goes.
  std::unique_ptr<SoundServerWatch> _watch;
};

// The input to record from: the first device named exactly `name` (case-sensitive, untrimmed), else the first
// device of the list; absent for an empty list.
std::optional<Device> find_device(const std::vector<Device>& devices, std::string_view name);

// The line shown under the Record button; empty when there is nothing to warn about.
std::string capture_warning(const std::optional<Device>& device);

// Why a recording cannot start when there is no input at all; the same words as capture_warning gives then.
extern const char* const NO_INPUT_MESSAGE;

// One entry of the audio library's device list, before filtering; the pure half of input_devices.
struct _RawDevice {
  std::optional<std::string> name;  // absent when the library gives none
  int max_input_channels = 0;
};

// Builds the sorted input list from the sound server's answer; the pure half of input_devices with a server.
struct ServerInputs;
std::vector<Device> _inputs_from_server(const ServerInputs& server);

// Builds the sorted input list from the library's list (position = index) and its default input index
// (-1 or any unmatched value: no default).
std::vector<Device> _input_devices_from(const std::vector<_RawDevice>& raw, int default_index);

}  // namespace qvlf
