#pragma once
// Transcribes a recording while the recorder writes it, so that at Stop only the tail is left, and shows what was
// said as it is decoded. The job reads only frames the WAV header already counts, never touches the file
// otherwise, and decodes on one thread of its own at a lower priority than the audio callback; what is left at
// Stop is decoded on every thread the model has. It decodes with the beam the recording's length takes: the wider
// one while the recording is short, and once it reaches LONG_RECORDING_SECONDS it follows it again greedily from
// its start. A recording of a call's two sides is followed side by side, each side's lines labelled with it.
// Transcriber::follow starts one and Transcriber::finish ends it; whatever goes wrong in the job, the finished
// file is transcribed instead.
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

#include "core/meeting.h"
#include "core/speech/transcribe.h"

namespace qvlf {

class WavTail;

class RecordingTranscript {  // Thread: construct, end and destroy on one thread; the job runs on its own.
 public:
  // Starts following `audio` (which may not exist yet) once `model_on_disk` (when given) says the model can be
  // loaded; until then it waits, so a model that downloads while the meeting records is used as soon as it is
  // there. `on_line` is called on the job's thread with each line shown while recording (a later finish may still
  // replace it), as lines() will then hold it.
  RecordingTranscript(std::shared_ptr<Transcriber> transcriber, std::filesystem::path audio, std::string vocabulary,
                      std::function<void(const Segment&)> on_line = {}, double poll_seconds = 1.0,
                      std::function<bool()> model_on_disk = {});
  ~RecordingTranscript();  // stops and joins the job
  RecordingTranscript(const RecordingTranscript&) = delete;
  RecordingTranscript& operator=(const RecordingTranscript&) = delete;

  const std::filesystem::path& audio() const { return _audio; }
  const std::shared_ptr<Transcriber>& transcriber() const { return _transcriber; }
  // Segments decoded while recording so far, and whether the job has started following.
  std::size_t decoded() const { return _decoded.load(); }
  bool following() const { return _following.load(); }
  // Seconds of the recording the job has read and decoded every ready window of: how far it has caught up.
  double caught_up_seconds() const { return _caught_up.load(); }
  // The lines shown while recording so far, stripped, blank ones left out. Any thread.
  std::vector<Segment> lines() const;

  // The recording is finished: stops the job and gives the whole transcript as a stream, the segments decoded
  // while recording first, then the rest as the follower decodes it (for two sides, both merged by time). Null,
  // with the reason in the debug log, when
  // the job failed, never started following, or followed with another beam than `beam`: the finished file is
  // then transcribed as usual. The object is spent afterwards.
  std::unique_ptr<SpeechStream> end(int beam);
  std::size_t decoded_while_recording() const { return _while_recording; }

 private:
  void run();
  void start_following(int beam);  // from the recording's start
  bool wait(double seconds);  // false once stopped

  // Fixed after construction
  const std::shared_ptr<Transcriber> _transcriber;
  const std::filesystem::path _audio;
  const std::string _vocabulary;
  const std::function<void(const Segment&)> _on_line;
  const double _poll_seconds;
  const std::function<bool()> _model_on_disk;

  // Guarded by _lock
  mutable std::mutex _lock;
  std::condition_variable _wake;
  bool _stop = false;
  std::vector<Segment> _shown;  // the lines shown so far

  // One side of the recording (or the whole of a one-sided one) and what follows it.
  struct Lane {
    std::optional<Side> side;  // absent for a recording without sides
    std::unique_ptr<SpeechFollower> follower;
    std::unique_ptr<WavTail> tail;
    std::vector<Segment> produced;
    std::int64_t pushed = 0;   // samples handed to the follower
    double shown_until = 0;    // end of the last line shown, in seconds
    std::size_t judged = 0;    // lines of `produced` already shown or passed over
  };
  // Feeds `lane` what its tail holds now, a block, and decodes what that completes; false once stopped.
  bool feed(Lane& lane, std::vector<float>& block);
  // Shows the lines the last round of feeding decoded, in time order, once every side has been fed: a microphone
  // line that is only the speakers' echo of the other side's (see echo_lines.h) is passed over.
  void show_new();

  // Written by the job (the followers under _lock, which end() takes to hurry them), read by end() after the join
  std::vector<Lane> _lanes;
  std::exception_ptr _failure;
  std::atomic<std::size_t> _decoded{0};
  std::atomic<bool> _following{false};
  std::atomic<double> _caught_up{0.0};
  int _beam = 0;               // the followers'
  std::size_t _while_recording = 0;  // segments decoded before end()

  std::thread _job;  // last: started when everything above exists
};

}  // namespace qvlf
