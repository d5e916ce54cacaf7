#pragma once
// Voice activity: 16 kHz PCM -> speech spans, with the Silero VAD v5 network (16 kHz graph) run by our own code
// and faster-whisper's rules for turning per-window speech probabilities into padded speech chunks.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "asr/audio.h"
#include "asr/speech_span.h"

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
  const Impl& impl() const { return *_impl; }

 private:
  std::unique_ptr<Impl> _impl;
};

// speech_probabilities over a recording fed in pieces: the same numbers, batched the same way (256 windows at a
// time), so a probability comes out once its batch is full. Thread: confined to its caller.
class SpeechProbabilityStream {
 public:
  explicit SpeechProbabilityStream(std::shared_ptr<const SileroVad> vad);
  ~SpeechProbabilityStream();
  // Appends the probabilities that `pcm` completes.
  void push(std::span<const float> pcm, std::vector<float>& probabilities);
  // Appends the rest, the zero-padded final window included; the recording has ended.
  void finish(std::vector<float>& probabilities);

 private:
  struct State;
  std::shared_ptr<const SileroVad> _vad;
  std::unique_ptr<State> _state;
};

// speech_spans over probabilities fed in order: each padded span is handed out as soon as nothing later in the
// recording can change it. Thread: confined to its caller.
class SpeechSpanStream {
 public:
  explicit SpeechSpanStream(const VadOptions& options = {});
  // The next windows' probabilities; `length` is how many samples of the recording are known so far.
  void push(std::span<const float> probabilities, std::int64_t length);
  // The recording ended at `length` samples after the last probability.
  void finish(std::int64_t length);
  // Spans that became final since the last call, in order.
  std::vector<SpeechSpan> take();
  // Samples of the concatenated speech that can no longer change: those of every span taken or ready to be, and
  // the part of an open span that it is sure to keep.
  std::int64_t settled_speech() const;
  // Where in the recording the speech beyond the released spans starts (the span settled_speech() runs into).
  std::optional<std::int64_t> pending_start() const;
  // No span still to come starts before this sample, apart from the one pending_start() names.
  std::int64_t undecided_from() const;

 private:
  void close_raw(SpeechSpan span);
  void release(std::int64_t length, bool ended);
  std::int64_t padded_start(std::int64_t raw_start) const;

  // Fixed
  float _threshold, _neg_threshold;
  std::int64_t _min_speech, _pad, _min_silence;
  double _max_speech;
  bool _unbounded;  // no maximum speech length: an open chunk never ends before its last loud window
  // The reference loop's state
  std::int64_t _index = 0;  // next probability's window
  bool _triggered = false, _open = false;
  SpeechSpan _current;
  std::int64_t _temp_end = 0, _prev_end = 0, _next_start = 0;
  // Padding
  std::deque<SpeechSpan> _raw;     // closed chunks not yet padded and released
  bool _first = true;              // the next released span is the recording's first
  std::int64_t _start_shift = 0;   // how far the next released span's start moves left (its predecessor decides)
  std::vector<SpeechSpan> _ready;  // padded, final, not yet taken
  std::int64_t _released_speech = 0;  // speech samples in spans released so far
  std::int64_t _length = 0;
  bool _ended = false;
};

// Both streams over a recording fed in pieces.
class VoiceActivityStream {
 public:
  VoiceActivityStream(std::shared_ptr<const SileroVad> vad, const VadOptions& options = {});
  void push(std::span<const float> pcm);
  void finish();
  std::vector<SpeechSpan> take() { return _spans.take(); }
  std::int64_t length() const { return _length; }
  std::int64_t settled_speech() const { return _spans.settled_speech(); }
  std::optional<std::int64_t> pending_start() const { return _spans.pending_start(); }
  std::int64_t undecided_from() const { return _spans.undecided_from(); }

 private:
  SpeechProbabilityStream _probabilities;
  SpeechSpanStream _spans;
  std::vector<float> _scratch;
  std::int64_t _length = 0;
};

// The speech spans of a whole recording read block by block, and its length in samples.
struct SpeechMap {
  std::vector<SpeechSpan> spans;
  std::int64_t length = 0;
};
SpeechMap detect_speech(std::shared_ptr<const SileroVad> vad, SampleReader& reader, const VadOptions& options = {});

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
