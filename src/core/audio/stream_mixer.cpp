#include "core/audio/stream_mixer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qvlf {

StreamMixer::StreamMixer(int sides, int sample_rate, Output output)
    : _output(output),
      _sides(static_cast<std::size_t>(sides)),
      _stall_frames(static_cast<std::size_t>(STALL_SECONDS * sample_rate)),
      _drift_frames(static_cast<std::size_t>(DRIFT_SECONDS * sample_rate)),
      _window_frames(static_cast<std::size_t>(sample_rate)) {
  if (sides < 1 || sides > 2) throw std::invalid_argument("a mixer takes one or two streams");
  for (Side& side : _sides) side.ring.assign(static_cast<std::size_t>(BUFFER_SECONDS * sample_rate), 0.0f);
}

void StreamMixer::Side::drop(std::size_t n) {
  n = std::min(n, size);
  head = (head + n) % ring.size();
  size -= n;
  consumed += static_cast<std::int64_t>(n);
}

void StreamMixer::push(int side_no, std::span<const float> samples) {
  Side& side = _sides[static_cast<std::size_t>(side_no)];
  const std::size_t capacity = side.ring.size();
  if (samples.size() > capacity) samples = samples.last(capacity);
  // A full buffer means the reader fell far behind: the oldest audio goes, the newest is kept.
  if (side.size + samples.size() > capacity) side.drop(side.size + samples.size() - capacity);
  std::size_t tail = (side.head + side.size) % capacity;
  for (float sample : samples) {
    side.ring[tail] = std::isfinite(sample) ? sample : 0.0f;
    tail = tail + 1 == capacity ? 0 : tail + 1;
  }
  side.size += samples.size();
}

void StreamMixer::_put(std::span<float> out, std::size_t i, float first, float second) const {
  if (_output == Output::apart) {
    out[2 * i] = first;
    out[2 * i + 1] = second;
  } else {
    out[i] = std::clamp(first + second, -1.0f, 1.0f);
  }
}

std::size_t StreamMixer::pull(std::span<float> out) {
  const auto room = out.size() / static_cast<std::size_t>(channels());
  if (room == 0) return 0;
  if (_sides.size() == 1) {
    Side& side = _sides[0];
    const std::size_t n = std::min(out.size(), side.size);
    for (std::size_t i = 0; i < n; ++i) out[i] = side.at(i);
    side.drop(n);
    return n;
  }
  Side& a = _sides[0];
  Side& b = _sides[1];
  // Drift corrections, one sample a call, before the common part is measured.
  for (Side* side : {&a, &b}) {
    if (side->pending_drops > 0 && side->size > 0) {
      side->drop(1);
      --side->pending_drops;
    }
  }
  std::size_t n = std::min({room, a.size, b.size});
  for (std::size_t i = 0; i < n; ++i) _put(out, i, a.at(i), b.at(i));
  a.drop(n);
  b.drop(n);
  // A side this far behind has stalled: the other goes out alone, up to what it holds.
  const bool a_leads = a.size >= b.size;
  Side& lead = a_leads ? a : b;
  Side& lag = a_leads ? b : a;
  if (n < room && lead.size - lag.size > _stall_frames) {
    const std::size_t alone = std::min(room - n, lead.size - lag.size);
    for (std::size_t i = 0; i < alone; ++i)
      _put(out, n + i, a_leads ? lead.at(i) : 0.0f, a_leads ? 0.0f : lead.at(i));
    lead.drop(alone);
    _silence_filled += static_cast<std::int64_t>(alone);
    n += alone;
  }
  _watch_drift(n);
  return n;
}

std::size_t StreamMixer::drain(std::span<float> out) {
  std::size_t n = pull(out);
  if (n > 0 || _sides.size() == 1) return n;
  // pull has taken every frame both sides hold; what is left is on one side only.
  const bool first_leads = _sides[0].size >= _sides[1].size;
  Side& lead = first_leads ? _sides[0] : _sides[1];
  n = std::min(out.size() / static_cast<std::size_t>(channels()), lead.size);
  for (std::size_t i = 0; i < n; ++i)
    _put(out, i, first_leads ? lead.at(i) : 0.0f, first_leads ? 0.0f : lead.at(i));
  lead.drop(n);
  _silence_filled += static_cast<std::int64_t>(n);
  return n;
}

void StreamMixer::_watch_drift(std::size_t frames_out) {
  const auto lead0 = static_cast<std::int64_t>(_sides[0].size) - static_cast<std::int64_t>(_sides[1].size);
  _min_lead[0] = std::min(_min_lead[0], lead0);
  _min_lead[1] = std::min(_min_lead[1], -lead0);
  _window_out += frames_out;
  if (_window_out < _window_frames) return;
  // A side ahead of the other for a whole window runs on a faster clock (bursts of delivery never last a whole
  // window): it gives up samples until the lead is back under the limit.
  for (int s = 0; s < 2; ++s) {
    const std::int64_t excess = _min_lead[s] - static_cast<std::int64_t>(_drift_frames);
    if (excess > 0) _sides[static_cast<std::size_t>(s)].pending_drops =
        static_cast<int>(std::min<std::int64_t>(excess, MAX_CORRECTION_PER_SECOND));
  }
  _window_out = 0;
  _min_lead[0] = _min_lead[1] = INT64_MAX;
}

}  // namespace qvlf
