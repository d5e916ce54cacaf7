#include "core/audio/audio_library.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <portaudio.h>

#include <cstdio>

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

// Points stdout and stderr at /dev/null for its lifetime; does nothing when that cannot be arranged.
class QuietStandardStreams {
 public:
  QuietStandardStreams() {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      _saved[i] = ::fcntl(i + 1, F_DUPFD_CLOEXEC, 3);
      if (_saved[i] >= 0) ::dup2(null_fd, i + 1);
    }
    ::close(null_fd);
  }
  ~QuietStandardStreams() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      if (_saved[i] < 0) continue;
      ::dup2(_saved[i], i + 1);
      ::close(_saved[i]);
    }
  }
  QuietStandardStreams(const QuietStandardStreams&) = delete;
  QuietStandardStreams& operator=(const QuietStandardStreams&) = delete;

 private:
  int _saved[2] = {-1, -1};
};

struct AudioLibrary {
  PaError status = paNotInitialized;

  AudioLibrary() {
    // ALSA reports every PCM it probes (missing cards, no PulseAudio server) through this handler.
    snd_lib_error_set_handler(quiet_alsa);
    quiet_jack_clients();
    // Some ALSA plugins (jack's, warning about long client names) print straight to stderr while PortAudio
    // probes them. Nothing may ever reach stdout, which carries MCP messages in agent mode, so both are
    // pointed at /dev/null for the start only.
    QuietStandardStreams quiet;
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
