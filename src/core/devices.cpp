/*
 * Lists the PortAudio inputs, ranks them and picks one to record from. input_devices() copies the
 * library's records into plain values, and _input_devices_from() filters and sorts those without
 * calling the library. find_device() falls back to the front of the list, so it depends on that
 * order. The name test in captures_system_audio() decides the ranking, the label and the warning
 * alike.
 */
#include "core/devices.h"

#include <portaudio.h>

#include <algorithm>
#include <tuple>

#include "base/unicode.h"
#include "core/audio_library.h"

namespace qvlf {

bool Device::captures_system_audio() const {
  const std::string lowered = unicode::lower(name);
  // A hint may sit anywhere in the name: "BlackHole 2ch" matches "blackhole".
  return std::any_of(_LOOPBACK_HINTS.begin(), _LOOPBACK_HINTS.end(),
                     [&](std::string_view hint) { return lowered.find(hint) != std::string::npos; });
}

std::string Device::label() const {
  return name + (captures_system_audio() ? " (both sides of a call)" : " (this room only)");
}

std::vector<Device> _input_devices_from(const std::vector<_RawDevice>& raw, int default_index) {
  std::vector<Device> devices;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Counted before the filter, so it stays the library's own device number even when output-only
    // entries are skipped.
    const int index = static_cast<int>(i);
    if (raw[i].max_input_channels < 1) continue;
    Device device;
    device.index = index;
    device.name = unicode::strip(raw[i].name ? *raw[i].name : "Input " + std::to_string(index));
    device.channels = raw[i].max_input_channels;
    device.is_default = index == default_index;
    devices.push_back(std::move(device));
  }
  // Loopback inputs first, then the default input, then by index; indexes are unique, so the order is total.
  auto key = [](const Device& d) { return std::make_tuple(!d.captures_system_audio(), !d.is_default, d.index); };
  // False sorts before true, hence the negations in the key: a loopback input at index 4 gives
  // (false, true, 4) and precedes the default microphone at 1 with (true, false, 1).
  std::sort(devices.begin(), devices.end(), [&](const Device& a, const Device& b) { return key(a) < key(b); });
  return devices;
}

std::vector<Device> input_devices() {
  if (ensure_audio_library()) return {};
  const PaDeviceIndex count = Pa_GetDeviceCount();
  // PortAudio reports errors as negative counts, which the cast below would turn into a huge size.
  if (count < 0) return {};
  // An entry without device info keeps 0 channels and is filtered out later, while the positions
  // after it stay right.
  std::vector<_RawDevice> raw(static_cast<std::size_t>(count));
  for (PaDeviceIndex i = 0; i < count; ++i) {
    if (const PaDeviceInfo* info = Pa_GetDeviceInfo(i)) {
      if (info->name) raw[i].name = info->name;
      raw[i].max_input_channels = info->maxInputChannels;
    }
  }
  // paNoDevice (-1) matches no index, so a failed read marks no device as default.
  return _input_devices_from(raw, Pa_GetDefaultInputDevice());
}

std::optional<Device> find_device(const std::vector<Device>& devices, std::string_view name) {
  if (devices.empty()) return std::nullopt;
  if (!name.empty()) {
    for (const Device& device : devices) {
      if (device.name == name) return device;
    }
  }
  return devices.front();
}

std::string capture_warning(const std::optional<Device>& device) {
  if (!device) return "No microphone found. Check macOS Privacy settings for this app.";
  if (device->captures_system_audio()) return "";
  return "This records the room. On a video call with headphones on, only your side is captured.";
}

}  // namespace qvlf
