#pragma once
// Records one audio input to a 16 kHz 16-bit WAV file that is valid at every moment while it grows: mono, or for
// the combined input of a call two channels, the microphone (its echo of the computer's sound cancelled) and the
// computer's sound.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/audio/devices.h"

#include "asr/audio.h"

namespace qvlf {

inline constexpr int SAMPLE_RATE = asr::SAMPLE_RATE_HZ;  // what the speech model hears
inline constexpr int CHANNELS = 1;
inline constexpr int CALL_CHANNELS = 2;  // the combined input: the microphone, then the computer's sound
inline constexpr int SAMPLE_WIDTH = 2;
// The next block arriving this long after the last hand-over hands the file's bytes to the operating system.
inline constexpr double _FLUSH_SECONDS = 5.0;

// A recording cannot start. what() is the sentence shown to the user.
struct RecorderError : std::runtime_error {
  using std::runtime_error::runtime_error;
  std::filesystem::path file;  // the empty recording a start that failed to open its input left behind, if any
};

struct RecordingHandle {
  std::filesystem::path path;
  double started_at = 0;               // seconds since the Unix epoch, taken right after the stream started
  std::string device_name;             // "" when recording from the system default
  bool captured_system_audio = false;
};

class Recorder;
class WavWriter;

// A running input stream. Destroying it stops and closes it; after that no more blocks arrive.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

// Where audio comes from: PortAudio in the product, a test's own feeder elsewhere.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Throws RecorderError "Audio support is unavailable: {e}" when the audio library cannot be used.
  virtual void ready() = 0;
  // Opens and starts a stream on `device_index` (absent: the default input) at `sample_rate`, one channel,
  // float samples, that calls recorder._on_audio from its own thread. Throws RecorderError with the
  // library's message.
  virtual std::unique_ptr<InputStream> open(std::optional<int> device_index, int sample_rate, Recorder& recorder) = 0;
  // Opens and starts the sound server's sources by name at `sample_rate`, float samples, calling
  // recorder._on_audio from a thread of its own with one channel per source (two: the microphone, then the
  // computer's sound), and recorder._on_input_gone when a source or the server goes away. Throws RecorderError.
  // A source without a server throws RecorderError(NO_INPUT_MESSAGE).
  virtual std::unique_ptr<InputStream> open_sources(const std::vector<std::string>& sources, int sample_rate,
                                                    Recorder& recorder);
};

// The system's audio: the sound server's sources when one answers, else PortAudio (initialised once per
// process). The default input is the server's default source, else PortAudio's default input; with neither,
// opening it throws RecorderError(NO_INPUT_MESSAGE).
std::shared_ptr<AudioSource> system_audio_source();

// Thread: start()/stop() and the accessors from the owner's thread; the audio callback touches only _lock, the
// counters and the file.
class Recorder {
 public:
  explicit Recorder(int sample_rate = SAMPLE_RATE, std::shared_ptr<AudioSource> source = system_audio_source());
  ~Recorder();  // stops a running recording, keeping the file
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Throws RecorderError ("Already recording.", "Audio support is unavailable: {e}", the folder or file cannot
  // be created, the stream cannot be opened). On failure the recorder stays idle.
  // The file is created new: when `path` exists (an import that took the name meanwhile), the recording goes to
  // "<stem> (2).wav", "<stem> (3).wav", … instead, and the handle names the file used.
  RecordingHandle start(const std::filesystem::path& path, std::optional<int> device_index = std::nullopt,
                        const std::string& device_name = "", bool captures_system_audio = false);
  // Records a listed input: a sound server input by its sources, a PortAudio input by its index. The combined
  // input (a monitor beside the source) records CALL_CHANNELS channels, every other input one.
  RecordingHandle start(const std::filesystem::path& path, const Device& device);
  // The finished recording, or absent when nothing was recording. Never throws.
  std::optional<RecordingHandle> stop();

  int sample_rate() const { return _sample_rate; }
  bool recording() const { return _stream != nullptr; }
  int channels() const;                   // of the current or last recording
  double level() const;                   // 0..1 of the last block's louder channel while recording, else 0
  double elapsed() const;                 // seconds of audio written in the current or last recording
  std::optional<std::string> error() const;  // the last failure inside the audio callback
  // The input went away during the recording (a headset unplugged, the sound server gone): no more audio comes,
  // the file is complete up to the last block, and the owner should stop(). Reset by start().
  bool input_gone() const { return _input_gone.load(); }
  std::optional<RecordingHandle> handle() const { return _handle; }

  // The audio callback: one block of `frames` × `channels` interleaved float samples; the file's channels take
  // the block's first ones (silence where the block has fewer). Runs on the audio thread; never throws, never
  // blocks beyond the lock and the append. Public so a source (or a test) can feed it.
  void _on_audio(const float* samples, std::size_t frames, int channels) noexcept;
  // Called by a stream, from its own thread, once its input has gone and its last block was delivered.
  void _on_input_gone() noexcept { _input_gone.store(true); }

 private:
  using Opener = std::function<std::unique_ptr<InputStream>()>;
  RecordingHandle _start(const std::filesystem::path& path, const Opener& open, const std::string& device_name,
                         bool captures_system_audio, int channels = CHANNELS);
  void _flush_locked() noexcept;
  void _close_wave() noexcept;

  // Fixed after construction
  const int _sample_rate;
  const std::shared_ptr<AudioSource> _source;

  // Owner thread only
  std::unique_ptr<InputStream> _stream;
  std::optional<RecordingHandle> _handle;

  // Guarded by _lock
  mutable std::mutex _lock;
  std::unique_ptr<WavWriter> _wave;
  int _channels = CHANNELS;
  std::int64_t _frames = 0;
  double _last_flush = 0;
  std::optional<std::string> _error;
  std::array<std::int16_t, 4096> _pcm{};  // conversion buffer; larger blocks go through it in slices

  // Written under _lock, read without it by the level meter.
  std::atomic<double> _level{0.0};
  std::atomic<bool> _input_gone{false};
};

// Seconds of audio in a WAV file; 0.0 for anything unreadable. A frame rate of 0 counts as SAMPLE_RATE.
double wav_duration(const std::filesystem::path& path);

}  // namespace qvlf
