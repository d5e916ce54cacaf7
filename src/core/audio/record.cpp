#include "core/audio/record.h"

#include <portaudio.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <span>
#include <system_error>

#include "core/audio/audio_library.h"
#include "core/audio/pulse/capture.h"
#include "core/audio/pulse/sound_server.h"
#include "core/audio/wav.h"

namespace qvlf {
namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Clip to full scale, scale by 32767 and truncate toward zero, so -32768 never occurs. NaN is silence and the
// infinities clip to full scale, so no input reaches an undefined conversion.
std::int16_t to_pcm(float sample) {
  if (std::isnan(sample)) return 0;
  const double clipped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  return static_cast<std::int16_t>(clipped * 32767.0);
}

// The callback must not throw; if even the message cannot be stored, it is lost and recording goes on.
void keep_message(std::optional<std::string>& slot, const char* text) noexcept {
  try {
    slot = text;
  } catch (...) {
  }
}

class PortAudioStream final : public InputStream {
 public:
  explicit PortAudioStream(PaStream* stream) : _stream(stream) {}
  ~PortAudioStream() override {
    // Failures are ignored; a stream that will not stop is aborted so that it can still be closed.
    if (Pa_StopStream(_stream) != paNoError) Pa_AbortStream(_stream);
    Pa_CloseStream(_stream);
  }
  PortAudioStream(const PortAudioStream&) = delete;
  PortAudioStream& operator=(const PortAudioStream&) = delete;

 private:
  PaStream* _stream;
};

int on_portaudio_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                       PaStreamCallbackFlags, void* recorder) {
  // Overflow flags and timing are of no use to a recording that must simply keep going.
  if (input) static_cast<Recorder*>(recorder)->_on_audio(static_cast<const float*>(input), frames, CHANNELS);
  return paContinue;
}

class SystemAudioSource final : public AudioSource {
 public:
  // PortAudio is needed only without a sound server.
  void ready() override {
    if (auto failure = ensure_audio_library(); failure && !query_sound_server())
      throw RecorderError("Audio support is unavailable: " + *failure);
  }

  std::unique_ptr<InputStream> open(std::optional<int> device_index, int sample_rate, Recorder& recorder) override {
    if (!device_index) {
      if (std::optional<ServerInputs> server = query_sound_server()) {
        if (server->default_source.empty()) throw RecorderError(NO_INPUT_MESSAGE);
        return open_server_capture({server->default_source}, sample_rate, recorder);
      }
    }
    if (auto failure = ensure_audio_library()) throw RecorderError("Audio support is unavailable: " + *failure);
    if (!device_index && Pa_GetDefaultInputDevice() == paNoDevice) throw RecorderError(NO_INPUT_MESSAGE);
    const PaDeviceIndex device = device_index ? *device_index : Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device >= 0 && device < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(device) : nullptr;
    if (!info) throw RecorderError(Pa_GetErrorText(paInvalidDevice));
    PaStreamParameters input{};
    input.device = device;
    input.channelCount = CHANNELS;
    input.sampleFormat = paFloat32;
    input.suggestedLatency = info->defaultHighInputLatency;  // what the library picks for a default stream
    PaStream* raw = nullptr;
    const PaError opened = Pa_OpenStream(&raw, &input, nullptr, sample_rate, paFramesPerBufferUnspecified,
                                         paNoFlag, on_portaudio_block, &recorder);
    if (opened != paNoError) throw RecorderError(Pa_GetErrorText(opened));
    auto stream = std::make_unique<PortAudioStream>(raw);
    const PaError started = Pa_StartStream(raw);
    if (started != paNoError) throw RecorderError(Pa_GetErrorText(started));
    return stream;
  }

  std::unique_ptr<InputStream> open_sources(const std::vector<std::string>& sources, int sample_rate,
                                            Recorder& recorder) override {
    return open_server_capture(sources, sample_rate, recorder);
  }
};

