#pragma once
// PortAudio for the whole process: initialised on first use (or by main before threads start), kept until exit.
#include <optional>
#include <string>

namespace qvlf {

// Initialises the audio library once; later calls cost nothing. Returns the library's error text when it could
// not be initialised (then it never will be in this process), absent when it is ready. The ALSA and JACK back
// ends are kept quiet: nothing reaches standard output or standard error.
std::optional<std::string> ensure_audio_library();

}  // namespace qvlf
