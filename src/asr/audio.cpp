#include "asr/audio.h"

#include <algorithm>
#include <cstring>
#include <fstream>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "base/c_handle.h"

namespace qvlf::asr {
namespace {

void free_swr(SwrContext* context) { swr_free(&context); }
using SwrHandle = Handle<SwrContext, free_swr>;

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

[[noreturn]] void fail(const std::string& name, const std::string& why) {
  throw AudioError("Cannot read the recording " + name + ": " + why + ".");
}

struct Layout {
  WavInfo info;
  std::size_t data_offset = 0;
  std::size_t data_bytes = 0;
};

// `bytes` holds the start of a file of `file_size` bytes, at least up to its data chunk's header.
Layout parse(std::span<const std::uint8_t> bytes, const std::string& name, std::size_t file_size) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    fail(name, "it is not a WAV file");
  Layout layout;
  bool have_format = false, have_data = false;
  std::uint16_t format = 0;
  std::uint16_t block_align = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size() && !have_data) {
    const std::uint8_t* chunk = bytes.data() + pos;
    const std::size_t size = u32(chunk + 4);
    const std::size_t body = pos + 8;
    const std::size_t available = bytes.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || available < 16) fail(name, "its format header is truncated");
      const std::uint8_t* f = bytes.data() + body;
      format = u16(f);
      layout.info.channels = u16(f + 2);
      layout.info.sample_rate_hz = static_cast<int>(u32(f + 4));
      block_align = u16(f + 12);
      layout.info.bits_per_sample = u16(f + 14);
      if (format == FORMAT_EXTENSIBLE) {
        if (size < 40 || available < 40) fail(name, "its extensible format header is truncated");
        format = u16(f + 24);  // the first two bytes of the sub-format GUID carry the plain format tag
      }
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) fail(name, "its sample data comes before its format header");
      layout.data_offset = body;
      // A recording cut short (or still growing) may claim more than is there; read what there is.
      layout.data_bytes = std::min(size, file_size - body);
      have_data = true;
    }
    pos = body + size + (size & 1);  // chunks are padded to an even length
    if (pos < body) break;           // overflow on a hostile size
  }
  if (!have_format) fail(name, "it has no format header");
  if (!have_data) fail(name, "it has no sample data");

  WavInfo& info = layout.info;
  const int bits = info.bits_per_sample;
  if (format == FORMAT_PCM) {
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) fail(name, std::to_string(bits) + "-bit samples are not supported");
  } else if (format == FORMAT_FLOAT) {
    if (bits != 32 && bits != 64) fail(name, std::to_string(bits) + "-bit float samples are not supported");
    info.is_float = true;
  } else {
    fail(name, "its sample encoding (" + std::to_string(format) + ") is not supported");
  }
  if (info.channels <= 0) fail(name, "it has no channels");
  if (info.sample_rate_hz <= 0) fail(name, "its sample rate is zero");
  const std::size_t frame_bytes = static_cast<std::size_t>(info.channels) * (bits / 8);
  if (block_align != 0 && block_align != frame_bytes) fail(name, "its block size does not match its sample format");
  info.frames = layout.data_bytes / frame_bytes;
  return layout;
}

float sample_at(const std::uint8_t* p, int bits, bool is_float) {
  if (is_float) {
    if (bits == 32) {
      float v;
      std::uint32_t raw = u32(p);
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
      std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
      return static_cast<float>(v / 8388608.0);
    }
    default: return static_cast<float>(static_cast<std::int32_t>(u32(p)) / 2147483648.0);
  }
}

// `count` frames at `data` mixed down to mono into `mono`.
void mix_down(const std::uint8_t* data, std::uint64_t count, const WavInfo& info, float* mono) {
  const int width = info.bits_per_sample / 8;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* frame = data + i * info.channels * width;
    if (info.channels == 1) {
      mono[i] = sample_at(frame, info.bits_per_sample, info.is_float);
    } else {
      double sum = 0;
      for (int c = 0; c < info.channels; ++c) sum += sample_at(frame + c * width, info.bits_per_sample, info.is_float);
      mono[i] = static_cast<float>(sum / info.channels);
    }
  }
}

[[noreturn]] void fail_resampler(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  throw AudioError(std::string("Cannot resample the recording: ") + text + ".");
}

// The most a WAV header with its extra chunks may take before the samples.
constexpr std::size_t HEADER_LIMIT = 1 << 20;

}  // namespace

WavInfo parse_wav_header(std::span<const std::uint8_t> bytes, const std::string& name) {
  return parse(bytes, name, bytes.size()).info;
}

std::vector<float> decode_wav(std::span<const std::uint8_t> bytes, const std::string& name) {
  const Layout layout = parse(bytes, name, bytes.size());
  const WavInfo& info = layout.info;
  std::vector<float> mono(info.frames);
  mix_down(bytes.data() + layout.data_offset, info.frames, info, mono.data());
  if (info.sample_rate_hz == SAMPLE_RATE_HZ) return mono;
  return resample_to_16k(mono, info.sample_rate_hz);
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
  SwrHandle swr;
};

Resampler::Resampler(int rate_hz) {
  if (rate_hz == SAMPLE_RATE_HZ) return;
  SwrContext* raw = nullptr;
  AVChannelLayout layout = AV_CHANNEL_LAYOUT_MONO;
  int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, SAMPLE_RATE_HZ, &layout, AV_SAMPLE_FMT_FLT, rate_hz, 0,
                               nullptr);
  SwrHandle swr(raw);
  if (rc >= 0) rc = swr_init(swr.get());
  if (rc < 0) fail_resampler(rc);
  _impl = std::make_unique<Impl>(Impl{std::move(swr)});
}

