#include "core/audio/player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/file_descriptor.h"
#include "core/audio/audio_library.h"
#include "core/audio/pulse/playback.h"
#include "core/audio/wav.h"

namespace qvlf {
namespace {

// How the audio thread is kept off the disk: a reader thread keeps a ring of decoded mono samples topped up, and
// the output callback only copies out of the ring. play() fills the ring before the stream starts, so the first
// callbacks never wait for the reader. A ring of two seconds rides out a slow disk or a busy machine; underruns
// (the reader fell behind) are heard as silence and do not move the position.
constexpr double RING_SECONDS = 2.0;
constexpr std::size_t MIN_RING_FRAMES = 8192;
// One read of the file: at most this many bytes.
constexpr std::size_t READ_BYTES = 16384;
// How often the reader looks at the ring and at the end flag; a fraction of the ring, so it never runs dry.
constexpr auto READER_TICK = std::chrono::milliseconds(10);

std::int16_t little_endian_i16(const std::byte* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0]) | (static_cast<std::uint16_t>(at[1]) << 8));
}

// The sample stream of an opened recording, decoded to mono.
struct Source {
  FileDescriptor file;
  std::uint64_t data_offset = 0;
  int channels = 1;
  int rate = 0;
  std::int64_t frames = 0;  // whole frames the file really holds, however many its header counts
};

