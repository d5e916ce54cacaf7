#pragma once
// A recording into timestamped transcript segments with a local Whisper model, with progress reports as the work
// proceeds and a cancel that takes effect between segments.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/speech/models.h"
#include "core/meeting.h"

namespace qvlf {

inline constexpr double LONG_RECORDING_SECONDS = 600;  // recordings this long or longer count as long
inline constexpr int BEAM_SHORT = 5;                    // beam width under LONG_RECORDING_SECONDS
inline constexpr int BEAM_LONG = 1;                     // greedy decoding for long recordings

struct Progress {
  enum class Phase {
    loading,       // the model is being loaded; the one report that carries a message
    transcribing,  // a segment was decoded
    done,          // the last report, also after a cancel
  };
  Phase phase = Phase::loading;
  double seconds_done = 0.0;  // seconds of the recording transcribed so far
  double seconds_total = 0.0; // length of the recording; 0 when nobody knows it
  std::string message;        // text for the user; only the loading report carries one

  // 0 when the total is unknown, otherwise seconds_done / seconds_total capped at 1 (no lower bound).
  double fraction() const;
};

using ProgressFn = std::function<void(const Progress&)>;

int beam_for(double duration_s);

// What the transcriber asks of the speech engine; the real one is the Whisper runtime, tests may plug in another.
struct SpeechRequest {
  int beam_size = BEAM_SHORT;
  std::optional<std::string> initial_prompt;  // absent when the vocabulary is empty
  bool vad_filter = true;
  int vad_min_silence_ms = 700;
  std::optional<int> channel;  // one channel of the recording alone (a side of a call); absent: all of them mixed
};

// A lazy sequence of segments: each next() decodes the next piece of audio. Thread: confined to its caller.
class SpeechStream {
 public:
  virtual ~SpeechStream() = default;
  virtual double duration_s() const = 0;               // length of the audio as the engine read it
  // The next segment as decoded (its ordinal is left to the caller); nullopt at the end. Throws on a decoding
  // failure.
  virtual std::optional<Segment> next() = 0;
};

// A recording followed while it is written: samples pushed as they come, segments decoded as their audio settles.
// Thread: confined to its caller.
class SpeechFollower {
 public:
  virtual ~SpeechFollower() = default;
  virtual void push(std::span<const float> pcm) = 0;        // the recording's next 16 kHz samples
  virtual std::optional<Segment> next() = 0;          // nullopt: nothing is ready now
  // The recording has stopped and its notes are awaited: the window being decoded, if any, goes on with every
  // thread the model has instead of the one a follower keeps to while recording. The one call that may come from
  // another thread while push() or next() runs.
  virtual void use_every_thread() {}
  // The recording is complete and every sample was pushed: every segment given so far stands, and the stream
  // gives the others.
  virtual std::unique_ptr<SpeechStream> finish() = 0;
};

// A loaded model. Thread: immutable once loaded; one transcription at a time per caller.
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual std::unique_ptr<SpeechStream> transcribe(const std::filesystem::path& audio, const SpeechRequest& request) = 0;
  // Follows a recording as it is written, with the same results as transcribe() on the finished file; nullptr
  // when this engine cannot.
  virtual std::unique_ptr<SpeechFollower> follow(const SpeechRequest&) { return nullptr; }
};

// Loads a model by size name from a models folder (CPU, int8), fetching it first when missing; throws on failure.
using SpeechLoader = std::function<std::shared_ptr<SpeechModel>(const std::string& size,
                                                                 const std::filesystem::path& models_dir)>;

// The Whisper runtime as a SpeechLoader: CPU, int8 weights, every core.
std::shared_ptr<SpeechModel> load_whisper(const std::string& size, const std::filesystem::path& models_dir);
// The same with a fixed number of threads (0: every core), for callers that share the machine.
SpeechLoader whisper_loader(int threads);
// A model folder already on disk with the program's voice-activity weights (CPU, int8); throws as the loader does.
std::shared_ptr<SpeechModel> load_whisper_folder(const std::filesystem::path& folder, int threads = 0);

class RecordingTranscript;

// Whether `audio` is a recording of a call's two sides (see CALL_SIDES_CHUNK); false for anything else, also a
// file that cannot be read.
bool has_call_sides(const std::filesystem::path& audio);

// Both ways of transcribing a meeting: a finished recording, and one followed while it is written.
// Thread: transcribe() and finish() on one worker at a time; cancel() from any thread. Held by shared_ptr, since
// a followed recording's job keeps it.
class Transcriber : public std::enable_shared_from_this<Transcriber> {
 public:
  explicit Transcriber(std::filesystem::path models_dir, std::string model_size = DEFAULT_MODEL,
                       SpeechLoader loader = load_whisper);
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  const std::string& model_size() const { return _model_size; }

  void cancel();

  // Segments in the engine's order, possibly shortened by a cancel. A recording of a call's two sides is
  // transcribed side by side, each line labelled with its side, in time order. A load or decoding failure
  // propagates and sends no "done" report.
  std::vector<Segment> transcribe(const std::filesystem::path& audio, double duration = 0.0,
                                  const ProgressFn& progress = {}, const std::string& vocabulary = "");

  // Starts transcribing `audio` while the recorder writes it (see RecordingTranscript), with the lines shown as
  // they are decoded.
  std::unique_ptr<RecordingTranscript> follow(std::filesystem::path audio, std::string vocabulary,
                                              std::function<void(const Segment&)> on_line = {},
                                              std::function<bool()> model_on_disk = {}, double poll_seconds = 1.0);
  // Ends a followed recording of `duration` seconds: the same segments and reports as transcribe() on the finished
  // file, with only what the job left decoded now. nullopt when the job cannot give them (it failed, never
  // followed, or followed with another beam than the duration takes; why is in the debug log): the caller then
  // transcribes the file.
  std::optional<std::vector<Segment>> finish(RecordingTranscript& followed, double duration,
                                             const ProgressFn& progress = {});

  // The model, loaded once and kept; the first call reports "loading".
  std::shared_ptr<SpeechModel> load(const ProgressFn& progress = {});

 private:
  // Walks `stream` into segments numbered from 0, reporting against `total`, until it ends or a cancel.
  std::vector<Segment> _walk(SpeechStream& stream, double total, const ProgressFn& progress);
  // The debug-log line a transcription of `audio` starts with, `more` appended to it.
  static void _log_start(const std::filesystem::path& audio, double duration, int beam, const std::string& more = "");

  // Fixed after construction
  const std::filesystem::path _models_dir;
  const std::string _model_size;
  const SpeechLoader _loader;
  // Guarded by _lock
  std::mutex _lock;
  std::shared_ptr<SpeechModel> _model;
  // Set by cancel(), cleared at the start of every transcribe().
  std::atomic<bool> _cancel{false};
};

}  // namespace qvlf
