#pragma once
// Playing through the sound server (PulseAudio, or PipeWire's pulse server) with libpulse, so the end of what is
// played can be waited for: the server says when its buffer has played out.
#include <memory>

#include "core/audio/player.h"

namespace qvlf {

// Connects to the sound server and plays a mono 16-bit stream at `sample_rate` on its default output, pulling from
// player._pull on the client library's own thread. After the pull that reports the end the stream is drained, and
// played_out() turns true once the server has played all of it (or the stream failed). Pausing holds what the
// server buffered, so resuming goes on without a gap or a repeat. Returns nullptr when no sound server answers
// (none running, refused, or silent for two seconds); throws PlayerError "Audio playback is unavailable: {e}"
// when one answers but will not play.
std::unique_ptr<OutputStream> open_server_playback(int sample_rate, Player& player);

}  // namespace qvlf
