#include "core/audio/audio_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "asr/audio.h"
#include "asr/resampler.h"
#include "base/c_handle.h"
#include "core/meeting.h"
#include "core/audio/record.h"
#include "core/audio/wav.h"

namespace qvlf {
namespace fs = std::filesystem;

namespace {

void close_input(AVFormatContext* context) { avformat_close_input(&context); }
void free_codec(AVCodecContext* context) { avcodec_free_context(&context); }
void free_frame(AVFrame* frame) { av_frame_free(&frame); }
void free_packet(AVPacket* packet) { av_packet_free(&packet); }
void free_options(AVDictionary* options) { av_dict_free(&options); }
using InputHandle = Handle<AVFormatContext, close_input>;
using CodecHandle = Handle<AVCodecContext, free_codec>;
using FrameHandle = Handle<AVFrame, free_frame>;
using PacketHandle = Handle<AVPacket, free_packet>;
using OptionsHandle = Handle<AVDictionary, free_options>;

// Converted samples are written a second at a time: a decoded frame is only a few milliseconds, and every write
// also rewrites the WAV header.
constexpr std::size_t WRITE_SAMPLES = SAMPLE_RATE;
// Progress goes out when the fraction has moved this much since the last report.
constexpr double PROGRESS_STEP = 0.01;

// FFmpeg logs to stderr by default; the import reports through its own errors instead.
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string display_name(const fs::path& source) { return source.filename().string(); }

[[noreturn]] void no_audio(const fs::path& source) {
  throw ImportError("This file has no audio that can be read: " + display_name(source));
}

bool digits(const std::string& text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The temporary file the import writes; removed unless kept.
class TempFile {
 public:
  explicit TempFile(const fs::path& destination) {
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      _path = folder / ("." + destination.filename().string() + "." + std::to_string(random()) + ".part");
      // Claimed with O_EXCL so two imports never share it; the WAV writer reopens it.
      const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (errno != EEXIST || attempt > 16)
        throw ImportError("The imported recording cannot be written: " + std::generic_category().message(errno) +
                          " (" + folder.string() + ")");
    }
  }
  ~TempFile() {
    if (!_kept) {
      std::error_code ignored;
      fs::remove(_path, ignored);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const { return _path; }
  // Syncs the finished file and renames it over `destination`.
  void keep_as(const fs::path& destination) {
    const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) throw std::system_error(saved, std::generic_category(), "Could not write the imported recording");
    fs::rename(_path, destination);
    _kept = true;
  }

 private:
  fs::path _path;
  bool _kept = false;
};

// Decoded frames in any format, rate and layout, out as 16 kHz mono 16-bit samples into the writer.
class Converter {
 public:
  Converter(WavWriter& writer, const std::string& name) : _writer(writer), _name(name) {}

  // Converts one decoded frame; a frame whose format differs from the last one starts a fresh resampler.
  void push(const AVFrame& frame) {
    AVChannelLayout layout{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&frame.ch_layout) == 0)
      av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
    else if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0)
      throw std::bad_alloc();
    const bool same = _resampler && frame.format == _format && frame.sample_rate == _rate &&
                      av_channel_layout_compare(&layout, &_layout) == 0;
    if (!same) {
      if (_resampler) drain();  // what the old resampler still holds belongs before this frame
      open(layout, frame.format, frame.sample_rate);
    } else {
      av_channel_layout_uninit(&layout);
    }
    try {
      _resampler->push(frame.extended_data, frame.nb_samples, _samples);
    } catch (const asr::AudioError&) {
      throw ImportError("The audio in this file cannot be converted: " + _name);
    }
    if (_samples.size() >= WRITE_SAMPLES) write_pending();
  }
  // Hands out what the resampler still holds, then everything not yet written.
  void drain() {
    if (_resampler) {
      try {
        _resampler->finish(_samples);
      } catch (const asr::AudioError&) {
        throw ImportError("The audio in this file cannot be converted: " + _name);
      }
    }
    write_pending();
  }
  ~Converter() { av_channel_layout_uninit(&_layout); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

 private:
  void open(AVChannelLayout& layout, int format, int rate) {
    av_channel_layout_uninit(&_layout);
    _layout = layout;  // takes over the copy
    layout = AVChannelLayout{};
    _format = format;
    _rate = rate;
    _resampler.reset();
    try {
      _resampler = std::make_unique<asr::MonoResampler<std::int16_t>>(_layout, static_cast<AVSampleFormat>(format), rate);
    } catch (const asr::AudioError&) {
      throw ImportError("The audio in this file is in a form that cannot be converted: " + _name);
    }
  }

  void write_pending() {
    if (_samples.empty()) return;
    _writer.write_frames(std::as_bytes(std::span(_samples)));
    _samples.clear();
  }

  WavWriter& _writer;
  const std::string& _name;
  std::unique_ptr<asr::MonoResampler<std::int16_t>> _resampler;
  AVChannelLayout _layout{};
  int _format = -1;
  int _rate = 0;
  std::vector<std::int16_t> _samples;  // converted, not yet written
};

}  // namespace

std::optional<double> _parse_creation_time(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS, an optional fraction, and Z: UTC only, nothing before or after.
  int year, month, day, hour, minute, second;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
    return std::nullopt;
  std::size_t at = 19;
  double fraction = 0;
  if (text[at] == '.') {
    double scale = 0.1;
    const std::size_t start = ++at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10)
      fraction += (text[at] - '0') * scale;
    if (at == start) return std::nullopt;
  }
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const double seconds = static_cast<double>(timegm(&tm)) + fraction;
  // Containers write a zero date (1970, or 1904 for QuickTime) when they know none.
  if (seconds <= 0) return std::nullopt;
  return seconds;
}

