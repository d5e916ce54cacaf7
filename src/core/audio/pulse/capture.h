#pragma once
// Recording from the sound server: one source, or two kept apart as the two channels of one recording (the
// microphone and the computer's sound of a call).
#include <memory>
#include <string>
#include <vector>

#include "core/audio/record.h"

namespace qvlf {

// Connects to the sound server, opens every source at `sample_rate`, mono, float samples, starts them together
// and hands the audio to recorder._on_audio from a thread of its own, so the server's thread never waits on the
// file: one channel for one source; for two, the first source's channel (the microphone) with the echo of the
// second (the computer's sound) cancelled, then the second's. A canceller that cannot start leaves the first
// channel as captured and says so in the debug log. A source that goes away, or a server that goes, ends the
// stream: what was buffered is written and recorder._on_input_gone is called. Throws RecorderError when the
// server or a source cannot be opened.
std::unique_ptr<InputStream> open_server_capture(const std::vector<std::string>& sources, int sample_rate,
                                                 Recorder& recorder);

}  // namespace qvlf
