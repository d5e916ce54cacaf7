#include "core/speech/recording_transcript.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "asr/audio.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/speech/echo_lines.h"
#include "core/speech/side_merge.h"

namespace qvlf {

// The recording file as the recorder has handed it over so far.
class WavTail {
 public:
  WavTail(const std::filesystem::path& path, std::optional<int> channel)
      : reader(path, std::size_t{1} << 16, channel) {}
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

RecordingTranscript::RecordingTranscript(std::shared_ptr<Transcriber> transcriber, std::filesystem::path audio,
                                         std::string vocabulary, std::function<void(const Segment&)> on_line,
                                         double poll_seconds, std::function<bool()> model_on_disk)
    : _transcriber(std::move(transcriber)),
      _audio(std::move(audio)),
      _vocabulary(std::move(vocabulary)),
      _on_line(std::move(on_line)),
      _poll_seconds(poll_seconds),
      _model_on_disk(std::move(model_on_disk)),
      _job([this] { run(); }) {}

RecordingTranscript::~RecordingTranscript() {
  {
    std::lock_guard guard(_lock);
    _stop = true;
  }
  _wake.notify_all();
  if (_job.joinable()) _job.join();
}

bool RecordingTranscript::wait(double seconds) {
  std::unique_lock guard(_lock);
  _wake.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return _stop; });
  return !_stop;
}

void RecordingTranscript::start_following(int beam) {
  SpeechRequest request;
  request.beam_size = beam;
  if (!_vocabulary.empty()) request.initial_prompt = _vocabulary;
  const std::shared_ptr<SpeechModel> model = _transcriber->load();
  std::vector<Lane> lanes;
  const bool sides = has_call_sides(_audio);
  for (int channel = 0; channel < (sides ? 2 : 1); ++channel) {
    Lane lane;
    if (sides) {
      lane.side = channel == 0 ? Side::you : Side::others;
      request.channel = channel;
    }
    lane.follower = model->follow(request);
    if (!lane.follower) break;
    lane.tail = std::make_unique<WavTail>(_audio, request.channel);
    lanes.push_back(std::move(lane));
  }
  if (lanes.size() != (sides ? 2u : 1u)) lanes.clear();
  {
    // Under the lock, where end() reaches the followers to hurry them.
    std::lock_guard guard(_lock);
    _lanes = std::move(lanes);
    if (_stop)
      for (Lane& lane : _lanes) lane.follower->use_every_thread();
  }
  _beam = beam;
}

bool RecordingTranscript::feed(Lane& lane, std::vector<float>& block) {
  lane.tail->reader.read_available(block);
  if (!block.empty()) lane.follower->push(block);
  lane.pushed += static_cast<std::int64_t>(block.size());
  while (std::optional<Segment> segment = lane.follower->next()) {
    segment->ordinal = static_cast<std::int64_t>(lane.produced.size());
    segment->side = lane.side;
    lane.produced.push_back(*segment);
    ++_decoded;
    std::lock_guard guard(_lock);
    if (_stop) return false;
  }
  return true;
}

