#include "core/audio_library.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <mutex>

namespace qvlf {
namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// JACK prints "Cannot connect to server socket" and the like before PortAudio installs its own handler. libjack
// is already loaded as PortAudio's dependency; look its setters up rather than link it, so a PortAudio built
// without JACK needs nothing here.
void quiet_jack_clients() {
  using SetFn = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto set = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, name))) set(quiet_jack);
  }
}

struct AudioLibrary {
  PaError status = paNotInitialized;

  AudioLibrary() {
    // ALSA reports every PCM it probes (missing cards, no PulseAudio server) through this handler.
    snd_lib_error_set_handler(quiet_alsa);
    quiet_jack_clients();
    status = Pa_Initialize();
  }
  ~AudioLibrary() {
    if (status == paNoError) Pa_Terminate();
  }
  AudioLibrary(const AudioLibrary&) = delete;
  AudioLibrary& operator=(const AudioLibrary&) = delete;
};

}  // namespace

std::optional<std::string> ensure_audio_library() {
  // A function-local static is initialised exactly once, even when threads race to it; it is never written again.
  static const AudioLibrary library;
  if (library.status == paNoError) return std::nullopt;
  return std::string(Pa_GetErrorText(library.status));
}

}  // namespace qvlf
