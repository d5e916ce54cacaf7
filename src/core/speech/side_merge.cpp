#include "core/speech/side_merge.h"

#include <algorithm>
#include <utility>

namespace qvlf {

SideMerge::SideMerge(std::unique_ptr<SpeechStream> you, std::unique_ptr<SpeechStream> others) {
  _lanes[0].stream = std::move(you);
  _lanes[0].side = Side::you;
  _lanes[1].stream = std::move(others);
  _lanes[1].side = Side::others;
}

double SideMerge::duration_s() const {
  return std::max(_lanes[0].stream->duration_s(), _lanes[1].stream->duration_s());
}

void SideMerge::fill(Lane& lane) {
  if (lane.ahead || lane.ended) return;
  lane.ahead = lane.stream->next();
  if (!lane.ahead) {
    lane.ended = true;
    return;
  }
  lane.ahead->side = lane.side;
}

std::optional<Segment> SideMerge::next() {
  for (Lane& lane : _lanes) fill(lane);
  Lane* first = nullptr;
  for (Lane& lane : _lanes) {
    if (!lane.ahead) continue;
    if (!first || lane.ahead->start < first->ahead->start) first = &lane;
  }
  if (!first) return std::nullopt;
  std::optional<Segment> given = std::move(first->ahead);
  first->ahead.reset();
  return given;
}

}  // namespace qvlf
