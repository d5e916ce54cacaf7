/*
 * Pulls segments from two streams on demand and hands back whichever waiting one starts earlier.
 * The other side's segments pass through two queues: read_others() fills _others_ahead, next()
 * moves its front to _others_given, and is_echo() compares a microphone line with both. Each
 * stream must deliver its segments in start order, since only the heads are compared.
 */
#include "core/speech/side_merge.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/speech/echo_lines.h"

namespace qvlf {

SideMerge::SideMerge(std::unique_ptr<SpeechStream> you, std::unique_ptr<SpeechStream> others)
    : _you(std::move(you)), _others(std::move(others)) {}

double SideMerge::duration_s() const { return std::max(_you->duration_s(), _others->duration_s()); }

bool SideMerge::read_others() {
  if (_others_ended) return false;
  std::optional<Segment> segment = _others->next();
  if (!segment) {
    _others_ended = true;
    return false;
  }
  segment->side = Side::others;
  _others_ahead.push_back(std::move(*segment));
  return true;
}

bool SideMerge::is_echo(const Segment& mine) {
  // Everything the other side said up to the echo's reach past this line's end.
  while (_others_ahead.empty() || _others_ahead.back().start <= mine.end + ECHO_REACH_S)
    if (!read_others()) break;
  while (!_others_given.empty() && _others_given.front().end + ECHO_REACH_S < mine.start) _others_given.pop_front();
  // Lines already given count too: the speech being echoed usually starts before its echo, so
  // next() has often handed it out by now.
  std::vector<Segment> theirs(_others_given.begin(), _others_given.end());
  theirs.insert(theirs.end(), _others_ahead.begin(), _others_ahead.end());
  return repeats_other_side(mine, theirs);
}

std::optional<Segment> SideMerge::next() {
  for (;;) {
    if (!_you_ahead && !_you_ended) {
      _you_ahead = _you->next();
      if (_you_ahead) {
        _you_ahead->side = Side::you;
      } else {
        _you_ended = true;
      }
    }
    if (_others_ahead.empty()) read_others();
    // With yours at 4 s and theirs at 3 s and 6 s, the order is 3, 4, 6.
    const bool yours_first =
        _you_ahead && (_others_ahead.empty() || _you_ahead->start <= _others_ahead.front().start);
    if (yours_first) {
      if (is_echo(*_you_ahead)) {
        log("[Transcribe] a microphone line at " + _you_ahead->timestamp() +
            " repeats the other side: the speakers' echo, left out");
        _you_ahead.reset();
        continue;
      }
      // Moving out alone would leave the optional engaged, and the next call would take the
      // emptied segment for a waiting line.
      return std::exchange(_you_ahead, std::nullopt);
    }
    // Nothing waits on either side here, so both streams have ended.
    if (_others_ahead.empty()) return std::nullopt;
    Segment given = std::move(_others_ahead.front());
    _others_ahead.pop_front();
    // The microphone's lines from here on start after this one: those that ended out of their reach go.
    while (!_others_given.empty() && _others_given.front().end + ECHO_REACH_S < given.start) _others_given.pop_front();
    _others_given.push_back(given);
    return given;
  }
}

}  // namespace qvlf
