#include "core/pulse_playback.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/pulse_handles.h"

namespace qvlf {
namespace {

// A server that accepts the connection and then says nothing must not hang a Play press.
constexpr pa_usec_t ANSWER_TIMEOUT_US = 2'000'000;
// What the server holds ahead of what is heard: enough to ride out a busy machine, little enough that pausing
// and the shown position follow the sound closely.
constexpr pa_usec_t BUFFER_US = 250'000;
// One pull: 10 ms, so the silence after the file's last sample is never longer than that.
constexpr int PULLS_PER_SECOND = 100;

std::string unavailable(const std::string& why) { return "Audio playback is unavailable: " + why; }

class ServerPlayback final : public OutputStream {
 public:
  explicit ServerPlayback(Player& player) : _player(player) {}

  ~ServerPlayback() override {
    _shut_down();
    // Releasing the context reports its end: not to this half-destroyed object.
    if (_context) pa_context_set_state_callback(_context.get(), nullptr, nullptr);
  }
  ServerPlayback(const ServerPlayback&) = delete;
  ServerPlayback& operator=(const ServerPlayback&) = delete;

  // False when no server answers. Throws PlayerError when the client library cannot start.
  bool connect() {
    _loop.reset(pa_threaded_mainloop_new());
    if (!_loop) throw PlayerError(unavailable("the sound server's client could not start."));
    _context.reset(pa_context_new(pa_threaded_mainloop_get_api(_loop.get()), "Quiverleaf playback"));
    if (!_context) throw PlayerError(unavailable("the sound server's client could not start."));
    pa_context_set_state_callback(_context.get(), on_context_state, this);
    if (pa_context_connect(_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(_loop.get()) < 0)
      throw PlayerError(unavailable("the sound server's client could not start."));
    _running = true;
    Locked locked(_loop.get());
    Deadline deadline(*this);
    while (!_timed_out && pa_context_get_state(_context.get()) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(pa_context_get_state(_context.get())))
      pa_threaded_mainloop_wait(_loop.get());
    return pa_context_get_state(_context.get()) == PA_CONTEXT_READY;
  }

  // Opens the stream on the default output; it starts as soon as the server has its first buffer.
  void open(int sample_rate) {
    const pa_sample_spec format{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(sample_rate), 1};
    if (!pa_sample_spec_valid(&format)) throw PlayerError(unavailable(pa_strerror(PA_ERR_NOTSUPPORTED)));
    _block.resize(static_cast<std::size_t>(std::max(64, sample_rate / PULLS_PER_SECOND)));
    Locked locked(_loop.get());
    Deadline deadline(*this);
    _stream.reset(pa_stream_new(_context.get(), "Playback", &format, nullptr));
    if (!_stream) throw PlayerError(unavailable(_server_error()));
    pa_stream_set_state_callback(_stream.get(), on_stream_state, this);
    pa_stream_set_write_callback(_stream.get(), on_writable, this);
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(BUFFER_US, &format));
    if (pa_stream_connect_playback(_stream.get(), nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
      throw PlayerError(unavailable(_server_error()));
    while (!_timed_out && pa_stream_get_state(_stream.get()) != PA_STREAM_READY &&
           PA_STREAM_IS_GOOD(pa_stream_get_state(_stream.get())))
      pa_threaded_mainloop_wait(_loop.get());
    if (pa_stream_get_state(_stream.get()) != PA_STREAM_READY)
      throw PlayerError(unavailable(_timed_out ? "the sound server did not answer." : _server_error()));
  }

  // Corked, the server keeps what it holds and plays it on resume.
  void pause() override {
    Locked locked(_loop.get());
    _paused = true;
    pulse::Operation(pa_stream_cork(_stream.get(), 1, nullptr, nullptr));
  }

  void resume() override {
    Locked locked(_loop.get());
    pulse::Operation uncorked(pa_stream_cork(_stream.get(), 0, nullptr, nullptr));
    if (!uncorked) throw PlayerError(unavailable(_server_error()));
    _paused = false;
    // Requests that came while paused were left unanswered.
    const std::size_t writable = pa_stream_writable_size(_stream.get());
    if (writable != static_cast<std::size_t>(-1)) _write(writable);
  }

  bool played_out() const override { return _played_out.load(std::memory_order_acquire); }

 private:
  // Holds the loop's lock for a scope.
  struct Locked {
    explicit Locked(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    pa_threaded_mainloop* loop;
  };

  // Sets _timed_out after ANSWER_TIMEOUT_US, for a scope; built and destroyed under the loop's lock.
  struct Deadline {
    explicit Deadline(ServerPlayback& owner) : api(pa_threaded_mainloop_get_api(owner._loop.get())) {
      timeval at{};
      pa_timeval_add(pa_gettimeofday(&at), ANSWER_TIMEOUT_US);
      timer = api->time_new(api, &at, on_timeout, &owner);
    }
    ~Deadline() {
      if (timer) api->time_free(timer);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    pa_mainloop_api* api;
    pa_time_event* timer;
  };

  std::string _server_error() const { return std::string(pa_strerror(pa_context_errno(_context.get()))) + "."; }

  // The loop's thread, with its lock held: answers the server's request for `bytes` in pulls of one block,
  // and drains the stream after the pull that reports the end.
  void _write(std::size_t bytes) {
    while (!_paused && !_ended && bytes >= sizeof(std::int16_t)) {
      const std::size_t frames = std::min(_block.size(), bytes / sizeof(std::int16_t));
      const bool more = _player._pull(_block.data(), frames);
      if (pa_stream_write(_stream.get(), _block.data(), frames * sizeof(std::int16_t), nullptr, 0,
                          PA_SEEK_RELATIVE) < 0) {
        _fail();
        return;
      }
      bytes -= frames * sizeof(std::int16_t);
      if (!more) {
        _ended = true;
        // Also starts a stream that has not yet buffered enough to begin by itself.
        pulse::Operation drain(pa_stream_drain(_stream.get(), on_drained, this));
        if (!drain) _fail();
      }
    }
  }

  void _fail() {
    _ended = true;
    _played_out.store(true, std::memory_order_release);
  }

  // Stops the loop's thread; no callback runs after it, and what the server still holds is dropped.
  void _shut_down() noexcept {
    if (!_running) return;
    pa_threaded_mainloop_lock(_loop.get());
    if (_stream) {
      pa_stream_set_write_callback(_stream.get(), nullptr, nullptr);
      pa_stream_set_state_callback(_stream.get(), nullptr, nullptr);
      pa_stream_disconnect(_stream.get());
    }
    pa_context_set_state_callback(_context.get(), nullptr, nullptr);
    pa_threaded_mainloop_unlock(_loop.get());
    pa_threaded_mainloop_stop(_loop.get());
    _running = false;
  }

  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<ServerPlayback*>(data);
    self->_timed_out = true;
    pa_threaded_mainloop_signal(self->_loop.get(), 0);
  }

  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<ServerPlayback*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->_fail();
    pa_threaded_mainloop_signal(self->_loop.get(), 0);
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* self = static_cast<ServerPlayback*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->_fail();
    pa_threaded_mainloop_signal(self->_loop.get(), 0);
  }

  static void on_writable(pa_stream*, std::size_t bytes, void* data) { static_cast<ServerPlayback*>(data)->_write(bytes); }

  // Called once the server has played everything written, or when the stream went away first.
  static void on_drained(pa_stream*, int, void* data) {
    static_cast<ServerPlayback*>(data)->_played_out.store(true, std::memory_order_release);
  }

  Player& _player;
  // Released in reverse: the stream, then the context, then the loop.
  pulse::ThreadedMainloop _loop;
  pulse::Context _context;
  pulse::Stream _stream;
  bool _running = false;  // the loop's thread runs

  // Under the loop's lock
  bool _timed_out = false;
  bool _paused = false;
  bool _ended = false;  // the end was pulled (or the stream failed): no more pulls
  std::vector<std::int16_t> _block;

  std::atomic<bool> _played_out{false};
};

}  // namespace

std::unique_ptr<OutputStream> open_server_playback(int sample_rate, Player& player) {
  auto playback = std::make_unique<ServerPlayback>(player);
  if (!playback->connect()) return nullptr;
  playback->open(sample_rate);
  return playback;
}

}  // namespace qvlf
