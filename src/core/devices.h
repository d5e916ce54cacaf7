#pragma once
// The audio inputs the system offers, best candidate first, and what each of them can hear.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvlf {

// Lower-case name fragments of inputs that carry the far side of a call (loopback, aggregate, multi-output).
inline constexpr std::array<std::string_view, 9> _LOOPBACK_HINTS = {
    "blackhole", "loopback", "soundflower", "aggregate", "multi-output",
    "multi output", "virtual audio", "vb-cable", "existential audio"};

// One audio input. `index` is positional (valid only until the device list changes); remember inputs by name.
struct Device {
  int index = 0;
  std::string name;           // trimmed
  int channels = 1;           // maximum input channels, at least 1
  bool is_default = false;    // the system's default input

  bool captures_system_audio() const;  // the lower-cased name contains one of _LOOPBACK_HINTS
  std::string label() const;           // name + " (both sides of a call)" or " (this room only)"

  friend bool operator==(const Device&, const Device&) = default;
};

// The inputs as the audio library reports them, best first. Never fails: no library, no permission or a failed
// query gives an empty list. Asks the library afresh on every call; cheap enough to poll.
std::vector<Device> input_devices();

// The input to record from: the first device named exactly `name` (case-sensitive, untrimmed), else the first
// device of the list; absent for an empty list.
std::optional<Device> find_device(const std::vector<Device>& devices, std::string_view name);

// The line shown under the Record button; empty when there is nothing to warn about.
std::string capture_warning(const std::optional<Device>& device);

// One entry of the audio library's device list, before filtering; the pure half of input_devices.
struct _RawDevice {
  std::optional<std::string> name;  // absent when the library gives none
  int max_input_channels = 0;
};

// Builds the sorted input list from the library's list (position = index) and its default input index
// (-1 or any unmatched value: no default).
std::vector<Device> _input_devices_from(const std::vector<_RawDevice>& raw, int default_index);

}  // namespace qvlf
