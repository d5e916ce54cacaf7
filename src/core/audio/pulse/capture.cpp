#include "core/audio/pulse/capture.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "core/audio/echo_canceller.h"
#include "core/audio/pulse/connection.h"
#include "core/audio/stream_mixer.h"

namespace qvlf {
namespace {

// The server delivers a block about this often; the mixer's jitter buffer absorbs the rest.
constexpr int BLOCKS_PER_SECOND = 50;
// Connecting and opening the sources must not hang a Record press on a server that stopped answering.
constexpr std::chrono::seconds OPEN_TIMEOUT{5};
constexpr std::size_t WRITE_BLOCK_FRAMES = 1024;

class ServerCapture final : public InputStream {
 public:
  ServerCapture(const std::vector<std::string>& sources, int sample_rate, Recorder& recorder)
      : _recorder(recorder),
        _mixer(static_cast<int>(sources.size()), sample_rate, StreamMixer::Output::apart),
        _server("Quiverleaf recording", [this] { _end(); }) {
    if (sources.size() == 2) _start_canceller(sample_rate);
    _open(sources, sample_rate);
    _writer = std::thread([this] { _write_loop(); });
  }

  ~ServerCapture() override {
    _server.stop();
    {
      std::lock_guard guard(_mix_lock);
      _stopping = true;
    }
    _wake.notify_all();
    if (_writer.joinable()) _writer.join();
  }

  ServerCapture(const ServerCapture&) = delete;
  ServerCapture& operator=(const ServerCapture&) = delete;

 private:
  struct Side {
    ServerCapture* owner;
    int index;
    pa_stream* stream;  // owned by the connection
  };

  // Under the loop's lock: connect, open the sources corked, then start them in one go.
  void _open(const std::vector<std::string>& sources, int sample_rate) {
    pulse::ServerConnection::Locked locked(_server);
    pulse::ServerConnection::Deadline deadline(_server, OPEN_TIMEOUT);
    if (!_server.wait_ready(deadline)) throw RecorderError(NO_INPUT_MESSAGE);

    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(sample_rate), 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(1'000'000 / BLOCKS_PER_SECOND, &format));
    // Corked until every source is open; never moved to another source, so a source that goes away ends the
    // recording instead of silently switching what it hears.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_START_CORKED);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      pa_stream* stream = _server.new_stream("Recording", format);
      if (!stream) throw RecorderError(_server_error());
      // Kept before the callbacks can see it, for as long as the connection may call them.
      Side* side = _sides.emplace_back(std::make_unique<Side>(Side{this, static_cast<int>(i), stream})).get();
      pa_stream_set_state_callback(stream, on_stream_state, side);
      pa_stream_set_read_callback(stream, on_read, side);
      if (pa_stream_connect_record(stream, sources[i].c_str(), &attr, flags) < 0) throw RecorderError(_server_error());
    }
    const auto state_of = [](const Side& side) { return pa_stream_get_state(side.stream); };
    _server.wait_while(deadline, [&] {
      for (const auto& side : _sides) {
        if (state_of(*side) == PA_STREAM_FAILED || state_of(*side) == PA_STREAM_TERMINATED) return false;
      }
      for (const auto& side : _sides) {
        if (state_of(*side) != PA_STREAM_READY) return true;
      }
      return false;
    });
    for (const auto& side : _sides) {
      if (state_of(*side) != PA_STREAM_READY) {
        throw RecorderError(deadline.passed() ? std::string("The sound server did not answer.") : _server_error());
      }
    }
    for (const auto& side : _sides) pulse::Operation(pa_stream_cork(side->stream, 0, nullptr, nullptr));
    _started = true;
  }