// "<stem> (n).wav" beside `path`, for the n-th try at a free name (n from 2).
std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  if (n < 2) return path;
  std::filesystem::path next = path;
  next.replace_filename(path.stem().string() + " (" + std::to_string(n) + ")" + path.extension().string());
  return next;
}

}  // namespace

std::unique_ptr<InputStream> AudioSource::open_sources(const std::vector<std::string>&, int, Recorder&) {
  throw RecorderError(NO_INPUT_MESSAGE);
}

std::shared_ptr<AudioSource> system_audio_source() {
  // Stateless; PortAudio is initialised on first use, not here, and the server is asked afresh each time.
  static const std::shared_ptr<AudioSource> source = std::make_shared<SystemAudioSource>();
  return source;
}

Recorder::Recorder(int sample_rate, std::shared_ptr<AudioSource> source)
    : _sample_rate(sample_rate), _source(std::move(source)) {}

Recorder::~Recorder() { stop(); }

RecordingHandle Recorder::start(const std::filesystem::path& path, std::optional<int> device_index,
                                const std::string& device_name, bool captures_system_audio) {
  return _start(path, [&] { return _source->open(device_index, _sample_rate, *this); }, device_name,
                captures_system_audio);
}

RecordingHandle Recorder::start(const std::filesystem::path& path, const Device& device) {
  if (device.source.empty()) return start(path, device.index, device.name, device.captures_system_audio());
  std::vector<std::string> sources{device.source};
  if (!device.monitor_source.empty()) sources.push_back(device.monitor_source);
  const int channels = sources.size() == 2 ? CALL_CHANNELS : CHANNELS;
  return _start(path, [&] { return _source->open_sources(sources, _sample_rate, *this); }, device.name,
                device.captures_system_audio(), channels);
}

RecordingHandle Recorder::_start(const std::filesystem::path& requested, const Opener& open,
                                 const std::string& device_name, bool captures_system_audio, int channels) {
  if (_stream) throw RecorderError("Already recording.");
  _source->ready();

  const std::filesystem::path folder = requested.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw RecorderError("Could not create the folder " + folder.string() + ": " + ec.message());
  }
  // Created new, never over an existing file: another recording or an import may have taken the name since
  // it was chosen. What is not a file (a device such as /dev/null, a folder) is opened as it is, and a folder
  // fails as it always did.
  std::unique_ptr<WavWriter> wave;
  std::filesystem::path path;
  for (int attempt = 1; !wave; ++attempt) {
    path = numbered(requested, attempt);
    auto create = WavWriter::Create::new_only;
    for (;;) {
      try {
        // A call's file says which channel is which side, so every reader of it can tell them apart.
        wave = std::make_unique<WavWriter>(path, channels, SAMPLE_WIDTH, _sample_rate, create,
                                           /*call_sides=*/channels == CALL_CHANNELS);
        break;
      } catch (const std::system_error& e) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(path, ec);
        const bool taken_by_a_file = std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status);
        if (e.code() == std::errc::file_exists && create == WavWriter::Create::new_only && !taken_by_a_file) {
          create = WavWriter::Create::replace;
          continue;
        }
        if (e.code() == std::errc::file_exists && taken_by_a_file && attempt < 1000) break;  // the next name
        throw RecorderError("Could not create the recording " + path.string() + ": " + e.code().message());
      }
    }
  }
  {
    std::lock_guard guard(_lock);
    _wave = std::move(wave);
    _channels = channels;
    _frames = 0;
    _level.store(0.0);
    _error.reset();
    _last_flush = monotonic_seconds();
  }
  _input_gone.store(false);

  try {
    _stream = open();
  } catch (...) {
    _close_wave();
    _stream.reset();
    RecorderError error("The audio input could not be opened.");
    try {
      throw;
    } catch (const RecorderError& e) {
      error = e;
    } catch (const std::exception& e) {
      error = RecorderError(e.what());
    } catch (...) {
    }
    error.file = path;
    throw error;
  }
  _handle = RecordingHandle{path, wall_seconds(), device_name, captures_system_audio};
  return *_handle;
}

