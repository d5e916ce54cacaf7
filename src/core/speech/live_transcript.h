#pragma once
// Transcribes a recording while the recorder writes it, so that at Stop only the tail is left, and shows what was
// said as it is decoded. The job reads only frames the WAV header already counts, never touches the file
// otherwise, and decodes on one thread of its own at a lower priority than the audio callback; what is left at
// Stop is decoded on every thread the model has. It decodes with the beam the recording's length takes: the wider
// one while the recording is short, and once it reaches LONG_RECORDING_SECONDS it follows it again greedily from
// its start. Whatever goes wrong in the job, finish() throws and the caller transcribes the finished file instead.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/library/store.h"
#include "core/speech/transcribe.h"

namespace qvlf {

class WavTail;

class LiveTranscript {  // Thread: construct, finish and destroy on one thread; the job runs on its own.
 public:
  // Starts following `audio` (which may not exist yet) once `model_on_disk` (when given) says the model can be
  // loaded; until then it waits, so a model that downloads while the meeting records is used as soon as it is
  // there. `on_segment` is called on the job's thread with each segment decoded while recording (a later
  // finish() may still replace it).
  LiveTranscript(std::shared_ptr<Transcriber> transcriber, std::filesystem::path audio, std::string vocabulary,
                 std::function<void(const Segment&)> on_segment = {}, double poll_seconds = 1.0,
                 std::function<bool()> model_on_disk = {});
  ~LiveTranscript();  // stops and joins the job
  LiveTranscript(const LiveTranscript&) = delete;
  LiveTranscript& operator=(const LiveTranscript&) = delete;

  const std::filesystem::path& audio() const { return _audio; }
  const std::shared_ptr<Transcriber>& transcriber() const { return _transcriber; }
  // Segments decoded while recording so far, and whether the job has started following.
  std::size_t decoded() const { return _decoded.load(); }
  bool following() const { return _following.load(); }
  // Seconds of the recording the job has read and decoded every ready window of: how far it has caught up.
  double caught_up_seconds() const { return _caught_up.load(); }

  // The recording is finished: stops the job and transcribes what it left, with the same segments and reports as
  // Transcriber::transcribe on the finished file. Throws the job's failure, or std::runtime_error when the job
  // never started following or followed with another beam than `duration` takes; the caller then transcribes
  // the file.
  std::vector<Segment> finish(double duration, const ProgressFn& progress = {});

 private:
  void run();
  void start_following(int beam);  // from the recording's start
  bool wait(double seconds);  // false once stopped

  // Fixed after construction
  const std::shared_ptr<Transcriber> _transcriber;
  const std::filesystem::path _audio;
  const std::string _vocabulary;
  const std::function<void(const Segment&)> _on_segment;
  const double _poll_seconds;
  const std::function<bool()> _model_on_disk;

  // Guarded by _lock
  std::mutex _lock;
  std::condition_variable _wake;
  bool _stop = false;

  // Written by the job (the follower under _lock, which finish() takes to hurry it), read by finish() after the join
  std::unique_ptr<SpeechFollower> _follower;
  std::unique_ptr<WavTail> _tail;
  std::vector<Segment> _produced;
  std::exception_ptr _failure;
  std::atomic<std::size_t> _decoded{0};
  std::atomic<bool> _following{false};
  std::atomic<double> _caught_up{0.0};
  int _beam = 0;               // the follower's
  std::int64_t _pushed = 0;    // samples handed to the follower
  double _shown_until = 0;     // end of the last line shown, in seconds

  std::thread _job;  // last: started when everything above exists
};

}  // namespace qvlf
