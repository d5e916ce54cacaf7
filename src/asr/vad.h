#pragma once
// Voice activity: 16 kHz PCM -> speech spans, with the Silero VAD v5 network (16 kHz graph) run by our own code
// and faster-whisper's rules for turning per-window speech probabilities into padded speech chunks.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "asr/transcription.h"

namespace qvlf::asr {

inline constexpr int VAD_WINDOW_SAMPLES = 512;  // 32 ms at 16 kHz: one probability each
inline constexpr int VAD_CONTEXT_SAMPLES = 64;  // tail of the previous window the network also sees

struct VadOptions {
  float threshold = 0.5f;                // a probability at or above this is speech
  std::optional<float> neg_threshold;    // inside speech, below this is silence; absent: max(threshold - 0.15, 0.01)
  int min_speech_duration_ms = 0;        // chunks this short or shorter are dropped
  double max_speech_duration_s = std::numeric_limits<double>::infinity();  // longer chunks are split
  int min_silence_duration_ms = 2000;    // silence that ends a chunk
  int speech_pad_ms = 400;               // added on each side of a chunk
};

// Silero VAD weights. Thread: immutable after load; share freely (each call keeps its own LSTM state).
class SileroVad {
 public:
  // Throws NotFoundError for a missing file and FormatError naming the file for a damaged or foreign one.
  static std::shared_ptr<const SileroVad> load(const std::filesystem::path& onnx_path);
  ~SileroVad();

  // One speech probability per 512-sample window of the recording (plus one for the zero padding that ends it),
  // the LSTM state carried from each window to the next.
  std::vector<float> speech_probabilities(std::span<const float> pcm) const;

  struct Impl;
  explicit SileroVad(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> _impl;
};

// Per-window probabilities of a recording of `length` samples -> padded speech spans in samples.
std::vector<SpeechSpan> speech_spans(std::span<const float> probabilities, std::int64_t length,
                                     const VadOptions& options = {});

// Both steps over one recording.
std::vector<SpeechSpan> detect_speech(const SileroVad& vad, std::span<const float> pcm, const VadOptions& options = {});

// The detector the transcription loop calls.
VoiceDetector voice_detector(std::shared_ptr<const SileroVad> vad, VadOptions options);

// Where the program's copy of the weights is: vad/silero_vad.onnx in the first of <program>/../share/
// quiverleaf-meeting-notes, <program>/.. and <program> that has it (the last one when none has).
std::filesystem::path default_vad_path();

}  // namespace qvlf::asr
