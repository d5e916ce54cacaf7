#pragma once
// What voice activity hands to transcription: stretches of speech in a recording, and the detector that finds
// them. Neither side needs more of the other.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qvlf::asr {

// A stretch of speech in samples of the 16 kHz recording, [start, end).
struct SpeechSpan {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// A voice-activity detector: the speech spans of a 16 kHz recording, in order and not overlapping.
using VoiceDetector = std::function<std::vector<SpeechSpan>(std::span<const float> pcm)>;

}  // namespace qvlf::asr