Source open_source(const std::filesystem::path& path) {
  const auto cannot_play = [&] { return PlayerError("The recording cannot be played: " + path.string()); };
  Source source;
  source.file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.file.get() < 0) {
    if (errno == ENOENT) throw PlayerError("The recording is missing: " + path.string());
    throw cannot_play();
  }
  struct stat status {};
  if (::fstat(source.file.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw cannot_play();
  WavInfo info;
  try {
    info = read_pcm_wav_info(path);
  } catch (const FormatError&) {
    throw cannot_play();
  } catch (const std::system_error&) {
    throw cannot_play();
  }
  if (info.sample_width != 2 || info.frame_rate == 0 ||
      info.frame_rate > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    throw cannot_play();
  source.data_offset = info.data_offset;
  source.channels = info.channels;
  source.rate = static_cast<int>(info.frame_rate);
  // A recording cut off by a crash may count more than it holds: play what is there.
  source.frames = info.frames_held;
  return source;
}

std::int64_t start_frame(double at, int rate, std::int64_t frames) {
  if (!(at > 0)) return 0;  // negative, zero or NaN
  const double frame = at * rate;
  if (frame >= static_cast<double>(frames)) return frames;
  return std::clamp<std::int64_t>(std::llround(frame), 0, frames);
}

}  // namespace

struct Player::Impl {
  explicit Impl(std::shared_ptr<AudioSink> s) : sink(std::move(s)) {}

  // Fixed after construction
  const std::shared_ptr<AudioSink> sink;

  // The file: the owner thread before the reader starts and after it has joined, the reader in between.
  Source source;
  std::int64_t next_frame = 0;  // the next frame to read from the file
  std::vector<std::byte> read_buffer;

  // The ring: written only by the reader (or play() before the stream starts), read only by the audio thread.
  // `written` and `consumed` count frames since the start of this playback; the slot is the count modulo size.
  std::vector<std::int16_t> ring;
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> consumed{0};  // frames of the file delivered to the sink
  std::atomic<bool> at_end{false};         // `written` is final: the file has no more frames
  std::atomic<bool> finished{false};       // the last frame went to the sink
  std::atomic<bool> live{false};           // a playback is set up and _pull may touch the ring

  // Owner thread only
  std::thread reader;

  // Waking the reader to quit.
  std::mutex wake_lock;
  std::condition_variable wake;
  bool quit = false;

  // The stream: the owner (pause, resume, stop) and the reader (closing it after the end) take turns.
  std::mutex stream_lock;
  std::unique_ptr<OutputStream> stream;

  // What any thread may ask about. Taken after stream_lock when both are needed.
  mutable std::mutex lock;
  PlayerState state = PlayerState::idle;
  std::optional<std::filesystem::path> path;
  int rate = 0;
  std::int64_t first_frame = 0;
  std::int64_t total_frames = 0;

  // Reads the file into the ring until the ring is full or the file ends. Returns false once the file has
  // ended (then at_end is set). A read error ends the file where it happened.
  bool fill() {
    const std::size_t channels = static_cast<std::size_t>(source.channels);
    const std::size_t block = channels * 2;
    // A quarter of the ring at most, so the reader tops it up well before it runs dry.
    const std::size_t per_read = std::max<std::size_t>(1, std::min(READ_BYTES / block, ring.size() / 4));
    for (;;) {
      if (next_frame >= source.frames) {
        at_end.store(true, std::memory_order_release);
        return false;
      }
      const std::uint64_t head = written.load(std::memory_order_relaxed);
      const std::uint64_t room = ring.size() - (head - consumed.load(std::memory_order_acquire));
      const auto left = static_cast<std::uint64_t>(source.frames - next_frame);
      // Small reads only to finish the file; otherwise wait for room for a whole read.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(per_read, left));
      if (room < want) return true;
      if (read_buffer.size() < want * block) read_buffer.resize(per_read * block);
      const std::uint64_t offset = source.data_offset + static_cast<std::uint64_t>(next_frame) * block;
      std::size_t got = 0;
      while (got < want * block) {
        const ssize_t n = ::pread(source.file.get(), read_buffer.data() + got, want * block - got,
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      const std::size_t frames = got / block;
      for (std::size_t i = 0; i < frames; ++i) {
        // Several channels are mixed down to their mean.
        std::int32_t sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += little_endian_i16(read_buffer.data() + i * block + c * 2);
        ring[(head + i) % ring.size()] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
      }
      written.store(head + frames, std::memory_order_release);
      next_frame += static_cast<std::int64_t>(frames);
      if (frames < want) source.frames = next_frame;  // the file ended early (shrunk, or a read error)
    }
  }

  // The reader thread: keeps the ring full, then waits for the output to have played the last frame and closes
  // the stream (the audio thread itself must not close it). Closing sooner would cut off what the output still
  // holds.
  void read_until_done() noexcept {
    std::unique_lock guard(wake_lock);
    bool reading = true;
    while (!quit) {
      guard.unlock();
      if (reading) {
        reading = fill();
      } else if (finished.load(std::memory_order_acquire) && output_played_out()) {
        close_after_end();
        return;
      }
      guard.lock();
      if (quit) break;
      wake.wait_for(guard, READER_TICK);
    }
  }

  bool output_played_out() {
    std::lock_guard streams(stream_lock);
    return !stream || stream->played_out();
  }

  void close_after_end() noexcept {
    std::unique_ptr<OutputStream> done;
    {
      std::lock_guard streams(stream_lock);
      done = std::move(stream);
    }
    if (!done) return;  // stop() got there first
    // Outside the lock: pause and resume never wait for the output to close.
    done.reset();
    live.store(false, std::memory_order_release);
    std::lock_guard fields(lock);
    state = PlayerState::idle;
    path.reset();
  }

  bool pull(std::int16_t* out, std::size_t frames) noexcept {
    if (!live.load(std::memory_order_acquire)) {
      std::fill_n(out, frames, std::int16_t{0});
      return false;
    }
    // The end flag first: once it is seen, `written` is final.
    const bool end = at_end.load(std::memory_order_acquire);
    const std::uint64_t head = written.load(std::memory_order_acquire);
    const std::uint64_t tail = consumed.load(std::memory_order_relaxed);
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(head - tail, frames));
    for (std::size_t i = 0; i < take; ++i) out[i] = ring[(tail + i) % ring.size()];
    std::fill(out + take, out + frames, std::int16_t{0});
    consumed.store(tail + take, std::memory_order_release);
    if (end && tail + take == head) {
      finished.store(true, std::memory_order_release);
      return false;
    }
    return true;
  }

  // Back to idle from any state: no pull runs after the stream is gone, then the reader is joined. Never throws.
  void halt() noexcept {
    {
      std::lock_guard streams(stream_lock);
      std::unique_ptr<OutputStream> gone = std::move(stream);
      gone.reset();
      live.store(false, std::memory_order_release);
    }
    if (reader.joinable()) {
      {
        std::lock_guard guard(wake_lock);
        quit = true;
      }
      wake.notify_all();
      reader.join();
    }
    source.file.reset();
    std::lock_guard fields(lock);
    state = PlayerState::idle;
    path.reset();
  }
};

Player::Player(std::shared_ptr<AudioSink> sink) : _impl(std::make_unique<Impl>(std::move(sink))) {}

Player::~Player() { _impl->halt(); }

void Player::play(const std::filesystem::path& path, double at) {
  Impl& p = *_impl;
  p.halt();

  p.source = open_source(path);
  const std::int64_t first = start_frame(at, p.source.rate, p.source.frames);
  const std::size_t ring_frames =
      std::max(MIN_RING_FRAMES, static_cast<std::size_t>(std::ceil(RING_SECONDS * p.source.rate)));
  // No other thread runs now: the stream and the reader are gone.
  p.ring.assign(ring_frames, 0);
  p.written.store(0);
  p.consumed.store(0);
  p.at_end.store(false);
  p.finished.store(false);
  p.quit = false;
  p.next_frame = first;
  p.fill();
  {
    std::lock_guard fields(p.lock);
    p.rate = p.source.rate;
    p.first_frame = first;
    p.total_frames = p.source.frames;
  }

  p.live.store(true, std::memory_order_release);
  std::unique_ptr<OutputStream> stream;
  try {
    stream = p.sink->open(p.source.rate, *this);
  } catch (const PlayerError&) {
    p.halt();
    throw;
  } catch (const std::exception& e) {
    p.halt();
    throw PlayerError(std::string("Audio playback is unavailable: ") + e.what());
  }
  {
    std::lock_guard streams(p.stream_lock);
    p.stream = std::move(stream);
    std::lock_guard fields(p.lock);
    p.state = PlayerState::playing;
    p.path = path;
  }
  try {
    p.reader = std::thread([&p] { p.read_until_done(); });
  } catch (const std::system_error& e) {
    p.halt();
    throw PlayerError(std::string("Audio playback is unavailable: ") + e.what());
  }
}

void Player::pause() {
  Impl& p = *_impl;
  std::lock_guard streams(p.stream_lock);
  if (!p.stream || state() != PlayerState::playing) return;
  p.stream->pause();
  std::lock_guard fields(p.lock);
  p.state = PlayerState::paused;
}

void Player::resume() {
  Impl& p = *_impl;
  std::lock_guard streams(p.stream_lock);
  if (!p.stream || state() != PlayerState::paused) return;
  p.stream->resume();
  std::lock_guard fields(p.lock);
  p.state = PlayerState::playing;
}

void Player::stop() { _impl->halt(); }

PlayerState Player::state() const {
  std::lock_guard fields(_impl->lock);
  return _impl->state;
}

double Player::position() const {
  const Impl& p = *_impl;
  std::lock_guard fields(p.lock);
  if (p.state == PlayerState::idle) return 0.0;
  const auto frame = p.first_frame + static_cast<std::int64_t>(p.consumed.load(std::memory_order_acquire));
  return static_cast<double>(std::min(frame, p.total_frames)) / p.rate;
}

double Player::duration() const {
  const Impl& p = *_impl;
  std::lock_guard fields(p.lock);
  if (p.state == PlayerState::idle) return 0.0;
  return static_cast<double>(p.total_frames) / p.rate;
}

std::optional<std::filesystem::path> Player::path() const {
  std::lock_guard fields(_impl->lock);
  return _impl->path;
}

bool Player::_pull(std::int16_t* out, std::size_t frames) noexcept { return _impl->pull(out, frames); }

// PortAudio's default output.
namespace {

class PortAudioOutput final : public OutputStream {
 public:
  explicit PortAudioOutput(Player& player) : _player(player) {}
  ~PortAudioOutput() override {
    if (!_stream) return;
    // Closing an active stream drops what it still holds; one that played out has nothing left. Failures are
    // ignored: the stream is closed either way.
    if (!_played_out.load(std::memory_order_acquire)) Pa_AbortStream(_stream);
    Pa_CloseStream(_stream);
  }
  PortAudioOutput(const PortAudioOutput&) = delete;
  PortAudioOutput& operator=(const PortAudioOutput&) = delete;

  void open(int sample_rate) {
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = device >= 0 && device < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(device) : nullptr;
    if (!info) fail(paDeviceUnavailable);
    PaStreamParameters output{};
    output.device = device;
    output.channelCount = 1;
    output.sampleFormat = paInt16;
    output.suggestedLatency = info->defaultHighOutputLatency;  // no dropouts on a busy machine matter more
    PaStream* raw = nullptr;
    const PaError opened = Pa_OpenStream(&raw, nullptr, &output, sample_rate, paFramesPerBufferUnspecified,
                                         paNoFlag, on_block, this);
    if (opened != paNoError) fail(opened);
    _stream = raw;
    _lead_in = static_cast<std::uint64_t>(LEAD_IN_SECONDS * sample_rate);
    // After the callback returns paComplete, the library calls this only once everything handed over has been
    // played.
    const PaError watched = Pa_SetStreamFinishedCallback(_stream, on_finished);
    if (watched != paNoError) fail(watched);
    start();
  }

  // A paused stream keeps running and plays silence, without pulling. A stream stopped and started again
  // through ALSA's PulseAudio plugin dropped most of what followed the resume on a busy machine; a running one
  // costs a little while the pause lasts, and a pause is short.
  // Dekker-style: either the callback sees the flag, or pause() sees the callback busy and waits for it.
  void pause() override {
    _paused.store(true);
    while (_in_callback.load()) std::this_thread::yield();
  }
  void resume() override { _paused.store(false); }

  bool played_out() const override { return _played_out.load(std::memory_order_acquire); }

 private:
  [[noreturn]] static void fail(PaError error) {
    throw PlayerError(std::string("Audio playback is unavailable: ") + Pa_GetErrorText(error));
  }
  void start() {
    const PaError started = Pa_StartStream(_stream);
    if (started != paNoError) fail(started);
  }

  static int on_block(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* self) {
    auto& me = *static_cast<PortAudioOutput*>(self);
    auto* out = static_cast<std::int16_t*>(output);
    me._in_callback.store(true);
    bool more = true;
    if (me._paused.load() || me._handed < me._lead_in)
      std::fill_n(out, frames, std::int16_t{0});
    else
      more = me._player._pull(out, frames);
    me._in_callback.store(false);
    me._handed += frames;
    return more ? paContinue : paComplete;
  }

  static void on_finished(void* self) {
    static_cast<PortAudioOutput*>(self)->_played_out.store(true, std::memory_order_release);
  }

  // Through ALSA's PulseAudio plugin, a stream opened soon after another one closed lost its first tenth of a
  // second or so; a little silence first keeps that loss out of what is heard.
  static constexpr double LEAD_IN_SECONDS = 0.2;

  Player& _player;
  PaStream* _stream = nullptr;
  std::uint64_t _lead_in = 0;  // frames of silence before the first pull
  std::uint64_t _handed = 0;   // the callback's own: frames handed to the device, silence included
  std::atomic<bool> _played_out{false};  // the stream finished after the end had played
  std::atomic<bool> _paused{false};
  std::atomic<bool> _in_callback{false};
};

class PortAudioSink final : public AudioSink {
 public:
  std::unique_ptr<OutputStream> open(int sample_rate, Player& player) override {
    if (auto failure = ensure_audio_library()) throw PlayerError("Audio playback is unavailable: " + *failure);
    auto stream = std::make_unique<PortAudioOutput>(player);
    stream->open(sample_rate);
    return stream;
  }
};

// The sound server when one answers, so the end can be waited for; PortAudio otherwise.
class SystemSink final : public AudioSink {
 public:
  std::unique_ptr<OutputStream> open(int sample_rate, Player& player) override {
    if (auto stream = open_server_playback(sample_rate, player)) return stream;
    return portaudio_sink()->open(sample_rate, player);
  }
};

}  // namespace

std::shared_ptr<AudioSink> system_audio_sink() {
  static const std::shared_ptr<AudioSink> sink = std::make_shared<SystemSink>();
  return sink;
}

std::shared_ptr<AudioSink> portaudio_sink() {
  // Stateless; the library itself is initialised on first use, not here.
  static const std::shared_ptr<AudioSink> sink = std::make_shared<PortAudioSink>();
  return sink;
}

}  // namespace qvlf
