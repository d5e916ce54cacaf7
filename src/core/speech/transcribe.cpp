#include "core/speech/transcribe.h"

#include <algorithm>
#include <cstdio>

#include "asr/audio.h"
#include "asr/hub.h"
#include "asr/live_transcription.h"
#include "asr/transcription.h"
#include "asr/vad.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/wav_header.h"
#include "core/speech/recording_transcript.h"
#include "core/speech/side_merge.h"

namespace qvlf {
namespace {

// Python's "{:.0f}": glibc rounds the exact binary value half to even, as Python does.
std::string whole_seconds(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return text;
}

// Silence filtering with the reference front end's VAD settings but for the minimum silence the caller asks for.
asr::VadOptions speech_options(int min_silence_ms) {
  asr::VadOptions options;
  options.min_silence_duration_ms = min_silence_ms;
  return options;
}

// The recording read from its file a block at a time, its speech found on a first reading, so that memory does
// not grow with its length.
asr::StreamedRecording streamed(const std::filesystem::path& audio, const std::shared_ptr<const asr::SileroVad>& vad,
                                const SpeechRequest& request) {
  asr::StreamedRecording recording;
  recording.open = [audio, channel = request.channel] {
    return std::make_unique<asr::WavFileReader>(audio, std::size_t{1} << 16, channel);
  };
  const std::unique_ptr<asr::SampleReader> reader = recording.open();
  if (request.vad_filter) {
    asr::SpeechMap map = asr::detect_speech(vad, *reader, speech_options(request.vad_min_silence_ms));
    recording.length = map.length;
    recording.speech = std::move(map.spans);
  } else {
    std::vector<float> block;
    while (reader->read(block)) recording.length += static_cast<std::int64_t>(block.size());
  }
  return recording;
}

class WhisperStream : public SpeechStream {
 public:
  explicit WhisperStream(std::unique_ptr<asr::Transcription> transcription) : _transcription(std::move(transcription)) {}
  double duration_s() const override { return _transcription->info().duration_s; }
  std::optional<Segment> next() override {
    std::optional<asr::TranscribedSegment> segment = _transcription->next();
    if (!segment) return std::nullopt;
    return Segment{segment->start, segment->end, std::move(segment->text)};
  }

 private:
  std::unique_ptr<asr::Transcription> _transcription;
};

// Follows on one thread while the meeting records, beside the recorder and whatever else runs, and decodes what
// is left at Stop on every thread the model has. The thread limit is this job's own, so a window that Stop finds
// half decoded goes on with all of them from its next product, and nobody else using the model is touched.
class WhisperFollower : public SpeechFollower {
 public:
  WhisperFollower(std::shared_ptr<const asr::WhisperModel> model, std::shared_ptr<const asr::SileroVad> vad,
                  const SpeechRequest& request)
      : _threads(std::make_shared<asr::parallel::ThreadLimit>(1)),
        _live(std::move(model), std::move(vad), speech_options(request.vad_min_silence_ms),
              options(request, _threads)) {}
  void push(std::span<const float> pcm) override { _live.push(pcm); }
  void use_every_thread() override { _threads->set(0); }
  std::optional<Segment> next() override {
    std::optional<asr::TranscribedSegment> segment = _live.next();
    if (!segment) return std::nullopt;
    return Segment{segment->start, segment->end, std::move(segment->text)};
  }
  std::unique_ptr<SpeechStream> finish() override {
    _threads->set(0);
    return std::make_unique<WhisperStream>(_live.finish());
  }

  static asr::TranscribeOptions options(const SpeechRequest& request,
                                        std::shared_ptr<const asr::parallel::ThreadLimit> threads) {
    asr::TranscribeOptions options;
    options.beam_size = request.beam_size;
    options.initial_prompt = request.initial_prompt;
    options.threads = std::move(threads);
    return options;
  }

 private:
  std::shared_ptr<asr::parallel::ThreadLimit> _threads;  // before _live, which reads it
  asr::LiveTranscription _live;
};

class WhisperSpeechModel : public SpeechModel {
 public:
  WhisperSpeechModel(std::shared_ptr<const asr::WhisperModel> model, std::shared_ptr<const asr::SileroVad> vad)
      : _model(std::move(model)), _vad(std::move(vad)) {}
  std::unique_ptr<SpeechStream> transcribe(const std::filesystem::path& audio, const SpeechRequest& request) override {
    asr::TranscribeOptions options;
    options.beam_size = request.beam_size;
    options.initial_prompt = request.initial_prompt;
    return std::make_unique<WhisperStream>(
        std::make_unique<asr::Transcription>(_model, streamed(audio, _vad, request), std::move(options)));
  }
  std::unique_ptr<SpeechFollower> follow(const SpeechRequest& request) override {
    if (!request.vad_filter) return nullptr;
    return std::make_unique<WhisperFollower>(_model, _vad, request);
  }

