#include "asr/live_transcription.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "asr/features.h"

namespace qvlf::asr {

// The speech of a growing recording and its features: recording samples are held until voice activity has
// decided them, speech samples until every frame that needs them has been measured and windowed.
class LiveFeatures : public WindowFeatures {
 public:
  // One window the loop asked for, with the clamp it was given and its smallest raw value.
  struct Use {
    int start = 0;
    float loudest = 0;
    float quietest = 0;
    std::optional<TranscriptionState> before;  // absent for the language-detection window
  };

  LiveFeatures(std::shared_ptr<const SileroVad> vad, const VadOptions& options, int n_mels)
      : _vad(std::move(vad), options), _frames_of(n_mels) {}

  void push(std::span<const float> pcm) {
    _recording.insert(_recording.end(), pcm.begin(), pcm.end());
    _vad.push(pcm);
    settle();
  }

  // The recording has ended: every sample is decided and every frame measured.
  void finish() {
    _vad.finish();
    settle();
    _total = _cut;
    measure();
  }

  std::optional<int> content_frames() const override { return std::nullopt; }

  bool ready(int start) const override {
    const int end = start + WINDOW_FRAMES;
    return std::int64_t{end - 1} * HOP_LENGTH + N_FFT / 2 <= _cut && _measured >= end;
  }

  std::vector<float> window(int start, int count) override {
    const int n_mels = _frames_of.n_mels();
    std::vector<float> out(static_cast<std::size_t>(n_mels) * WINDOW_FRAMES, 0.0f);
    count = std::clamp(count, 0, WINDOW_FRAMES);
    const SampleRange reach = frames_reach(start, count, _cut);
    drop_speech_before(std::min(reach.begin, measure_reach_begin()));
    _frames_of.compute(_speech, _speech_offset, _cut, start, count, out.data(), WINDOW_FRAMES);
    float quietest = std::numeric_limits<float>::infinity();
    for (int m = 0; m < n_mels; ++m) {
      float* row = out.data() + static_cast<std::size_t>(m) * WINDOW_FRAMES;
      for (int c = 0; c < count; ++c) {
        quietest = std::min(quietest, row[c]);
        row[c] = scaled_log_mel(row[c], _loudest);
      }
    }
    _uses.push_back({start, _loudest, quietest, std::exchange(_before, std::nullopt)});
    return out;
  }

  void before_window(const TranscriptionState& state) {
    _before = state;
    _decoded_seeks.push_back(state.seek);
  }
  // Where each window decoded so far started.
  const std::vector<int>& decoded_seeks() const { return _decoded_seeks; }

  const std::vector<Use>& uses() const { return _uses; }
  float loudest() const { return _loudest; }
  std::int64_t length() const { return _vad.length(); }
  const std::vector<SpeechSpan>& spans() const { return _spans; }

  // The spans so far, the one the settled speech runs into left open, for mapping settled times back.
  SpeechTimeMap time_map() const {
    std::vector<SpeechSpan> spans = _spans;
    if (const std::optional<std::int64_t> start = _vad.pending_start())
      spans.push_back({*start, std::numeric_limits<std::int64_t>::max() / 2});
    return SpeechTimeMap(spans);
  }

 private:
  // Moves newly settled speech from the recording into the speech buffer and measures what it completes.
  void settle() {
    for (const SpeechSpan& span : _vad.take()) _spans.push_back(span);
    const std::int64_t settled = _vad.settled_speech();
    while (_cut < settled) {
      std::int64_t start = 0, end = 0;
      if (_span < _spans.size()) {
        start = std::clamp<std::int64_t>(_spans[_span].start, 0, _vad.length());
        end = std::clamp<std::int64_t>(_spans[_span].end, start, _vad.length());
      } else {
        start = _vad.pending_start().value_or(0);
        end = std::numeric_limits<std::int64_t>::max();
      }
      const std::int64_t from = start + _in_span;
      const std::int64_t take = std::min(end - from, settled - _cut);
      const auto at = _recording.begin() + (from - _recording_offset);
      _speech.insert(_speech.end(), at, at + take);
      _cut += take;
      _in_span += take;
      if (from + take == end) {
        ++_span;
        _in_span = 0;
      }
    }
    // Recording samples are needed from where the next speech comes: inside the span being cut, or where a span
    // still to come may start.
    std::int64_t keep = _vad.undecided_from();
    if (_span < _spans.size()) keep = std::min(keep, _spans[_span].start + _in_span);
    else if (const auto pending = _vad.pending_start()) keep = std::min(keep, *pending + _in_span);
    keep = std::clamp<std::int64_t>(keep, _recording_offset,
                                    _recording_offset + static_cast<std::int64_t>(_recording.size()));
    _recording.erase(_recording.begin(), _recording.begin() + (keep - _recording_offset));
    _recording_offset = keep;
    measure();
  }

