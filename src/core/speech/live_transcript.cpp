#include "core/speech/live_transcript.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "asr/audio.h"
#include "base/unicode.h"

namespace qvlf {

// The recording file as the recorder has handed it over so far.
class WavTail {
 public:
  explicit WavTail(const std::filesystem::path& path) : reader(path) {}
  asr::WavFileReader reader;
};

namespace {

// The segments the job decoded while recording, then the rest.
class ChainedStream : public SpeechStream {
 public:
  ChainedStream(std::vector<Segment> first, std::unique_ptr<SpeechStream> rest)
      : _first(std::move(first)), _rest(std::move(rest)) {}
  double duration_s() const override { return _rest->duration_s(); }
  std::optional<Segment> next() override {
    if (_at < _first.size()) return _first[_at++];
    return _rest->next();
  }

 private:
  std::vector<Segment> _first;
  std::size_t _at = 0;
  std::unique_ptr<SpeechStream> _rest;
};

}  // namespace

LiveTranscript::LiveTranscript(std::shared_ptr<Transcriber> transcriber, std::filesystem::path audio,
                               std::string vocabulary, std::function<void(const Segment&)> on_segment,
                               double poll_seconds, std::function<bool()> model_on_disk)
    : _transcriber(std::move(transcriber)),
      _audio(std::move(audio)),
      _vocabulary(std::move(vocabulary)),
      _on_segment(std::move(on_segment)),
      _poll_seconds(poll_seconds),
      _model_on_disk(std::move(model_on_disk)),
      _job([this] { run(); }) {}

LiveTranscript::~LiveTranscript() {
  {
    std::lock_guard guard(_lock);
    _stop = true;
  }
  _wake.notify_all();
  if (_job.joinable()) _job.join();
}

bool LiveTranscript::wait(double seconds) {
  std::unique_lock guard(_lock);
  _wake.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return _stop; });
  return !_stop;
}

void LiveTranscript::start_following(int beam) {
  SpeechRequest request;
  request.beam_size = beam;
  if (!_vocabulary.empty()) request.initial_prompt = _vocabulary;
  std::unique_ptr<SpeechFollower> follower = _transcriber->_load()->follow(request);
  {
    // Under the lock, where finish() reaches the follower to hurry it.
    std::lock_guard guard(_lock);
    _follower = std::move(follower);
    if (_follower && _stop) _follower->use_every_thread();
  }
  if (!_follower) return;
  _beam = beam;
  _tail = std::make_unique<WavTail>(_audio);
  _produced.clear();
  _pushed = 0;
}

void LiveTranscript::run() {
  try {
    std::vector<float> block;
    while (wait(_poll_seconds)) {
      if (!_follower) {
        std::error_code ec;
        if (!std::filesystem::exists(_audio, ec)) continue;
        if (_model_on_disk && !_model_on_disk()) continue;
        try {
          asr::WavFileReader probe(_audio);
        } catch (const asr::AudioError&) {
          continue;  // no header yet
        }
        // With the beam a recording of this length is transcribed with; a longer one is followed again below.
        start_following(BEAM_SHORT);
        if (!_follower) return;
        _following = true;
        // Below the audio callback and the window: the recorder must never wait for this job. Only now, after
        // the load: threads the model starts are made from this one and would keep its priority for every later
        // transcription, the one after Stop included.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      }
      // A block at a time, decoding what each block completes, until the counted frames are all read.
      bool stopped = false;
      do {
        _tail->reader.read_available(block);
        if (!block.empty()) _follower->push(block);
        _pushed += static_cast<std::int64_t>(block.size());
        if (_beam != BEAM_LONG && beam_for(static_cast<double>(_pushed) / asr::SAMPLE_RATE_HZ) == BEAM_LONG) {
          // Long now, so transcribed greedily from its first second: followed again that way. The lines shown
          // so far stay; the new ones are shown from where they end.
          start_following(BEAM_LONG);
          if (!_follower) throw std::runtime_error("The model no longer follows recordings.");
          continue;
        }
        while (std::optional<Segment> segment = _follower->next()) {
          segment->ordinal = static_cast<std::int64_t>(_produced.size());
          _produced.push_back(*segment);
          ++_decoded;
          // As the saved transcript will hold it: stripped; a blank one keeps its number but is not shown.
          if (_on_segment && segment->start >= _shown_until) {
            Segment shown = *segment;
            shown.text = unicode::strip(shown.text);
            if (!shown.text.empty()) {
              _shown_until = shown.end;
              _on_segment(shown);
            }
          }
          std::lock_guard guard(_lock);
          if ((stopped = _stop)) break;
        }
        if (!stopped) _caught_up = static_cast<double>(_pushed) / asr::SAMPLE_RATE_HZ;
        std::lock_guard guard(_lock);
        stopped = stopped || _stop;
      } while (!block.empty() && !stopped);
    }
  } catch (...) {
    _failure = std::current_exception();
  }
}

std::vector<Segment> LiveTranscript::finish(double duration, const ProgressFn& progress) {
  {
    std::lock_guard guard(_lock);
    _stop = true;
    // A window the job is decoding now is finished on every thread: the notes wait for it.
    if (_follower) _follower->use_every_thread();
  }
  _wake.notify_all();
  if (_job.joinable()) _job.join();
  if (_failure) std::rethrow_exception(_failure);
  if (!_follower) throw std::runtime_error("The recording was not followed while it was made.");
  const int beam = beam_for(duration);
  if (beam != _beam) throw std::runtime_error("The recording was followed with another beam width.");

  _transcriber->_cancel.store(false);
  const std::size_t while_recording = _produced.size();
  std::vector<float> block;
  do {
    _tail->reader.read_available(block);
    _follower->push(block);
  } while (!block.empty());
  _tail->reader.finish(block);
  _follower->push(block);
  std::unique_ptr<SpeechStream> rest = _follower->finish();
  Transcriber::_log_start(_audio, duration, beam, ", " + std::to_string(while_recording) + " segments decoded while recording");
  ChainedStream stream(std::move(_produced), std::move(rest));
  const double engine_total = stream.duration_s();
  const double total = duration != 0 ? duration : (engine_total > 0 ? engine_total : 0.0);
  std::vector<Segment> segments;
  _transcriber->_walk(stream, 0, total, progress, segments);
  if (progress) progress({Progress::Phase::done, total, total, ""});
  return segments;
}

}  // namespace qvlf
