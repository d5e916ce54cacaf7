#pragma once
// Transcribing a recording while it is being made. Samples are pushed as the recorder writes them; voice activity
// runs over the stream and each 30-s window is decoded once its speech is settled. A window's features depend on
// nothing after it (see RunningLoudest), so every segment decoded while recording stands, and the result is always
// the finished file's transcription.
#include <memory>
#include <optional>
#include <span>

#include "asr/transcription.h"
#include "asr/vad.h"

namespace qvlf::asr {

class LiveFeatures;

class LiveTranscription {  // Thread: confined to its caller.
 public:
  LiveTranscription(std::shared_ptr<const WhisperModel> model, std::shared_ptr<const SileroVad> vad,
                    const VadOptions& vad_options, TranscribeOptions options = {});
  ~LiveTranscription();
  LiveTranscription(const LiveTranscription&) = delete;
  LiveTranscription& operator=(const LiveTranscription&) = delete;

  // The recording's next 16 kHz mono samples, in order. Cheap: voice activity and features, no decoding.
  void push(std::span<const float> pcm);
  // Decodes the windows whose speech is settled and returns their segments one at a time; nullopt when no
  // window is ready now.
  std::optional<TranscribedSegment> next();

  // The recording has ended and every sample was pushed: the same transcription, to be read on with next() for
  // the segments after those already returned (on the threads options.threads allows as each product starts).
  // The object is spent afterwards.
  std::unique_ptr<Transcription> finish();

  int windows_decoded() const;  // windows made so far (diagnostics)

 private:
  LiveFeatures* _features;  // owned by _transcription
  std::unique_ptr<Transcription> _transcription;
};

}  // namespace qvlf::asr
