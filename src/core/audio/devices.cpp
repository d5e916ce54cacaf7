/*
 * Builds the list of audio inputs from one of two sources: the sound server's answer when there is
 * one, otherwise PortAudio's device table. Both are turned into the same records and sorted by one
 * rule, so callers can treat the front of the list as the preferred input. What an input can hear
 * is worked out on demand from its monitor fields and name, and that answer drives the sorting,
 * labels and warnings. The watch keeps the latest list under a mutex, filled from the sound
 * server's callback, and readers block until the first list arrives.
 */
#include "core/audio/devices.h"

#include <portaudio.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/unicode.h"
#include "core/audio/audio_library.h"
#include "core/audio/pulse/sound_server.h"

namespace qvlf {

// Where the app is offered only a microphone, a missing input means a withheld permission; on Linux it means no
// device or no running sound server.
#ifdef __APPLE__
const char* const NO_INPUT_MESSAGE = "No microphone found. Check macOS Privacy settings for this app.";
#else
const char* const NO_INPUT_MESSAGE =
    "No microphone found. Check that one is connected and that the sound server is running.";
#endif

Hearing Device::hearing() const {
  if (!monitor_source.empty()) return Hearing::both_sides;
  // Tested before the name, so a monitor whose description contains "loopback" still counts as
  // computer sound only.
  if (is_monitor) return Hearing::computer_sound;
  const std::string lowered = unicode::lower(name);
  const bool loopback = std::any_of(_LOOPBACK_HINTS.begin(), _LOOPBACK_HINTS.end(),
                                    [&](std::string_view hint) { return lowered.find(hint) != std::string::npos; });
  return loopback ? Hearing::both_sides : Hearing::room;
}

std::string Device::label() const {
  switch (hearing()) {
    case Hearing::both_sides: return name + " (both sides of a call)";
    case Hearing::computer_sound: return name + " (computer sound only)";
    case Hearing::room: break;
  }
  return name + " (this room only)";
}

namespace {

// Loopback inputs first, then the default input, then by index; indexes are unique, so the order is total.
void sort_best_first(std::vector<Device>& devices) {
  // False sorts before true, hence the negations. A non-default loopback at index 7 gives (false,
  // true, 7) and precedes a default room microphone at index 3, (true, false, 3).
  auto key = [](const Device& d) { return std::make_tuple(!d.captures_system_audio(), !d.is_default, d.index); };
  std::sort(devices.begin(), devices.end(), [&](const Device& a, const Device& b) { return key(a) < key(b); });
}

}  // namespace

std::vector<Device> _inputs_from_server(const ServerInputs& server) {
  std::vector<Device> devices;
  // Points into `server.sources`, which stays unchanged for the whole call. It remains null when
  // every source is a monitor.
  const ServerSource* microphone = nullptr;
  for (const ServerSource& source : server.sources) {
    Device device;
    // Clearing the top bit keeps the result at zero or above, so no source can take the combined
    // input's -1.
    device.index = static_cast<int>(source.index & 0x7fffffff);
    device.name = unicode::strip(source.description.empty() ? source.name : source.description);
    if (device.name.empty()) device.name = "Input " + std::to_string(device.index);
    device.channels = std::max(1, source.channels);
    device.is_default = source.name == server.default_source;
    device.source = source.name;
    device.is_monitor = source.is_monitor;
    devices.push_back(std::move(device));
    // The default source when it is a microphone, else the first microphone the server lists.
    if (!source.is_monitor && (!microphone || source.name == server.default_source)) microphone = &source;
  }
  // The default output, else the first one; its monitor carries the far side of a call.
  const ServerSink* output = nullptr;
  for (const ServerSink& sink : server.sinks) {
    // Even the default output is passed over when it has no monitor; the first output that has one
    // then stands.
    if (sink.monitor_source.empty()) continue;
    if (!output || sink.name == server.default_sink) output = &sink;
    if (sink.name == server.default_sink) break;
  }
  if (microphone && output) {
    Device both;
    both.index = -1;  // ahead of every source
    both.name = std::string(BOTH_SIDES_INPUT_NAME);
    both.source = microphone->name;
    both.monitor_source = output->monitor_source;
    devices.push_back(std::move(both));
  }
  sort_best_first(devices);
  return devices;
}

std::vector<Device> _input_devices_from(const std::vector<_RawDevice>& raw, int default_index) {
  std::vector<Device> devices;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const int index = static_cast<int>(i);
    // Output-only entries are dropped without renumbering: with an output at 0 and a microphone at
    // 1, the microphone keeps index 1, its position in the library's list.
    if (raw[i].max_input_channels < 1) continue;
    Device device;
    device.index = index;
    device.name = unicode::strip(raw[i].name ? *raw[i].name : "Input " + std::to_string(index));
    device.channels = raw[i].max_input_channels;
    device.is_default = index == default_index;
    devices.push_back(std::move(device));
  }
  sort_best_first(devices);
  return devices;
}

std::vector<Device> input_devices() {
  // Only an absent answer leads to PortAudio; a server that answers with no sources gives an empty
  // list.
  if (std::optional<ServerInputs> server = query_sound_server()) return _inputs_from_server(*server);
  return portaudio_input_devices();
}

// The callback uses the mutex, condition and list, so the watch that calls it is constructed after
// them.
InputWatch::InputWatch(Listener listener)
    : _listener(std::move(listener)),
      _watch(std::make_unique<SoundServerWatch>(
          [this](const std::optional<ServerInputs>& server) { _on_server(server); })) {}

InputWatch::~InputWatch() = default;  // the watch, last, is stopped first

std::vector<Device> InputWatch::inputs() const {
  std::unique_lock lock(_lock);
  _first.wait(lock, [&] { return _inputs.has_value(); });
  return *_inputs;
}

void InputWatch::_on_server(const std::optional<ServerInputs>& server) {
  // Built before the lock is taken, so a slow device query does not hold up readers.
  std::vector<Device> fresh = server ? _inputs_from_server(*server) : portaudio_input_devices();
  {
    std::lock_guard lock(_lock);
    // An absent list differs from an empty one, so a first result with no inputs is still stored
    // and wakes the waiters.
    if (_inputs == fresh) return;
    _inputs = fresh;
  }
  _first.notify_all();
  // Called with the lock released, so the listener can call inputs() without deadlocking.
  if (_listener) _listener(fresh);
}

std::vector<Device> portaudio_input_devices() {
  // A returned value is the library's error text, so having one means failure.
  if (ensure_audio_library()) return {};
  const PaDeviceIndex count = Pa_GetDeviceCount();
  // A negative count is an error code and would become a huge vector size below.
  if (count < 0) return {};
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
      // When several inputs share a name, the one sorted first wins.
      if (device.name == name) return device;
    }
  }
  return devices.front();
}

std::string capture_warning(const std::optional<Device>& device) {
  if (!device) return NO_INPUT_MESSAGE;
  switch (device->hearing()) {
    case Hearing::both_sides: return "";
    case Hearing::computer_sound: return "This records only the computer's sound, not your microphone.";
    case Hearing::room: break;
  }
  return "This records the room. On a video call with headphones on, only your side is captured.";
}

}  // namespace qvlf
