#pragma once
// Reading a RIFF/WAVE file's header: its sample format and where its samples are, without the samples. A file
// cut off by a crash, or still growing, reads as well as a finished one: its header may count more or fewer
// frames than the file holds, and both numbers are given.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qvlf {

enum class WavEncoding { pcm, ieee_float, other };

// Our own chunk that marks a 2-channel recording of a call as its two sides: channel 1 the microphone ("You"),
// channel 2 the computer's sound ("Others"). Its body is the role of each channel, then padding to 4 bytes. A
// 2-channel file without it is mixed down like any other: its channels are not known to be sides.
inline constexpr std::string_view CALL_SIDES_CHUNK = "qlsd";
inline constexpr std::uint8_t CALL_SIDES_ROLES[2] = {1, 2};  // 1: the microphone, 2: the computer's sound

struct WavInfo {
  WavEncoding encoding = WavEncoding::other;
  std::uint16_t format_tag = 0;  // as written (for an extensible header, the tag inside it): 1 PCM, 3 float
  int channels = 0;              // never 0
  std::uint32_t frame_rate = 0;  // as written, 0 included
  int bits_per_sample = 0;       // never 0
  int sample_width = 0;          // bytes per sample: the bits rounded up to whole bytes
  int block_align = 0;           // bytes per frame as written; 0 when the header leaves it out
  std::uint64_t data_offset = 0; // where the samples start
  std::int64_t frame_count = 0;  // whole frames the data chunk's size counts
  std::int64_t frames_held = 0;  // whole frames of those the file holds: fewer when it was cut off
  bool call_sides = false;       // two channels marked as the sides of a call (CALL_SIDES_CHUNK)
};

// Reads the format chunk and the data chunk's header, skipping any other chunks. `name` labels errors. Throws
// FormatError "Cannot read the recording {name}: {what is wrong}." for anything that is not a WAV file with a
// format (channels and sample size not 0) before its samples.
WavInfo read_wav_header(std::span<const std::uint8_t> bytes, const std::string& name);
// The same from a file, named in errors by its file name. Also throws std::system_error when it cannot be read.
WavInfo read_wav_header(const std::filesystem::path& path);

}  // namespace qvlf
