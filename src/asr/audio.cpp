/*
 * Turns WAV bytes into 16 kHz mono floats by two routes that share one sample decoder. Whole
 * recordings go through decode_wav: header check, mix_down, then resample_to_16k when the rate
 * differs. Long or still growing ones go through WavFileReader, which takes a bounded number of
 * frames at a time, mixes them the same way and pushes them into one Resampler kept for the
 * reader's life. The resampler carries filter state from piece to piece, so its finish has to come
 * last, after the final push.
 */
#include "asr/audio.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "asr/resampler.h"
#include "base/errors.h"

namespace qvlf::asr {
namespace {

// Built byte by byte, so it works at any address and on any host byte order: the bytes 34 12 give
// 0x1234.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

[[noreturn]] void fail(const std::string& name, const std::string& why) {
  throw AudioError("Cannot read the recording " + name + ": " + why + ".");
}

// `info` when its samples are of a kind we decode.
WavInfo decodable(const WavInfo& info, const std::string& name) {
  const int bits = info.bits_per_sample;
  if (info.encoding == WavEncoding::pcm) {
    // sample_at treats any integer width it does not list as 32-bit, so other widths have to be
    // stopped here.
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) fail(name, std::to_string(bits) + "-bit samples are not supported");
  } else if (info.encoding == WavEncoding::ieee_float) {
    if (bits != 32 && bits != 64) fail(name, std::to_string(bits) + "-bit float samples are not supported");
  } else {
    fail(name, "its sample encoding (" + std::to_string(info.format_tag) + ") is not supported");
  }
  // The rate is narrowed to int for the resampler and divides the size estimate in
  // resample_to_16k, so it must be above zero and fit an int.
  if (info.frame_rate == 0 || info.frame_rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    fail(name, "its sample rate is zero");
  // mix_down steps by channels times sample width, so a file with padded frames would drift out of
  // line. Stereo 16-bit must say 4; a header that says 0 is taken as giving no block size.
  if (info.block_align != 0 && info.block_align != info.channels * info.sample_width)
    fail(name, "its block size does not match its sample format");
  return info;
}

WavInfo decodable_header(std::span<const std::uint8_t> bytes, const std::string& name) {
  try {
    return decodable(read_wav_header(bytes, name), name);
  } catch (const FormatError& e) {
    throw AudioError(e.what());
  }
}

// Unlike the in-memory overload this one touches the disk, so system errors are turned into
// AudioError as well.
WavInfo decodable_header(const std::filesystem::path& path) {
  try {
    return decodable(read_wav_header(path), path.filename().string());
  } catch (const FormatError& e) {
    throw AudioError(e.what());
  } catch (const std::system_error&) {
    throw AudioError("Cannot read the recording " + path.string() + ".");
  }
}

// Integer samples are divided by half their range: 16-bit -32768 becomes -1.0 and 16384 becomes
// 0.5. The caller must have bits / 8 readable bytes at `p`.
float sample_at(const std::uint8_t* p, int bits, bool is_float) {
  if (is_float) {
    if (bits == 32) {
      float v;
      std::uint32_t raw = u32(p);
      // Copying the bits gives the float without an aliasing or alignment problem.
      std::memcpy(&v, &raw, 4);
      return v;
    }
    std::uint64_t raw = static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
    double v;
    std::memcpy(&v, &raw, 8);
    return static_cast<float>(v);
  }
  switch (bits) {
    case 8: return (static_cast<int>(p[0]) - 128) / 128.0f;  // 8-bit WAV is unsigned
    case 16: return static_cast<std::int16_t>(u16(p)) / 32768.0f;
    case 24: {
      // Moves the 24 bits to the top of the word and back down, so the sign bit fills the upper
      // byte: FF FF FF becomes -1, not 16777215.
      std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
      return static_cast<float>(v / 8388608.0);
    }
    default: return static_cast<float>(static_cast<std::int32_t>(u32(p)) / 2147483648.0);
  }
}

// `count` frames at `data` mixed down to mono into `mono`, or only channel `only` of each frame.
void mix_down(const std::uint8_t* data, std::uint64_t count, const WavInfo& info, float* mono,
              std::optional<int> only = std::nullopt) {
  const int width = info.sample_width;
  const bool is_float = info.encoding == WavEncoding::ieee_float;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* frame = data + i * info.channels * width;
    if (only) {
      // The channel number is not checked here; WavFileReader's constructor does that once.
      mono[i] = sample_at(frame + *only * width, info.bits_per_sample, is_float);
    } else if (info.channels == 1) {
      mono[i] = sample_at(frame, info.bits_per_sample, is_float);
    } else {
      // The channels are averaged, not added, so the mix stays in range: 0.5 and -0.25 give 0.125.
      double sum = 0;
      for (int c = 0; c < info.channels; ++c) sum += sample_at(frame + c * width, info.bits_per_sample, is_float);
      mono[i] = static_cast<float>(sum / info.channels);
    }
  }
}

}  // namespace