ImportedAudio import_audio(const fs::path& source, const fs::path& destination,
                           const std::function<void(double)>& progress, const std::atomic<bool>* cancel) {
  quiet_ffmpeg();
  const std::string name = display_name(source);
  std::error_code ec;
  if (!fs::exists(source, ec)) throw ImportError("This file cannot be found: " + source.string());
  if (!fs::is_regular_file(source, ec)) throw ImportError("This is not a file that can be imported: " + name);

  // Files only, whatever this FFmpeg's defaults: a playlist naming a URL never reaches the network, and a path
  // that reads like a URL ("http:/...", a folder named so) is opened as the file it is.
  const std::string url = "file:" + source.string();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* raw_input = nullptr;
  const int opened = avformat_open_input(&raw_input, url.c_str(), nullptr, &options);
  const OptionsHandle unused(options);  // what the formats did not take
  if (opened < 0) no_audio(source);
  const InputHandle input(raw_input);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) no_audio(source);

  // The first audio stream that a decoder here can read; everything else is skipped unread.
  AVStream* stream = nullptr;
  const AVCodec* codec = nullptr;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* candidate = input->streams[i];
    const AVCodec* found = nullptr;
    if (!stream && candidate->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
        (found = avcodec_find_decoder(candidate->codecpar->codec_id)) != nullptr) {
      stream = candidate;
      codec = found;
    } else {
      candidate->discard = AVDISCARD_ALL;
    }
  }
  if (!stream) no_audio(source);

  const CodecHandle decoder(avcodec_alloc_context3(codec));
  if (!decoder) throw std::bad_alloc();
  if (avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    no_audio(source);
  decoder->pkt_timebase = stream->time_base;

  ImportedAudio result;
  if (const AVDictionaryEntry* tag = av_dict_get(input->metadata, "creation_time", nullptr, 0))
    result.created_at = _parse_creation_time(tag->value);

  // The whole length in seconds when the container states it; otherwise progress follows the bytes read.
  const double total = input->duration > 0 ? static_cast<double>(input->duration) / AV_TIME_BASE : 0.0;
  const double time_base = av_q2d(stream->time_base);
  const double start = stream->start_time != AV_NOPTS_VALUE ? static_cast<double>(stream->start_time) * time_base : 0.0;
  const std::int64_t file_bytes = input->pb ? avio_size(input->pb) : -1;
  double reported = -1;
  const auto report = [&](double fraction) {
    if (!progress) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction < 1.0 && fraction - reported < PROGRESS_STEP) return;
    reported = fraction;
    progress(fraction);
  };
  report(0.0);

  TempFile temp(destination);
  std::uint64_t frames = 0;
  try {
    WavWriter writer(temp.path(), CHANNELS, SAMPLE_WIDTH, SAMPLE_RATE);
    Converter converter(writer, name);
    const PacketHandle packet(av_packet_alloc());
    const FrameHandle frame(av_frame_alloc());
    if (!packet || !frame) throw std::bad_alloc();
    double position = 0;  // seconds into the stream of the last packet read

    const auto damaged = [&] {
      return ImportError("The audio in this file is damaged and cannot be decoded past " + format_clock(position) +
                         ": " + name);
    };
    const auto receive = [&] {
      for (;;) {
        const int rc = avcodec_receive_frame(decoder.get(), frame.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        if (rc < 0) throw damaged();
        converter.push(*frame);
        av_frame_unref(frame.get());
      }
    };

    for (;;) {
      if (cancel && cancel->load()) throw ImportCancelled();
      const int rc = av_read_frame(input.get(), packet.get());
      if (rc == AVERROR_EOF) break;
      if (rc < 0) throw damaged();
      if (packet->stream_index == stream->index) {
        if (packet->pts != AV_NOPTS_VALUE) position = static_cast<double>(packet->pts) * time_base - start;
        int sent;
        while ((sent = avcodec_send_packet(decoder.get(), packet.get())) == AVERROR(EAGAIN)) receive();
        av_packet_unref(packet.get());
        if (sent < 0) throw damaged();
        receive();
        if (total > 0) report(position / total);
        else if (file_bytes > 0) report(static_cast<double>(avio_tell(input->pb)) / static_cast<double>(file_bytes));
      } else {
        av_packet_unref(packet.get());
      }
    }
    if (avcodec_send_packet(decoder.get(), nullptr) < 0) throw damaged();
    receive();
    converter.drain();
    frames = writer.data_bytes() / (CHANNELS * SAMPLE_WIDTH);
    writer.close();
  } catch (const std::system_error& e) {
    throw ImportError("The imported recording cannot be written: " + e.code().message());
  } catch (const std::length_error&) {
    throw ImportError("This recording is too long to import: " + name);
  }
  if (frames == 0) no_audio(source);
  try {
    temp.keep_as(destination);
  } catch (const std::system_error& e) {
    throw ImportError("The imported recording cannot be written: " + e.code().message());
  }
  report(1.0);
  result.duration = static_cast<double>(frames) / SAMPLE_RATE;
  return result;
}

}  // namespace qvlf
