#include "asr/live_transcription.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "asr/features.h"

namespace qvlf::asr {

// The speech of a growing recording and its features: recording samples are held until voice activity has
// decided them, speech samples until the window that needs them has been made.
class LiveFeatures : public WindowFeatures {
 public:
  LiveFeatures(std::shared_ptr<const SileroVad> vad, const VadOptions& options, int n_mels)
      : _vad(std::move(vad), options), _frames_of(n_mels) {}

  void push(std::span<const float> pcm) {
    _recording.insert(_recording.end(), pcm.begin(), pcm.end());
    _vad.push(pcm);
    settle();
  }

  // The recording has ended: every sample is decided, and the windows may reach the end.
  void finish() {
    _vad.finish();
    settle();
    _total = _cut;
  }

  std::optional<int> content_frames() const override {
    if (!_total) return std::nullopt;
    return std::max(0, frame_count(*_total) - 1);
  }

  bool ready(int start) const override {
    if (_total) return true;
    // Speech past the window's end as well: a window made before the end must not be one that reaches it (that
    // one also folds in the final frame).
    const int end = start + WINDOW_FRAMES;
    return std::int64_t{end + 1} * HOP_LENGTH <= _cut;
  }

  std::vector<float> window(int start, int count) override {
    std::optional<int> frames;
    count = std::clamp(count, 0, WINDOW_FRAMES);
    if (_total) {
      frames = frame_count(*_total);
      start = std::clamp(start, 0, *frames);
      count = std::min(count, *frames - start);
    }
    const std::int64_t total = _total.value_or(_cut);
    // Later windows never start before this one: the speech before its reach can go.
    _keep_from = frames_reach(start, count, total).begin;
    ++_windows;
    return clamped_window(_frames_of.n_mels(), start, count, frames, _level,
                          [&](int first, int n, float* out, std::size_t stride) {
                            drop_speech_before(std::min(_keep_from, frames_reach(first, n, total).begin));
                            _frames_of.compute(_speech, _speech_offset, total, first, n, out, stride);
                          });
  }

  int windows() const { return _windows; }
  std::int64_t length() const { return _vad.length(); }
  std::int64_t speech_length() const { return _cut; }

  // The spans so far, the one the settled speech runs into left open, for mapping settled times back.
  std::optional<SpeechTimeMap> time_map() const override {
    std::vector<SpeechSpan> spans = _spans;
    if (const std::optional<std::int64_t> start = _vad.pending_start())
      spans.push_back({*start, std::numeric_limits<std::int64_t>::max() / 2});
    return SpeechTimeMap(spans);
  }

  std::optional<Lengths> lengths() const override {
    if (!_total) return std::nullopt;
    return Lengths{static_cast<double>(length()) / SAMPLE_RATE_HZ,
                   static_cast<double>(speech_length()) / SAMPLE_RATE_HZ};
  }

 private:
  // Moves newly settled speech from the recording into the speech buffer.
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
  }

  void drop_speech_before(std::int64_t position) {
    const std::int64_t drop = std::clamp<std::int64_t>(position - _speech_offset, 0, static_cast<std::int64_t>(_speech.size()));
    _speech.erase(_speech.begin(), _speech.begin() + drop);
    _speech_offset += drop;
  }

  VoiceActivityStream _vad;
  LogMelFrames _frames_of;
  RunningLoudest _level;
  std::vector<SpeechSpan> _spans;  // released, final
  std::vector<float> _recording;   // recording samples [_recording_offset, ...) not yet decided or cut
  std::int64_t _recording_offset = 0;
  std::size_t _span = 0;           // the span being cut (== _spans.size(): the pending one)
  std::int64_t _in_span = 0;       // samples of it already cut
  std::int64_t _cut = 0;           // settled speech samples moved to _speech
  std::vector<float> _speech;      // speech samples [_speech_offset, _cut)
  std::int64_t _speech_offset = 0;
  std::int64_t _keep_from = 0;     // where the last window's samples begin
  std::optional<std::int64_t> _total;  // speech samples, once the recording has ended
  int _windows = 0;
};

LiveTranscription::LiveTranscription(std::shared_ptr<const WhisperModel> model, std::shared_ptr<const SileroVad> vad,
                                     const VadOptions& vad_options, TranscribeOptions options) {
  auto features = std::make_unique<LiveFeatures>(std::move(vad), vad_options, model->network().n_mels());
  _features = features.get();
  _transcription = std::make_unique<Transcription>(std::move(model), std::move(features), std::move(options));
}

LiveTranscription::~LiveTranscription() = default;

void LiveTranscription::push(std::span<const float> pcm) { _features->push(pcm); }

std::optional<TranscribedSegment> LiveTranscription::next() { return _transcription->next(); }

int LiveTranscription::windows_decoded() const { return _features->windows(); }

std::unique_ptr<Transcription> LiveTranscription::finish() {
  _features->finish();
  _features = nullptr;
  return std::move(_transcription);
}

}  // namespace qvlf::asr