std::vector<float> decode_wav(std::span<const std::uint8_t> bytes, const std::string& name) {
  const WavInfo info = decodable_header(bytes, name);
  // This count sizes the output and bounds the reads in mix_down, so it must not exceed the frames
  // really present after data_offset.
  const auto frames = static_cast<std::uint64_t>(info.frames_held);
  std::vector<float> mono(frames);
  mix_down(bytes.data() + info.data_offset, frames, info, mono.data());
  if (info.frame_rate == SAMPLE_RATE_HZ) return mono;
  return resample_to_16k(mono, static_cast<int>(info.frame_rate));
}

std::vector<float> read_audio(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AudioError("Cannot open the recording " + path.string() + ".");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw AudioError("Cannot read the recording " + path.string() + ".");
  return decode_wav(bytes, name);
}

struct Resampler::Impl {
  MonoResampler<float> resampler;
};

Resampler::Resampler(int rate_hz) {
  // At 16 kHz _impl stays null, which push and finish take as the sign to pass samples through.
  if (rate_hz == SAMPLE_RATE_HZ) return;
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  _impl = std::make_unique<Impl>(Impl{MonoResampler<float>(mono, AV_SAMPLE_FMT_FLT, rate_hz)});
}

Resampler::~Resampler() = default;

void Resampler::push(std::span<const float> mono, std::vector<float>& out) {
  if (!_impl) {
    out.insert(out.end(), mono.begin(), mono.end());
    return;
  }
  // In pieces so FFmpeg's int counts never overflow.
  constexpr std::size_t PIECE = 1 << 20;
  // 2,500,000 samples go in as two pieces of 1,048,576 and one of 402,848; the filter state
  // carries across the cuts.
  for (std::size_t offset = 0; offset < mono.size(); offset += PIECE) {
    const std::size_t count = std::min(PIECE, mono.size() - offset);
    const auto* piece = reinterpret_cast<const std::uint8_t*>(mono.data() + offset);
    _impl->resampler.push(&piece, static_cast<int>(count), out);
  }
}

void Resampler::finish(std::vector<float>& out) {
  if (_impl) _impl->resampler.finish(out);
}

std::vector<float> resample_to_16k(std::span<const float> mono, int rate_hz) {
  if (rate_hz == SAMPLE_RATE_HZ || mono.empty()) return {mono.begin(), mono.end()};
  Resampler resampler(rate_hz);
  std::vector<float> out;
  // Only an estimate to avoid regrowth: one second at 48 kHz reserves 16,000 + 256. The product is
  // taken in 64 bits before the division.
  out.reserve(static_cast<std::size_t>(static_cast<std::int64_t>(mono.size()) * SAMPLE_RATE_HZ / rate_hz) + 256);
  resampler.push(mono, out);
  resampler.finish(out);
  return out;
}

