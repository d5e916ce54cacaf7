#pragma once
// Cleans the microphone side of a call of the computer's sound it picked up from the speakers (the echo), with
// what the speakers played as the reference. WebRTC's audio processing, as the sound server's echo-cancel module
// uses it, behind a finder of the echo path's delay.
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/audio/echo_delay.h"

namespace webrtc {
class AudioProcessing;
}

namespace qvlf {

// The canceller could not start. what() says why, for the debug log.
struct EchoCancellerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Works on blocks of BLOCK_MS; the two sides of a block must cover the same moment as captured. The echo reaches
// the microphone up to EchoDelayFinder::MAX_DELAY_SECONDS after the reference: the finder measures that delay and
// the reference is held back by it (less a margin), so the library's own delay search, which on its own does not
// reach a few hundred milliseconds, only has the remainder to find; a delay that changes is found again.
// Only echo is taken out: no noise suppression, gain control or filtering touches the near side. The cleaned side
// comes out a few milliseconds late (the library's framing, 112 frames at 16 kHz).
// Thread: one thread at a time. Allocates only in the constructor.
class EchoCanceller {
 public:
  static constexpr int BLOCK_MS = 10;

  // Throws EchoCancellerError when the library refuses `sample_rate` (8, 16, 32 and 48 kHz work) or cannot start.
  explicit EchoCanceller(int sample_rate);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  int block_frames() const { return _block_frames; }
  // One block: `near` (the microphone) has the echo of `far` (the computer's sound) taken out, in place. Both hold
  // block_frames() samples in [-1, 1]. Returns false, leaving `near` as it was, when the library fails the block.
  bool process(std::span<float> near, std::span<const float> far) noexcept;

 private:
  int _block_frames;
  std::unique_ptr<webrtc::AudioProcessing> _processing;
  EchoDelayFinder _finder;
  std::vector<float> _far_ring;  // the reference's last MAX_DELAY_SECONDS and a block
  std::size_t _far_end = 0;      // where the next reference sample goes
  std::vector<float> _aligned, _scratch;
};

}  // namespace qvlf
