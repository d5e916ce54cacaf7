#pragma once
// Reading a recording into what the speech model hears: 16 kHz mono float samples in [-1, 1).
// Our own recordings are 16 kHz mono 16-bit WAV; other WAV files (8/16/24/32-bit integer or 32/64-bit float
// samples, any channel count, any rate) are mixed down to mono and resampled.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/wav_header.h"

namespace qvlf::asr {

inline constexpr int SAMPLE_RATE_HZ = 16'000;

// A file that cannot be read as audio; what() names the file and the reason.
struct AudioError : std::runtime_error { using std::runtime_error::runtime_error; };

// Decodes a WAV file held in memory; `name` only labels errors.
std::vector<float> decode_wav(std::span<const std::uint8_t> bytes, const std::string& name);

// Reads and decodes a WAV file. Throws AudioError for a missing, unreadable or non-WAV file.
std::vector<float> read_audio(const std::filesystem::path& path);

// Mono samples at `rate_hz` resampled to 16 kHz (FFmpeg's resampler with its default filter).
std::vector<float> resample_to_16k(std::span<const float> mono, int rate_hz);

// resample_to_16k fed piece by piece: the same samples however the input is cut.
// Thread: confined to its caller.
class Resampler {
 public:
  explicit Resampler(int rate_hz);  // throws AudioError when FFmpeg refuses the rate
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Appends the output that `mono` completes (16 kHz input passes straight through).
  void push(std::span<const float> mono, std::vector<float>& out);
  // Appends what the filter still holds; the input has ended.
  void finish(std::vector<float>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// The recording as 16 kHz mono samples, a block at a time, so a recording of any length is never held whole.
class SampleReader {  // Thread: confined to its caller.
 public:
  virtual ~SampleReader() = default;
  // Replaces `block` with the next samples; false (and an empty block) once the recording has ended.
  virtual bool read(std::vector<float>& block) = 0;
};

// Samples already in memory, handed out in blocks.
class MemorySampleReader : public SampleReader {
 public:
  explicit MemorySampleReader(std::span<const float> pcm, std::size_t block = 1 << 16) : _pcm(pcm), _block(block) {}
  bool read(std::vector<float>& block) override;

 private:
  std::span<const float> _pcm;
  std::size_t _block;
  std::size_t _at = 0;
};

// A WAV file decoded block by block exactly as read_audio decodes it whole, or one of its channels alone. A file
// still being written is followed: read_available() hands out only the frames that its header already counts,
// and finish() ends it.
class WavFileReader : public SampleReader {
 public:
  // `channel` (from 0): that channel alone instead of the mix of all. Throws AudioError for a missing,
  // unreadable or non-WAV file, or one without that channel.
  explicit WavFileReader(const std::filesystem::path& path, std::size_t block_frames = 1 << 16,
                         std::optional<int> channel = std::nullopt);
  ~WavFileReader() override;

  const WavInfo& info() const { return _info; }
  // The whole file as it is now, then the resampler's tail.
  bool read(std::vector<float>& block) override;
  // The next whole frames the header counts now (re-read each call), at most block_frames of them, without ending
  // the stream; empty when there are none yet. Throws AudioError when the file can no longer be read.
  void read_available(std::vector<float>& block);
  // The resampler's tail once the recording is complete; read_available() must have taken every frame.
  void finish(std::vector<float>& block);

 private:
  void read_frames(std::uint64_t count, std::vector<float>& block);

  std::filesystem::path _path;
  std::ifstream _in;
  WavInfo _info;                    // as first read
  std::uint64_t _frames = 0;        // frames the header has counted and the file held, at the last look
  std::uint64_t _read_frames = 0;   // frames handed out
  std::size_t _block_frames;
  std::optional<int> _channel;      // the one channel read, or none for the mix
  std::unique_ptr<Resampler> _resampler;  // absent at 16 kHz
  std::vector<std::uint8_t> _bytes;
  std::vector<float> _mono;
  bool _finished = false;
};

}  // namespace qvlf::asr