bool MemorySampleReader::read(std::vector<float>& block) {
  // A count of 0 is how the end is told, so the block size must be above zero.
  const std::size_t count = std::min(_block, _pcm.size() - _at);
  block.assign(_pcm.begin() + static_cast<std::ptrdiff_t>(_at), _pcm.begin() + static_cast<std::ptrdiff_t>(_at + count));
  _at += count;
  return count > 0;
}

WavFileReader::WavFileReader(const std::filesystem::path& path, std::size_t block_frames, std::optional<int> channel)
    : _path(path),
      _in(path, std::ios::binary),
      _block_frames(std::max<std::size_t>(block_frames, 1)),
      _channel(channel) {
  if (!_in) throw AudioError("Cannot open the recording " + path.string() + ".");
  read_available(_mono);  // reads the header; hands out nothing yet
  // Can only be checked once the header is read. The message counts channels from 1, so index 2 is
  // reported as channel 3.
  if (_channel && (*_channel < 0 || *_channel >= _info.channels))
    throw AudioError("The recording " + path.string() + " has no channel " + std::to_string(*_channel + 1) + ".");
}

WavFileReader::~WavFileReader() = default;

void WavFileReader::read_available(std::vector<float>& block) {
  block.clear();
  // The header again: a recording still being written counts its frames there as they are handed over.
  const bool first = _info.channels == 0;
  const WavInfo now = decodable_header(_path);
  if (first) {
    _info = now;
    if (_info.frame_rate != SAMPLE_RATE_HZ) _resampler = std::make_unique<Resampler>(static_cast<int>(_info.frame_rate));
    _frames = static_cast<std::uint64_t>(now.frames_held);
    return;
  }
  // The count never goes down, so the unsigned subtraction of _read_frames below cannot wrap if a
  // later header claims less.
  _frames = std::max(_frames, static_cast<std::uint64_t>(now.frames_held));
  // A block at a time: a follower that starts late must not hold the minutes it missed in memory at once.
  if (_frames > _read_frames) read_frames(std::min<std::uint64_t>(_block_frames, _frames - _read_frames), block);
}

// Works from the frame count of the last look and does not read the header again. A true result
// can come with an empty block while the resampler is still filling its filter, so callers must go
// by the result, not by the block.
bool WavFileReader::read(std::vector<float>& block) {
  block.clear();
  if (_finished) return false;
  if (_frames > _read_frames) {
    read_frames(std::min<std::uint64_t>(_block_frames, _frames - _read_frames), block);
    return true;
  }
  finish(block);
  return !block.empty();
}

void WavFileReader::finish(std::vector<float>& block) {
  block.clear();
  if (_finished) return;
  // Set before the flush, so the tail is handed out once and later calls of read or finish give
  // nothing.
  _finished = true;
  if (_resampler) _resampler->finish(block);
}

// `count` must not exceed _frames - _read_frames. Output is appended to `block`, which the callers
// have cleared.
void WavFileReader::read_frames(std::uint64_t count, std::vector<float>& block) {
  const std::size_t frame_bytes = static_cast<std::size_t>(_info.channels) * _info.sample_width;
  _bytes.resize(static_cast<std::size_t>(count) * frame_bytes);
  // seekg fails on a stream that still carries a failure flag from an earlier read.
  _in.clear();
  // The position is worked out afresh each time: with data at byte 44 and 1,000 two-byte frames
  // taken, it is 2044.
  _in.seekg(static_cast<std::streamoff>(_info.data_offset + _read_frames * frame_bytes));
  _in.read(reinterpret_cast<char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
  if (!_in) throw AudioError("Cannot read the recording " + _path.string() + ".");
  // Advanced only after a full read, so a failed one leaves the position where it was.
  _read_frames += count;
  _mono.resize(static_cast<std::size_t>(count));
  mix_down(_bytes.data(), count, _info, _mono.data(), _channel);
  if (_resampler)
    _resampler->push(_mono, block);
  else
    block.insert(block.end(), _mono.begin(), _mono.end());
}

}  // namespace qvlf::asr
