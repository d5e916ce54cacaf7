#include "core/audio/echo_delay.h"

#include <cmath>

namespace qvlf {
namespace {

// A look counts only when the far side's loudness varies (someone spoke) and the best lag matches this well.
constexpr double MIN_CORRELATION = 0.5;
// Two looks agree when they are this many steps apart or closer.
constexpr std::size_t AGREEMENT_STEPS = 2;
// A delay found is kept until a new one lies more than this many steps from it (20 ms).
constexpr std::size_t MOVE_STEPS = 5;

}  // namespace

EchoDelayFinder::EchoDelayFinder(int sample_rate)
    : _step_frames(static_cast<std::size_t>(sample_rate / 250)),
      _max_lag(static_cast<std::size_t>(MAX_DELAY_SECONDS * 250)),
      _window(static_cast<std::size_t>(WINDOW_SECONDS * 250)),
      _look_every(250),
      _near(_window + _max_lag, 0.0f),
      _far(_window + _max_lag, 0.0f),
      _near_line(_window + _max_lag, 0.0f),
      _far_line(_window + _max_lag, 0.0f) {}

void EchoDelayFinder::push(std::span<const float> near, std::span<const float> far) {
  for (std::size_t i = 0; i < near.size() && i < far.size(); ++i) {
    _near_sum += static_cast<double>(near[i]) * near[i];
    _far_sum += static_cast<double>(far[i]) * far[i];
    if (++_in_step < _step_frames) continue;
    _near[_end] = static_cast<float>(std::sqrt(_near_sum / static_cast<double>(_step_frames)));
    _far[_end] = static_cast<float>(std::sqrt(_far_sum / static_cast<double>(_step_frames)));
    _end = (_end + 1) % _near.size();
    _filled = std::min(_filled + 1, _near.size());
    _near_sum = _far_sum = 0;
    _in_step = 0;
    if (++_since_look >= _look_every) {
      _since_look = 0;
      _look();
    }
  }
}

void EchoDelayFinder::_look() {
  const std::size_t size = _near.size();
  const std::size_t window = std::min(_window, _filled > _max_lag ? _filled - _max_lag : 0);
  if (window < _look_every) return;
  // Oldest first: near[i] pairs with far[i + _max_lag - lag] at each lag.
  const std::size_t span = window + _max_lag;
  const std::size_t first = (_end + size - span) % size;
  for (std::size_t i = 0; i < span; ++i) {
    _near_line[i] = _near[(first + i) % size];
    _far_line[i] = _far[(first + i) % size];
  }
  const float* near = _near_line.data() + _max_lag;
  double near_mean = 0;
  for (std::size_t i = 0; i < window; ++i) near_mean += near[i];
  near_mean /= static_cast<double>(window);
  double near_var = 0;
  for (std::size_t i = 0; i < window; ++i) {
    _near_line[_max_lag + i] = static_cast<float>(near[i] - near_mean);
    near_var += static_cast<double>(near[i]) * near[i];
  }
  if (near_var <= 0) return;
  std::size_t best = 0;
  double best_score = -1;
  for (std::size_t lag = 0; lag <= _max_lag; ++lag) {
    const float* far = _far_line.data() + _max_lag - lag;
    float cross = 0, far_sum = 0, far_sq = 0;
    for (std::size_t i = 0; i < window; ++i) {
      cross += near[i] * far[i];
      far_sum += far[i];
      far_sq += far[i] * far[i];
    }
    const double far_var = far_sq - static_cast<double>(far_sum) * far_sum / static_cast<double>(window);
    // A far side that hardly varies (silence, a steady hum) says nothing about the delay.
    if (far_var <= 1e-9 * static_cast<double>(window)) continue;
    const double score = cross / std::sqrt(near_var * far_var);
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  if (best_score < MIN_CORRELATION) return;
  const auto apart = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };
  // Every move makes the canceller adapt anew, and it covers a few steps either way itself: only a delay that has
  // really changed is taken.
  if (_candidate && apart(best, *_candidate) <= AGREEMENT_STEPS &&
      (!_delay || apart(best * _step_frames, *_delay) > MOVE_STEPS * _step_frames))
    _delay = best * _step_frames;
  _candidate = best;
}

}  // namespace qvlf
