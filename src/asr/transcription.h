#pragma once
// A recording into timestamped segments with a loaded Whisper model, one segment at a time: each next() decodes
// only as much audio as it needs, so callers can report progress as work proceeds and stop between segments.
// The window loop follows faster-whisper's sequential transcribe(): 30-s windows moved by a seek, temperature
// fallback, silent-window skipping, conditioning on previous text, segments split at timestamp pairs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr/audio.h"
#include "asr/decoding.h"
#include "asr/features.h"
#include "asr/model_file.h"
#include "asr/network/whisper_network.h"
#include "asr/parallel/thread_limit.h"
#include "asr/speech_span.h"
#include "asr/tokenizer.h"

namespace qvlf::asr {

struct ModelOptions {
  int threads = 0;                              // 0: every core
  ComputeType compute_type = ComputeType::int8;  // float32 for reference checks
};

// Weights, tokenizer and network of one model folder. Thread: immutable after load; share freely.
class WhisperModel {
 public:
  // Throws FormatError / NotFoundError (from the model file or tokenizer) for a damaged or incomplete folder.
  static std::shared_ptr<const WhisperModel> load(const std::filesystem::path& model_dir, const ModelOptions& options = {});

  const ModelFile& file() const { return *_file; }
  const Tokenizer& tokenizer() const { return _tokenizer; }
  const WhisperNetwork& network() const { return *_network; }

  WhisperModel(std::shared_ptr<const ModelFile> file, Tokenizer tokenizer, std::unique_ptr<WhisperNetwork> network);

 private:
  std::shared_ptr<const ModelFile> _file;
  Tokenizer _tokenizer;
  std::unique_ptr<WhisperNetwork> _network;
};

struct TranscribeOptions {
  std::optional<std::string> language;  // absent: detected (multilingual models) or "en" (English-only models)
  bool translate = false;               // the <|translate|> task instead of <|transcribe|>
  int beam_size = 5;                    // at temperature 0; 1 is greedy
  int best_of = 5;                      // samples at temperatures above 0
  double patience = 1.0;
  double length_penalty = 1.0;
  std::vector<double> temperatures = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
  FallbackThresholds thresholds;
  bool condition_on_previous_text = true;
  double prompt_reset_on_temperature = 0.5;  // a window decoded hotter than this starts the next one afresh
  std::optional<std::string> initial_prompt;  // previous text for the first window (names, spellings)
  bool suppress_blank = true;
  double max_initial_timestamp_s = 1.0;
  bool without_timestamps = false;
  VoiceDetector vad;       // empty: the whole recording is transcribed
  std::uint64_t seed = 0;  // sampling at temperatures above 0 is repeatable for a given seed
  // The threads the transcription may use, read at every product (null: every thread the network has). Its owner
  // may change it while the transcription runs.
  std::shared_ptr<const parallel::ThreadLimit> threads;
};

struct TranscriptionInfo {
  std::string language;
  double language_probability = 1.0;
  double duration_s = 0;            // the recording
  double duration_after_vad_s = 0;  // the speech that was transcribed
  std::vector<std::pair<std::string, double>> all_language_probs;  // only when detection ran, best first
};

struct TranscribedSegment {
  int id = 0;     // 1, 2, ... in order
  int seek = 0;   // mel frame where the window that produced it started
  double start = 0;
  double end = 0;
  std::string text;  // as decoded, usually with a leading blank
  std::vector<int> tokens;
  double avg_logprob = 0;
  double compression_ratio = 0;
  double no_speech_prob = 0;
  double temperature = 0;
};

// What the first window looked like at temperature 0, before any fallback, for diagnostics.
struct FirstWindowTrace {
  const EncoderOutput& encoder;
  std::span<const float> first_logits;  // raw logits of the first decoding step
  std::span<const int> tokens;          // generated tokens, timestamps included, end-of-text excluded
};

// Maps times in the concatenated speech back to the recording, as faster-whisper does after VAD.
class SpeechTimeMap {
 public:
  explicit SpeechTimeMap(const std::vector<SpeechSpan>& spans);
  // Seconds in the concatenated speech -> seconds in the recording, rounded to 0.01 s. An end time that falls
  // exactly on the end of a span stays in that span.
  double original_time(double seconds, bool is_end = false) const;

 private:
  std::vector<std::int64_t> _chunk_ends;  // in concatenated samples
  std::vector<double> _offsets_s;         // silence removed before each span
};

// A recording too long to hold, read from its start as often as the transcription needs (once for its windows;
// the caller may read it before to find its speech).
struct StreamedRecording {
  std::function<std::unique_ptr<SampleReader>()> open;
  std::int64_t length = 0;                       // samples at 16 kHz
  std::optional<std::vector<SpeechSpan>> speech;  // absent: the whole recording is transcribed
};

// The encoder's input windows, made as the loop asks for them (in order of their start).
class WindowFeatures {
 public:
  virtual ~WindowFeatures() = default;
  // Frames the windows may use (all but the last one), or nullopt while the recording goes on.
  virtual std::optional<int> content_frames() const = 0;
  // Whether the window of WINDOW_FRAMES frames from `start` can be made now; always once the content is known.
  virtual bool ready(int start) const = 0;
  // `count` frames from `start` (clipped), padded with 0.0 to WINDOW_FRAMES, clamped at the RunningLoudest
  // level of the frames up to the window's end (clamped_window).
  virtual std::vector<float> window(int start, int count) = 0;
  // Where the speech the windows hold came from in the recording, as far as it is known now (windows made from
  // the speech alone); nullopt: their times are the recording's own.
  virtual std::optional<SpeechTimeMap> time_map() const { return std::nullopt; }
  // The recording's length and its speech's in seconds, once the recording has ended; nullopt before.
  struct Lengths {
    double recording_s = 0;
    double speech_s = 0;
  };
  virtual std::optional<Lengths> lengths() const { return std::nullopt; }
};

class Transcription {  // Thread: confined to its caller.
 public:
  // Computes the features (and detects the language when needed); decoding waits for next().
  Transcription(std::shared_ptr<const WhisperModel> model, std::vector<float> pcm, TranscribeOptions options = {});
  // The same transcription holding only the audio and features of about one window at a time: segments, texts,
  // tokens and times are those of the call above on the whole recording. options.vad is not used.
  Transcription(std::shared_ptr<const WhisperModel> model, StreamedRecording recording, TranscribeOptions options = {});
  // A recording that is still growing: next() decodes only windows whose features are ready and returns nullopt
  // when none is; the language is detected once the first window is ready. The windows map their times back and
  // give the lengths for info() once the recording has ended.
  Transcription(std::shared_ptr<const WhisperModel> model, std::unique_ptr<WindowFeatures> growing,
                TranscribeOptions options = {});
  ~Transcription();
  Transcription(const Transcription&) = delete;
  Transcription& operator=(const Transcription&) = delete;

  // For a growing recording, the language once detected and the lengths once it has ended.
  const TranscriptionInfo& info() const;
  // The whole matrix as log_mel_spectrogram makes it (clamped at the whole signal's loudest frame, unlike the
  // windows past the first when the signal is longer); empty for a streamed recording.
  const LogMel& features() const;
  void on_first_window(std::function<void(const FirstWindowTrace&)> observer);

  // The next segment, or nullopt when the recording is done. Throws on a decoding failure.
  std::optional<TranscribedSegment> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace qvlf::asr
