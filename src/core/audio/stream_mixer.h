#pragma once
// Keeps capture streams that arrive in blocks of their own in step, mixed into one mono signal or kept apart as the
// channels of one: the microphone and the computer's sound of a call, each delivered by the sound server on its
// own schedule.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qvlf {

// Both streams run at the same nominal rate. What arrives is buffered per side; a frame goes out once every side
// has it (the jitter buffer), summed and clamped to full scale, or with Output::apart as one channel per side. A
// side more than STALL_SECONDS behind the other is taken as stalled: the other side's audio goes out with silence
// in its place, so it keeps its timing. Sides whose clocks differ slightly are kept within DRIFT_SECONDS of each
// other by dropping single samples of the side that stays ahead, at most MAX_CORRECTION_PER_SECOND of them a
// second.
// Thread: one thread at a time; no allocation after construction.
class StreamMixer {
 public:
  static constexpr double STALL_SECONDS = 0.25;
  static constexpr double DRIFT_SECONDS = 0.02;
  static constexpr double BUFFER_SECONDS = 2.0;   // per side; the oldest audio beyond it is dropped
  static constexpr int MAX_CORRECTION_PER_SECOND = 16;

  enum class Output { mixed, apart };

  StreamMixer(int sides, int sample_rate, Output output = Output::mixed);

  // Appends a block to one side.
  void push(int side, std::span<const float> samples);
  // Writes what can go out now into `out`, channels() samples a frame (interleaved); returns the frames written
  // (0 when nothing is ready). Call until 0.
  std::size_t pull(std::span<float> out);
  // Once the streams have ended (Stop, or a source gone): everything still buffered, the side that delivered less
  // filled with silence at its end, so no side's last audio is lost. Returns the frames written; call until 0.
  std::size_t drain(std::span<float> out);

  int sides() const { return static_cast<int>(_sides.size()); }
  int channels() const { return _output == Output::apart ? sides() : 1; }
  std::size_t buffered(int side) const { return _sides[static_cast<std::size_t>(side)].size; }
  // Frames taken from a side so far: mixed, or dropped to keep it in step.
  std::int64_t consumed(int side) const { return _sides[static_cast<std::size_t>(side)].consumed; }
  std::int64_t silence_filled() const { return _silence_filled; }  // frames a stalled side was silent for

 private:
  struct Side {
    std::vector<float> ring;
    std::size_t head = 0;  // oldest frame
    std::size_t size = 0;
    std::int64_t consumed = 0;
    int pending_drops = 0;  // drift corrections still to make, one per pull
    float at(std::size_t i) const { return ring[(head + i) % ring.size()]; }
    void drop(std::size_t n);
  };

  void _watch_drift(std::size_t frames_out);
  // Frame `i` of `out` from one sample of each side.
  void _put(std::span<float> out, std::size_t i, float first, float second) const;

  const Output _output;
  std::vector<Side> _sides;
  const std::size_t _stall_frames;
  const std::size_t _drift_frames;
  const std::size_t _window_frames;  // drift is judged over this much output
  std::int64_t _silence_filled = 0;
  // Over the current window: the smallest lead of side 0 over side 1 and of side 1 over side 0.
  std::size_t _window_out = 0;
  std::int64_t _min_lead[2] = {INT64_MAX, INT64_MAX};
};

}  // namespace qvlf