Resampler::~Resampler() = default;

void Resampler::push(std::span<const float> mono, std::vector<float>& out) {
  if (!_impl) {
    out.insert(out.end(), mono.begin(), mono.end());
    return;
  }
  // In pieces so swr_convert's int counts never overflow.
  constexpr std::size_t PIECE = 1 << 20;
  for (std::size_t offset = 0; offset < mono.size(); offset += PIECE) {
    const std::size_t count = std::min(PIECE, mono.size() - offset);
    const auto* in_ptr = reinterpret_cast<const std::uint8_t*>(mono.data() + offset);
    const int room = swr_get_out_samples(_impl->swr.get(), static_cast<int>(count));
    const std::size_t written = out.size();
    out.resize(written + static_cast<std::size_t>(std::max(room, 0)));
    auto* out_ptr = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const int got = swr_convert(_impl->swr.get(), &out_ptr, room, &in_ptr, static_cast<int>(count));
    if (got < 0) throw AudioError("Cannot resample the recording.");
    out.resize(written + static_cast<std::size_t>(got));
  }
}

void Resampler::finish(std::vector<float>& out) {
  if (!_impl) return;
  while (true) {
    const int room = swr_get_out_samples(_impl->swr.get(), 0);
    const std::size_t written = out.size();
    out.resize(written + static_cast<std::size_t>(std::max(room, 0)));
    auto* out_ptr = reinterpret_cast<std::uint8_t*>(out.data() + written);
    const int got = swr_convert(_impl->swr.get(), &out_ptr, room, nullptr, 0);
    if (got < 0) throw AudioError("Cannot resample the recording.");
    out.resize(written + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
}

std::vector<float> resample_to_16k(std::span<const float> mono, int rate_hz) {
  if (rate_hz == SAMPLE_RATE_HZ || mono.empty()) return {mono.begin(), mono.end()};
  Resampler resampler(rate_hz);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<std::int64_t>(mono.size()) * SAMPLE_RATE_HZ / rate_hz) + 256);
  resampler.push(mono, out);
  resampler.finish(out);
  return out;
}

bool MemorySampleReader::read(std::vector<float>& block) {
  const std::size_t count = std::min(_block, _pcm.size() - _at);
  block.assign(_pcm.begin() + static_cast<std::ptrdiff_t>(_at), _pcm.begin() + static_cast<std::ptrdiff_t>(_at + count));
  _at += count;
  return count > 0;
}

WavFileReader::WavFileReader(const std::filesystem::path& path, std::size_t block_frames)
    : _path(path), _in(path, std::ios::binary), _block_frames(std::max<std::size_t>(block_frames, 1)) {
  if (!_in) throw AudioError("Cannot open the recording " + path.string() + ".");
  read_available(_mono);  // reads the header; hands out nothing yet
}

WavFileReader::~WavFileReader() = default;

void WavFileReader::read_available(std::vector<float>& block) {
  block.clear();
  // The header again: a recording still being written counts its frames there as they are handed over.
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(_path, ec);
  if (ec) throw AudioError("Cannot read the recording " + _path.string() + ".");
  const bool first = _data_offset == 0;
  _bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, first ? HEADER_LIMIT : _data_offset)));
  _in.clear();
  _in.seekg(0);
  _in.read(reinterpret_cast<char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
  if (!_in) throw AudioError("Cannot read the recording " + _path.string() + ".");
  const Layout layout = parse(_bytes, _path.filename().string(), static_cast<std::size_t>(file_size));
  if (first) {
    _info = layout.info;
    _data_offset = layout.data_offset;
    if (_info.sample_rate_hz != SAMPLE_RATE_HZ) _resampler = std::make_unique<Resampler>(_info.sample_rate_hz);
    _info.frames = layout.info.frames;
    return;
  }
  _info.frames = std::max(_info.frames, layout.info.frames);
  // A block at a time: a follower that starts late must not hold the minutes it missed in memory at once.
  if (_info.frames > _read_frames) read_frames(std::min<std::uint64_t>(_block_frames, _info.frames - _read_frames), block);
}

bool WavFileReader::read(std::vector<float>& block) {
  block.clear();
  if (_finished) return false;
  if (_info.frames > _read_frames) {
    read_frames(std::min<std::uint64_t>(_block_frames, _info.frames - _read_frames), block);
    return true;
  }
  finish(block);
  return !block.empty();
}

void WavFileReader::finish(std::vector<float>& block) {
  block.clear();
  if (_finished) return;
  _finished = true;
  if (_resampler) _resampler->finish(block);
}

void WavFileReader::read_frames(std::uint64_t count, std::vector<float>& block) {
  const std::size_t frame_bytes = static_cast<std::size_t>(_info.channels) * (_info.bits_per_sample / 8);
  _bytes.resize(static_cast<std::size_t>(count) * frame_bytes);
  _in.clear();
  _in.seekg(static_cast<std::streamoff>(_data_offset + _read_frames * frame_bytes));
  _in.read(reinterpret_cast<char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
  if (!_in) throw AudioError("Cannot read the recording " + _path.string() + ".");
  _read_frames += count;
  _mono.resize(static_cast<std::size_t>(count));
  mix_down(_bytes.data(), count, _info, _mono.data());
  if (_resampler)
    _resampler->push(_mono, block);
  else
    block.insert(block.end(), _mono.begin(), _mono.end());
}

}  // namespace qvlf::asr
