#pragma once
// Transcribing a recording while it is being made. Samples are pushed as the recorder writes them; voice activity
// runs over the stream and each 30-s window is decoded once its speech is settled. The features' clamp depends on
// the loudest moment of the whole speech, which only the end tells, so windows are decoded against the loudest
// frame heard so far and checked at the end: those whose features the final clamp leaves unchanged are kept, and
// the transcription of the finished file goes on from the first one it changes. The result is always the finished
// file's transcription.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "asr/audio.h"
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
  // window is ready now. A segment may later be withdrawn by finish().
  std::optional<TranscribedSegment> next();

  // The recording has ended; `open` reads it again from its start. Segments already returned with an id below
  // keep_before_id stand; `rest` gives the ones after them. Call next() until nullopt first.
  struct Rest {
    int keep_before_id = 1;
    std::unique_ptr<Transcription> rest;
  };
  Rest finish(std::function<std::unique_ptr<SampleReader>()> open);

  // Windows decoded so far, and how many of them finish() found changed by the final clamp (diagnostics).
  int windows_decoded() const;
  int windows_redone() const { return _redone; }

 private:
  std::shared_ptr<const WhisperModel> _model;
  TranscribeOptions _options;
  LiveFeatures* _features;  // owned by _transcription
  std::unique_ptr<Transcription> _transcription;
  int _redone = 0;
};

}  // namespace qvlf::asr