  // Folds every frame the settled speech completes into the loudest value.
  void measure() {
    const int measurable = _total ? frame_count(*_total)
                           : _cut >= N_FFT / 2 ? static_cast<int>((_cut - N_FFT / 2) / HOP_LENGTH) + 1
                                               : 0;
    std::vector<float> raw;
    while (_measured < measurable) {
      const int count = std::min(WINDOW_FRAMES, measurable - _measured);
      raw.resize(static_cast<std::size_t>(_frames_of.n_mels()) * static_cast<std::size_t>(count));
      const std::int64_t total = _total.value_or(_cut);
      const SampleRange reach = frames_reach(_measured, count, total);
      drop_speech_before(std::min(reach.begin, window_reach_begin()));
      _loudest = std::max(_loudest, _frames_of.compute(_speech, _speech_offset, total, _measured, count, raw.data(),
                                                       static_cast<std::size_t>(count)));
      _measured += count;
    }
  }

  std::int64_t measure_reach_begin() const {
    return std::max<std::int64_t>(0, std::int64_t{_measured} * HOP_LENGTH - N_FFT / 2);
  }
  // Windows never go back before the last one asked for.
  std::int64_t window_reach_begin() const {
    return _uses.empty() ? 0 : std::max<std::int64_t>(0, std::int64_t{_uses.back().start} * HOP_LENGTH - N_FFT / 2);
  }

  void drop_speech_before(std::int64_t position) {
    const std::int64_t drop = std::clamp<std::int64_t>(position - _speech_offset, 0, static_cast<std::int64_t>(_speech.size()));
    _speech.erase(_speech.begin(), _speech.begin() + drop);
    _speech_offset += drop;
  }

  VoiceActivityStream _vad;
  LogMelFrames _frames_of;
  std::vector<SpeechSpan> _spans;  // released, final
  std::vector<float> _recording;   // recording samples [_recording_offset, ...) not yet decided or cut
  std::int64_t _recording_offset = 0;
  std::size_t _span = 0;           // the span being cut (== _spans.size(): the pending one)
  std::int64_t _in_span = 0;       // samples of it already cut
  std::int64_t _cut = 0;           // settled speech samples moved to _speech
  std::vector<float> _speech;      // speech samples [_speech_offset, _cut)
  std::int64_t _speech_offset = 0;
  std::optional<std::int64_t> _total;  // speech samples, once the recording has ended
  int _measured = 0;                   // frames folded into _loudest
  float _loudest = -std::numeric_limits<float>::infinity();
  std::vector<Use> _uses;
  std::optional<TranscriptionState> _before;
  std::vector<int> _decoded_seeks;
};

LiveTranscription::LiveTranscription(std::shared_ptr<const WhisperModel> model, std::shared_ptr<const SileroVad> vad,
                                     const VadOptions& vad_options, TranscribeOptions options)
    : _model(std::move(model)), _options(std::move(options)) {
  auto features = std::make_unique<LiveFeatures>(std::move(vad), vad_options, _model->network().n_mels());
  _features = features.get();
  _transcription = std::make_unique<Transcription>(_model, std::move(features), _options);
  _transcription->on_window([this](const TranscriptionState& state) { _features->before_window(state); });
}

LiveTranscription::~LiveTranscription() = default;

void LiveTranscription::push(std::span<const float> pcm) { _features->push(pcm); }

std::optional<TranscribedSegment> LiveTranscription::next() {
  _transcription->set_time_map(_features->time_map());
  return _transcription->next();
}

int LiveTranscription::windows_decoded() const { return static_cast<int>(_features->decoded_seeks().size()); }

LiveTranscription::Rest LiveTranscription::finish(std::function<std::unique_ptr<SampleReader>()> open) {
  _features->finish();
  const float loudest = _features->loudest();
  // A window's features stand when it was clamped at the final level, or when nothing in it lies below that.
  const auto stands = [&](const LiveFeatures::Use& use) {
    return use.loudest == loudest || !(use.quietest < loudest - 8.0f);
  };
  std::optional<TranscriptionState> resume = _transcription->state();
  bool language_stands = true;
  const auto& uses = _features->uses();
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (stands(uses[i])) continue;
    const std::vector<int>& seeks = _features->decoded_seeks();
    const int from = uses[i].before ? uses[i].before->seek : -1;
    _redone = static_cast<int>(std::count_if(seeks.begin(), seeks.end(), [&](int seek) { return seek >= from; }));
    if (uses[i].before) {
      resume = uses[i].before;
    } else {
      resume.reset();
      language_stands = false;
    }
    break;
  }
  TranscribeOptions options = _options;
  // Nothing decoded yet: the finished file's own path from its start, language detection included.
  if (uses.empty()) resume.reset();
  if (resume && language_stands && !options.language) options.language = _transcription->info().language;
  StreamedRecording recording;
  recording.open = std::move(open);
  recording.length = _features->length();
  recording.speech = _features->spans();
  recording.loudest = loudest;
  Rest rest;
  rest.keep_before_id = resume ? resume->next_id : 1;
  rest.rest = std::make_unique<Transcription>(_model, std::move(recording), std::move(options), std::move(resume));
  return rest;
}

}  // namespace qvlf::asr