  std::string _server_error() const { return "The input could not be opened: " + _server.error() + "."; }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* side = static_cast<Side*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) side->owner->_end();
    side->owner->_server.signal();
  }

  // The server's thread, with the loop's lock held: everything readable goes to the mixer.
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* side = static_cast<Side*>(data);
    ServerCapture* self = side->owner;
    bool any = false;
    for (;;) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
      const std::size_t frames = size / sizeof(float);
      {
        std::lock_guard guard(self->_mix_lock);
        if (bytes) {
          self->_mixer.push(side->index, std::span(static_cast<const float*>(bytes), frames));
        } else {
          // A hole: audio the server lost. Silence of the same length keeps the timing.
          static constexpr std::array<float, 512> SILENCE{};
          for (std::size_t done = 0; done < frames; done += SILENCE.size())
            self->_mixer.push(side->index, std::span(SILENCE.data(), std::min(SILENCE.size(), frames - done)));
        }
        self->_fresh = true;
      }
      any = true;
      pa_stream_drop(stream);
    }
    if (any) self->_wake.notify_one();
  }

  // Any thread: the recording ends once what was buffered is written.
  void _end() {
    if (!_started) return;  // a failure while opening is reported by the constructor instead
    {
      std::lock_guard guard(_mix_lock);
      _ended = true;
    }
    _wake.notify_one();
  }

  // Without a canceller the microphone side is recorded as it is: a call without echo cancellation is still a
  // recording, where none at all would be lost.
  void _start_canceller(int sample_rate) {
    try {
      _canceller = std::make_unique<EchoCanceller>(sample_rate);
      const auto block = static_cast<std::size_t>(_canceller->block_frames());
      _near.resize(block);
      _far.resize(block);
      _cleaned.resize(2 * block);
    } catch (const std::exception& e) {
      _canceller.reset();
      log(std::string("[Record] echo cancellation is off for this recording: ") + e.what());
    }
  }

  // The writer's thread, outside the lock: frames of both sides go through the canceller a block at a time; the
  // last part of a block waits for the rest, unless `last` (it is then cancelled with silence after it).
  void _write(const float* frames, std::size_t count, bool last) {
    const int channels = _mixer.channels();
    if (!_canceller) {
      if (count > 0) _recorder._on_audio(frames, count, channels);
      return;
    }
    const std::size_t block = _near.size();
    for (std::size_t i = 0; i < count; ++i) {
      _near[_held] = frames[2 * i];
      _far[_held] = frames[2 * i + 1];
      if (++_held == block) _cancel_block(block);
    }
    if (last && _held > 0) {
      const std::size_t held = _held;
      std::fill(_near.begin() + static_cast<std::ptrdiff_t>(held), _near.end(), 0.0f);
      std::fill(_far.begin() + static_cast<std::ptrdiff_t>(held), _far.end(), 0.0f);
      _cancel_block(held);
    }
  }

  void _cancel_block(std::size_t frames) {
    // A block the library refuses is written as captured.
    _canceller->process(_near, _far);
    for (std::size_t i = 0; i < frames; ++i) {
      _cleaned[2 * i] = _near[i];
      _cleaned[2 * i + 1] = _far[i];
    }
    _recorder._on_audio(_cleaned.data(), frames, 2);
    _held = 0;
  }

  void _write_loop() {
    std::array<float, 2 * WRITE_BLOCK_FRAMES> buffer{};
    const std::span block(buffer.data(), WRITE_BLOCK_FRAMES * static_cast<std::size_t>(_mixer.channels()));
    std::unique_lock lock(_mix_lock);
    for (;;) {
      _wake.wait(lock, [&] { return _fresh || _ended || _stopping; });
      _fresh = false;
      // At the end nothing more comes: the side ahead is written out to its last frame, not held for the other.
      const bool last = _ended || _stopping;
      for (;;) {
        const std::size_t frames = last ? _mixer.drain(block) : _mixer.pull(block);
        // The file is written outside the lock: the server's thread never waits for it.
        lock.unlock();
        _write(block.data(), frames, last && frames == 0);
        lock.lock();
        if (frames == 0) break;
      }
      if (_stopping) return;
      if (_ended) {
        lock.unlock();
        _recorder._on_input_gone();
        return;
      }
    }
  }

  Recorder& _recorder;
  std::vector<std::unique_ptr<Side>> _sides;  // the streams' callbacks' data
  std::atomic<bool> _started{false};

  std::mutex _mix_lock;  // guards the mixer and the flags below
  std::condition_variable _wake;
  StreamMixer _mixer;
  bool _fresh = false;
  bool _ended = false;
  bool _stopping = false;

  // The writer's thread only: the canceller (absent for one source, or when it failed to start) and its block.
  std::unique_ptr<EchoCanceller> _canceller;
  std::vector<float> _near, _far, _cleaned;
  std::size_t _held = 0;

  std::thread _writer;  // started last, joined first, after the connection stopped

  // Declared last: on any way out, its thread stops before the callbacks' data above goes.
  pulse::ServerConnection _server;
};

}  // namespace

std::unique_ptr<InputStream> open_server_capture(const std::vector<std::string>& sources, int sample_rate,
                                                 Recorder& recorder) {
  try {
    return std::make_unique<ServerCapture>(sources, sample_rate, recorder);
  } catch (const pulse::ClientError& e) {
    throw RecorderError(std::string("Audio support is unavailable: ") + e.what());
  }
}

}  // namespace qvlf
