#pragma once
// Transcribes a recording while the recorder writes it, so that at Stop only the tail is left, and shows what was
// said as it is decoded. The job reads only frames the WAV header already counts, never touches the file
// otherwise, and runs on one thread of its own at a lower priority than the audio callback. It decodes greedily,
// the beam a long recording (LONG_RECORDING_SECONDS or more) is transcribed with: for a long recording its lines
// are the transcript, and at Stop only the tail is left; a shorter one is transcribed again after Stop with the
// wider beam, as before, and its lines were a preview. Whatever goes wrong in the job, finish() throws and the
// caller transcribes the finished file instead.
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

#include "core/store.h"
#include "core/transcribe.h"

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
  // After finish(): how many segments decoded while recording stood; the rest were decoded again (diagnostics).
  std::size_t kept() const { return _kept; }

  // The recording is finished: stops the job and transcribes what it left, with the same segments and reports as
  // Transcriber::transcribe on the finished file. Throws the job's failure, or std::runtime_error when the job
  // never started following (a short recording); the caller then transcribes the file.
  // A recording shorter than LONG_RECORDING_SECONDS always throws: its transcript takes the wider beam.
  std::vector<Segment> finish(double duration, const ProgressFn& progress = {});

 private:
  void run();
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

  // Written by the job, read by finish() after the join
  std::unique_ptr<SpeechFollower> _follower;
  std::unique_ptr<WavTail> _tail;
  std::vector<Segment> _produced;
  std::exception_ptr _failure;
  std::atomic<std::size_t> _decoded{0};
  std::atomic<bool> _following{false};
  std::atomic<double> _caught_up{0.0};
  std::size_t _kept = 0;  // written by finish()

  std::thread _job;  // last: started when everything above exists
};

}  // namespace qvlf
