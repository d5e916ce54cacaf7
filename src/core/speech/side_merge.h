#pragma once
// The two sides of a call, each transcribed on its own, as one transcript: their segments in time order, each
// labelled with its side. Speech that overlaps keeps both lines; a microphone line that only repeats what the
// other side said at that moment is the speakers' echo and is left out (see echo_lines.h).
#include <deque>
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
  // The earlier of the two sides' next segments (the microphone's first at the same start). Each side decodes only
  // as far as the merge needs: the microphone one segment ahead of what was given, the other side until a segment
  // starts out of the echo's reach of the microphone's next one.
  std::optional<Segment> next() override;

 private:
  // Reads the other side's next segment into _others_ahead; false once it has ended.
  bool read_others();
  bool is_echo(const Segment& mine);

  std::unique_ptr<SpeechStream> _you, _others;
  std::optional<Segment> _you_ahead;
  bool _you_ended = false, _others_ended = false;
  std::deque<Segment> _others_ahead;  // read, not yet given, in time order
  std::deque<Segment> _others_given;  // given, still within the echo's reach of the microphone's next line
};

}  // namespace qvlf