void RecordingTranscript::show_new() {
  const Lane* others = nullptr;
  for (const Lane& lane : _lanes)
    if (lane.side == Side::others) others = &lane;
  // This round's lines of both sides, in time order; each side's lines are already in order.
  std::vector<std::pair<Lane*, Segment>> round;
  for (Lane& lane : _lanes)
    for (; lane.judged < lane.produced.size(); ++lane.judged) round.emplace_back(&lane, lane.produced[lane.judged]);
  std::stable_sort(round.begin(), round.end(),
                   [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
  for (auto& [lane, shown] : round) {
    // As the saved transcript will hold it: stripped; a blank one keeps its number but is not shown.
    shown.text = unicode::strip(shown.text);
    if (shown.start < lane->shown_until || shown.text.empty()) continue;
    // Judged against every line of the other side decoded so far, this round's included.
    if (lane->side == Side::you && others && repeats_other_side(shown, others->produced)) continue;
    lane->shown_until = shown.end;
    {
      std::lock_guard guard(_lock);
      _shown.push_back(shown);
    }
    if (_on_line) _on_line(shown);
  }
}

void RecordingTranscript::run() {
  try {
    std::vector<float> block;
    while (wait(_poll_seconds)) {
      if (_lanes.empty()) {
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
        if (_lanes.empty()) return;
        _following = true;
        // Below the audio callback and the window: the recorder must never wait for this job. Only now, after
        // the load: threads the model starts are made from this one and would keep its priority for every later
        // transcription, the one after Stop included.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
      }
      // A block at a time from each side, decoding what each block completes, until the counted frames are all
      // read.
      bool more = true, stopped = false;
      while (more && !stopped) {
        more = false;
        for (Lane& lane : _lanes) {
          stopped = !feed(lane, block);
          more = more || !block.empty();
          if (stopped) break;
        }
        show_new();
        const std::int64_t pushed = _lanes.front().pushed;
        const bool long_now = beam_for(static_cast<double>(pushed) / asr::SAMPLE_RATE_HZ) == BEAM_LONG;
        if (!stopped && _beam != BEAM_LONG && long_now) {
          // Long now, so transcribed greedily from its first second: followed again that way. The lines shown
          // so far stay; the new ones are shown from where they end.
          std::vector<double> shown_until;
          for (const Lane& lane : _lanes) shown_until.push_back(lane.shown_until);
          start_following(BEAM_LONG);
          if (_lanes.size() != shown_until.size()) throw std::runtime_error("The model no longer follows recordings.");
          for (std::size_t i = 0; i < _lanes.size(); ++i) _lanes[i].shown_until = shown_until[i];
          more = true;
          continue;
        }
        if (!stopped) {
          std::int64_t behind = pushed;
          for (const Lane& lane : _lanes) behind = std::min(behind, lane.pushed);
          _caught_up = static_cast<double>(behind) / asr::SAMPLE_RATE_HZ;
        }
        std::lock_guard guard(_lock);
        stopped = stopped || _stop;
      }
    }
  } catch (...) {
    _failure = std::current_exception();
  }
}

std::vector<Segment> RecordingTranscript::lines() const {
  std::lock_guard guard(_lock);
  return _shown;
}

std::unique_ptr<SpeechStream> RecordingTranscript::end(int beam) {
  {
    std::lock_guard guard(_lock);
    _stop = true;
    // A window the job is decoding now is finished on every thread: the notes wait for it.
    for (Lane& lane : _lanes) lane.follower->use_every_thread();
  }
  _wake.notify_all();
  if (_job.joinable()) _job.join();
  std::string problem;
  if (_failure) {
    try {
      std::rethrow_exception(_failure);
    } catch (const std::exception& e) {
      problem = e.what();
    } catch (...) {
      problem = "unknown error";
    }
  } else if (_lanes.empty()) {
    problem = "the recording was not followed while it was made";
  } else if (beam != _beam) {
    problem = "the recording was followed with another beam width";
  }
  if (!problem.empty()) {
    log("[Transcribe] " + _audio.filename().string() + " live job: " + problem);
    return nullptr;
  }
  std::vector<std::unique_ptr<SpeechStream>> chains;
  std::vector<float> block;
  for (Lane& lane : _lanes) {
    _while_recording += lane.produced.size();
    do {
      lane.tail->reader.read_available(block);
      lane.follower->push(block);
    } while (!block.empty());
    lane.tail->reader.finish(block);
    lane.follower->push(block);
    chains.push_back(std::make_unique<ChainedStream>(std::move(lane.produced), lane.follower->finish()));
  }
  if (chains.size() == 1) return std::move(chains.front());
  return std::make_unique<SideMerge>(std::move(chains[0]), std::move(chains[1]));
}

}  // namespace qvlf
