#pragma once
// Finds how late the computer's sound reaches the microphone (the echo path's delay: the sound server's latency
// to the speakers plus the room), from the two signals alone.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace qvlf {

// Compares the loudness of the two sides in 4 ms steps: once a second, over the last WINDOW_SECONDS while the far
// side was sounding, the lag at which the microphone's loudness follows the far side's best is the delay. A lag
// is taken once two looks in a row agree on it, so a moment of both sides talking does not move it, and only when
// it lies more than 20 ms from the one taken before, since each move makes the canceller adapt anew.
// Thread: one thread at a time. Allocates only in the constructor.
class EchoDelayFinder {
 public:
  static constexpr double MAX_DELAY_SECONDS = 0.7;
  static constexpr double WINDOW_SECONDS = 4.0;

  explicit EchoDelayFinder(int sample_rate);

  // The next samples of both sides, captured at the same moments (any length, the same for both).
  void push(std::span<const float> near, std::span<const float> far);
  // The delay in frames, once found.
  std::optional<std::size_t> delay_frames() const { return _delay; }

 private:
  void _look();

  std::size_t _step_frames;  // frames per loudness step
  std::size_t _max_lag;      // in steps
  std::size_t _window;       // in steps
  std::size_t _look_every;   // in steps
  // Loudness per step, newest last, in rings of _window + _max_lag.
  std::vector<float> _near, _far;
  std::size_t _filled = 0;  // steps held, up to the ring's size
  std::size_t _end = 0;     // where the next step goes
  double _near_sum = 0, _far_sum = 0;
  std::size_t _in_step = 0;
  std::size_t _since_look = 0;
  std::vector<float> _near_line, _far_line;  // the rings laid out oldest first for a look
  std::optional<std::size_t> _candidate;
  std::optional<std::size_t> _delay;
};

}  // namespace qvlf
