#pragma once
// A laptop's microphone hears its own speakers: what the other side of a call says comes back on the microphone's
// side, late and faint. The canceller takes most of it off, but the speech model hears speech far quieter than a
// person notices, and a busy machine's audio path can shift the echo faster than the canceller follows, so what is
// left can come out as a "You" line repeating the other side's words. No one repeats the other side word for word
// while it speaks: such a line is the echo, and the transcript leaves it out.
#include <span>

#include "core/meeting.h"

namespace qvlf {

// How far apart in time a line and its echo may start or end: the echo path's delay (up to half a second, more
// over Bluetooth) and the slack of the model's timestamps.
inline constexpr double ECHO_REACH_S = 1.0;

// Whether `mine`, a line of the microphone's side, is the echo of the other side's lines `theirs` (in time order):
// it overlaps their time (within ECHO_REACH_S) and at least 60 % of its words are theirs, in their order, matched
// without case or punctuation. Lines of theirs out of reach count for nothing; a line without words is no echo.
// The price: a reply that repeats most of the other side's words within a second of them is taken for the echo.
bool repeats_other_side(const Segment& mine, std::span<const Segment> theirs);

}  // namespace qvlf