std::optional<RecordingHandle> Recorder::stop() {
  // Destroying the stream stops it, waiting for a callback that is running; none runs after this.
  std::unique_ptr<InputStream> stream = std::move(_stream);
  stream.reset();
  _close_wave();
  _level.store(0.0);
  std::optional<RecordingHandle> handle = std::move(_handle);
  _handle.reset();
  return handle;
}

int Recorder::channels() const {
  std::lock_guard guard(_lock);
  return _channels;
}

double Recorder::level() const { return _stream ? _level.load() : 0.0; }

double Recorder::elapsed() const {
  std::lock_guard guard(_lock);
  return static_cast<double>(_frames) / _sample_rate;
}

std::optional<std::string> Recorder::error() const {
  std::lock_guard guard(_lock);
  return _error;
}

void Recorder::_on_audio(const float* samples, std::size_t frames, int channels) noexcept {
  if (channels < 1 || (samples == nullptr && frames > 0)) return;
  const auto stride = static_cast<std::size_t>(channels);

  std::lock_guard guard(_lock);
  if (!_wave) return;  // stop has taken the file: the block is dropped
  const auto file_channels = static_cast<std::size_t>(_channels);
  const std::size_t heard = std::min(file_channels, stride);

  // Level from the louder of the file's channels, before clipping; NaN counts as silence, an infinity drives it
  // to full.
  double loudest = 0.0;
  for (std::size_t c = 0; c < heard; ++c) {
    double sum = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
      const float sample = samples[i * stride + c];
      if (!std::isnan(sample)) sum += static_cast<double>(sample) * sample;
    }
    loudest = std::max(loudest, sum);
  }
  const double rms = frames > 0 ? std::sqrt(loudest / static_cast<double>(frames)) : 0.0;

  try {
    // Blocks larger than the buffer go out in slices; each slice is counted once it is in the file.
    const std::size_t slice_frames = _pcm.size() / file_channels;
    std::size_t done = 0;
    do {
      const std::size_t slice = std::min(frames - done, slice_frames);
      for (std::size_t i = 0; i < slice; ++i) {
        for (std::size_t c = 0; c < file_channels; ++c) {
          const std::int16_t value = c < heard ? to_pcm(samples[(done + i) * stride + c]) : std::int16_t{0};
          // WAV samples are little-endian.
          if constexpr (std::endian::native == std::endian::big)
            _pcm[i * file_channels + c] = static_cast<std::int16_t>((static_cast<std::uint16_t>(value) >> 8) |
                                                                    (static_cast<std::uint16_t>(value) << 8));
          else
            _pcm[i * file_channels + c] = value;
        }
      }
      _wave->write_frames(std::as_bytes(std::span(_pcm.data(), slice * file_channels)));
      done += slice;
      _frames += static_cast<std::int64_t>(slice);
    } while (done < frames);
    _level.store(std::min(1.0, rms * 9.0));
    const double now = monotonic_seconds();
    if (now - _last_flush >= _FLUSH_SECONDS) {
      _flush_locked();
      _last_flush = now;
    }
  } catch (const std::exception& e) {
    keep_message(_error, e.what());
  } catch (...) {
    keep_message(_error, "Could not write the recording.");
  }
}

void Recorder::_flush_locked() noexcept {
  if (!_wave) return;
  // The writer keeps no buffer of its own, so its bytes are with the operating system already; what is left is
  // to make sure the header counts them.
  try {
    _wave->update_header();
  } catch (...) {
  }
}

void Recorder::_close_wave() noexcept {
  std::unique_ptr<WavWriter> wave;
  {
    std::lock_guard guard(_lock);
    wave = std::move(_wave);
  }
  if (!wave) return;
  try {
    wave->close();
  } catch (...) {
  }
}

double wav_duration(const std::filesystem::path& path) {
  try {
    const WavInfo info = read_pcm_wav_info(path);
    const double rate = info.frame_rate == 0 ? SAMPLE_RATE : info.frame_rate;
    return static_cast<double>(info.frame_count) / rate;
  } catch (...) {
    return 0.0;
  }
}

}  // namespace qvlf