 private:
  std::shared_ptr<const asr::WhisperModel> _model;
  std::shared_ptr<const asr::SileroVad> _vad;
};

// Each side on its own (its own voice activity, so one side's silence costs nothing), merged by time.
std::unique_ptr<SpeechStream> transcribe_sides(SpeechModel& model, const std::filesystem::path& audio,
                                               SpeechRequest request) {
  request.channel = 0;
  std::unique_ptr<SpeechStream> you = model.transcribe(audio, request);
  request.channel = 1;
  std::unique_ptr<SpeechStream> others = model.transcribe(audio, request);
  return std::make_unique<SideMerge>(std::move(you), std::move(others));
}

}  // namespace

bool has_call_sides(const std::filesystem::path& audio) {
  try {
    return read_wav_header(audio).call_sides;
  } catch (const std::exception&) {
    return false;  // not a WAV file we can read: the engine says why when it reads it
  }
}

double Progress::fraction() const {
  if (seconds_total <= 0) return 0.0;
  return std::min(1.0, seconds_done / seconds_total);
}

int beam_for(double duration_s) { return duration_s >= LONG_RECORDING_SECONDS ? BEAM_LONG : BEAM_SHORT; }

SpeechLoader whisper_loader(int threads) {
  return [threads](const std::string& size, const std::filesystem::path& models_dir) -> std::shared_ptr<SpeechModel> {
    return load_whisper_folder(asr::fetch_model(size, models_dir), threads);
  };
}

std::shared_ptr<SpeechModel> load_whisper_folder(const std::filesystem::path& folder, int threads) {
  auto model = asr::WhisperModel::load(folder, {.threads = threads, .compute_type = asr::ComputeType::int8});
  // Loaded with the model, so missing or damaged weights fail the load instead of transcribing unfiltered.
  return std::make_shared<WhisperSpeechModel>(std::move(model), asr::SileroVad::load(asr::default_vad_path()));
}

std::shared_ptr<SpeechModel> load_whisper(const std::string& size, const std::filesystem::path& models_dir) {
  return whisper_loader(0)(size, models_dir);
}

Transcriber::Transcriber(std::filesystem::path models_dir, std::string model_size, SpeechLoader loader)
    : _models_dir(std::move(models_dir)), _model_size(std::move(model_size)), _loader(std::move(loader)) {}

void Transcriber::cancel() { _cancel.store(true); }

std::shared_ptr<SpeechModel> Transcriber::load(const ProgressFn& progress) {
  std::lock_guard guard(_lock);
  if (_model) return _model;
  if (progress) progress({Progress::Phase::loading, 0.0, 0.0, "Loading the speech model\u2026"});
  _model = _loader(_model_size, _models_dir);
  return _model;
}

std::vector<Segment> Transcriber::transcribe(const std::filesystem::path& audio, double duration,
                                             const ProgressFn& progress, const std::string& vocabulary) {
  _cancel.store(false);
  const std::shared_ptr<SpeechModel> model = load(progress);
  const int beam = beam_for(duration);
  _log_start(audio, duration, beam);

  SpeechRequest request;
  request.beam_size = beam;
  if (!vocabulary.empty()) request.initial_prompt = vocabulary;
  const std::unique_ptr<SpeechStream> stream = has_call_sides(audio) ? transcribe_sides(*model, audio, request)
                                                                     : model->transcribe(audio, request);
  const double engine_total = stream->duration_s();
  const double total = duration != 0 ? duration : (engine_total > 0 ? engine_total : 0.0);
  std::vector<Segment> segments = _walk(*stream, total, progress);
  if (progress) progress({Progress::Phase::done, total, total, ""});
  return segments;
}

std::unique_ptr<RecordingTranscript> Transcriber::follow(std::filesystem::path audio, std::string vocabulary,
                                                         std::function<void(const Segment&)> on_line,
                                                         std::function<bool()> model_on_disk, double poll_seconds) {
  return std::make_unique<RecordingTranscript>(shared_from_this(), std::move(audio), std::move(vocabulary),
                                               std::move(on_line), poll_seconds, std::move(model_on_disk));
}

std::optional<std::vector<Segment>> Transcriber::finish(RecordingTranscript& followed, double duration,
                                                        const ProgressFn& progress) {
  _cancel.store(false);
  const int beam = beam_for(duration);
  try {
    const std::unique_ptr<SpeechStream> stream = followed.end(beam);
    if (!stream) return std::nullopt;
    _log_start(followed.audio(), duration, beam,
               ", " + std::to_string(followed.decoded_while_recording()) + " segments decoded while recording");
    const double engine_total = stream->duration_s();
    const double total = duration != 0 ? duration : (engine_total > 0 ? engine_total : 0.0);
    std::vector<Segment> segments = _walk(*stream, total, progress);
    if (progress) progress({Progress::Phase::done, total, total, ""});
    return segments;
  } catch (const std::exception& e) {
    // The job never touches the recording: the finished file can still be transcribed as usual.
    log("[Transcribe] " + followed.audio().filename().string() + " live job: " + e.what());
    return std::nullopt;
  }
}

void Transcriber::_log_start(const std::filesystem::path& audio, double duration, int beam, const std::string& more) {
  log("[Transcribe] " + audio.filename().string() + ": " + whole_seconds(duration) + "s, beam " + std::to_string(beam) +
      more);
}

std::vector<Segment> Transcriber::_walk(SpeechStream& stream, double total, const ProgressFn& progress) {
  std::vector<Segment> segments;
  SpeechStream* const source = &stream;
  std::int64_t ordinal = 0;
  while (true) {
    // Checked before asking for more too, so a cancel never pays for decoding another window.
    if (_cancel.load()) {
      log("[Transcribe] cancelled");
      break;
    }
    std::optional<Segment> produced = source->next();
    if (!produced) break;
    if (_cancel.load()) {
      log("[Transcribe] cancelled");
      break;
    }
    const std::int64_t number = ordinal++;
    produced->text = unicode::strip(produced->text);
    if (produced->text.empty()) continue;
    produced->ordinal = number;
    segments.push_back(std::move(*produced));
    if (progress) progress({Progress::Phase::transcribing, segments.back().end, total, ""});
  }
  return segments;
}

}  // namespace qvlf
