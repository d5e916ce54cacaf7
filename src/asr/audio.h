#pragma once
// Reading a recording into what the speech model hears: 16 kHz mono float samples in [-1, 1).
// Our own recordings are 16 kHz mono 16-bit WAV; other WAV files (8/16/24/32-bit integer or 32/64-bit float
// samples, any channel count, any rate) are mixed down to mono and resampled.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvlf::asr {

inline constexpr int SAMPLE_RATE_HZ = 16'000;

// A file that cannot be read as audio; what() names the file and the reason.
struct AudioError : std::runtime_error { using std::runtime_error::runtime_error; };

struct WavInfo {
  int channels = 0;
  int sample_rate_hz = 0;
  int bits_per_sample = 0;
  bool is_float = false;
  std::uint64_t frames = 0;
};

// The header of a WAV file held in memory, checked for a sample format we can decode.
WavInfo parse_wav_header(std::span<const std::uint8_t> bytes, const std::string& name);

// Decodes a WAV file held in memory; `name` only labels errors.
std::vector<float> decode_wav(std::span<const std::uint8_t> bytes, const std::string& name);

// Reads and decodes a WAV file. Throws AudioError for a missing, unreadable or non-WAV file.
std::vector<float> read_audio(const std::filesystem::path& path);

// Mono samples at `rate_hz` resampled to 16 kHz (FFmpeg's resampler with its default filter).
std::vector<float> resample_to_16k(std::span<const float> mono, int rate_hz);

}  // namespace qvlf::asr
