#pragma once
// The two sides of a call, each transcribed on its own, as one transcript: their segments in time order, each
// labelled with its side. Speech that overlaps keeps both lines.
#include <array>
#include <memory>
#include <optional>

#include "core/meeting.h"
#include "core/speech/transcribe.h"

namespace qvlf {

// Thread: confined to its caller.
class SideMerge : public SpeechStream {
 public:
  // `you`: the microphone's transcription; `others`: the computer's sound's.
  SideMerge(std::unique_ptr<SpeechStream> you, std::unique_ptr<SpeechStream> others);

  double duration_s() const override;  // the longer side's
  // The earlier of the two sides' next segments (the microphone's first at the same start); each side decodes only
  // as far as the merge needs, one segment ahead of what it has given.
  std::optional<Segment> next() override;

 private:
  struct Lane {
    std::unique_ptr<SpeechStream> stream;
    Side side = Side::you;
    std::optional<Segment> ahead;  // its next segment, read but not yet given
    bool ended = false;
  };
  void fill(Lane& lane);

  std::array<Lane, 2> _lanes;
};

}  // namespace qvlf
