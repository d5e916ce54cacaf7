#include "core/live_transcript.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "asr/audio.h"
#include "base/log.h"
#include "base/unicode.h"

namespace qvlf {

// The recording file as the recorder has handed it over so far.
class WavTail {
 public:
  explicit WavTail(const std::filesystem::path& path) : reader(path) {}
  asr::WavFileReader reader;
};

namespace {

// The segments kept from the job, then the rest of the finished file.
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

void LiveTranscript::run() {
  try {
    std::vector<float> block;
    std::int64_t ordinal = 0;
    std::int64_t pushed = 0;
    while (wait(_poll_seconds)) {
      if (!_follower) {
        // Greedy, as a long recording is transcribed: a short one is done again after Stop.
        std::error_code ec;
        if (!std::filesystem::exists(_audio, ec)) continue;
        if (_model_on_disk && !_model_on_disk()) continue;
        try {
          asr::WavFileReader probe(_audio);
        } catch (const asr::AudioError&) {
          continue;  // no header yet
        }
        SpeechRequest request;
        request.beam_size = BEAM_LONG;
        if (!_vocabulary.empty()) request.initial_prompt = _vocabulary;
        _follower = _transcriber->_load()->follow(request);
        if (!_follower) return;
        _tail = std::make_unique<WavTail>(_audio);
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
        pushed += static_cast<std::int64_t>(block.size());
        while (std::optional<Segment> segment = _follower->next()) {
          segment->ordinal = ordinal++;
          _produced.push_back(*segment);
          ++_decoded;
          // As the saved transcript will hold it: stripped; a blank one keeps its number but is not shown.
          if (_on_segment) {
            Segment shown = *segment;
            shown.text = unicode::strip(shown.text);
            if (!shown.text.empty()) _on_segment(shown);
          }
          std::lock_guard guard(_lock);
          if ((stopped = _stop)) break;
        }
        if (!stopped) _caught_up = static_cast<double>(pushed) / asr::SAMPLE_RATE_HZ;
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
  }
  _wake.notify_all();
  if (_job.joinable()) _job.join();
  if (_failure) std::rethrow_exception(_failure);
  if (!_follower) throw std::runtime_error("The recording was not followed while it was made.");
  const int beam = beam_for(duration);
  if (beam != BEAM_LONG) throw std::runtime_error("The recording is shorter than it looked.");

  _transcriber->_cancel.store(false);
  std::vector<float> block;
  do {
    _tail->reader.read_available(block);
    _follower->push(block);
  } while (!block.empty());
  _tail->reader.finish(block);
  _follower->push(block);
  while (std::optional<Segment> segment = _follower->next()) _produced.push_back(*segment);
  SpeechFollower::Rest rest = _follower->finish(_audio);
  Transcriber::_log_start(_audio, duration, beam, ", " + std::to_string(rest.keep) + " segments decoded while recording");
  _produced.resize(std::min(_produced.size(), rest.keep));
  _kept = _produced.size();
  ChainedStream stream(std::move(_produced), std::move(rest.rest));
  const double engine_total = stream.duration_s();
  const double total = duration != 0 ? duration : (engine_total > 0 ? engine_total : 0.0);
  std::vector<Segment> segments;
  _transcriber->_walk(stream, 0, total, progress, segments);
  if (progress) progress({Progress::Phase::done, total, total, ""});
  return segments;
}

}  // namespace qvlf
