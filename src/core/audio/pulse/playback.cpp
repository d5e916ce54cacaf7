#include "core/audio/pulse/playback.h"

#include <pulse/error.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/audio/pulse/connection.h"

namespace qvlf {
namespace {

// A server that accepts the connection and then says nothing must not hang a Play press.
constexpr std::chrono::seconds ANSWER_TIMEOUT{2};
// What the server holds ahead of what is heard: enough to ride out a busy machine, little enough that pausing
// and the shown position follow the sound closely.
constexpr pa_usec_t BUFFER_US = 250'000;
// One pull: 10 ms, so the silence after the file's last sample is never longer than that.
constexpr int PULLS_PER_SECOND = 100;

std::string unavailable(const std::string& why) { return "Audio playback is unavailable: " + why; }

class ServerPlayback final : public OutputStream {
 public:
  // Throws pulse::ClientError.
  explicit ServerPlayback(Player& player) : _player(player), _server("Quiverleaf playback", [this] { _fail(); }) {}

  // False when no server answers.
  bool connect() {
    pulse::ServerConnection::Locked locked(_server);
    pulse::ServerConnection::Deadline deadline(_server, ANSWER_TIMEOUT);
    return _server.wait_ready(deadline);
  }

  // Opens the stream on the default output; it starts as soon as the server has its first buffer.
  void open(int sample_rate) {
    const pa_sample_spec format{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(sample_rate), 1};
    if (!pa_sample_spec_valid(&format)) throw PlayerError(unavailable(pa_strerror(PA_ERR_NOTSUPPORTED)));
    _block.resize(static_cast<std::size_t>(std::max(64, sample_rate / PULLS_PER_SECOND)));
    pulse::ServerConnection::Locked locked(_server);
    pulse::ServerConnection::Deadline deadline(_server, ANSWER_TIMEOUT);
    _stream = _server.new_stream("Playback", format);
    if (!_stream) throw PlayerError(unavailable(_server_error()));
    pa_stream_set_state_callback(_stream, on_stream_state, this);
    pa_stream_set_write_callback(_stream, on_writable, this);
    pa_buffer_attr attr{};
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(BUFFER_US, &format));
    if (pa_stream_connect_playback(_stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
      throw PlayerError(unavailable(_server_error()));
    _server.wait_while(deadline, [&] {
      const pa_stream_state_t state = pa_stream_get_state(_stream);
      return state != PA_STREAM_READY && PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(_stream) != PA_STREAM_READY)
      throw PlayerError(unavailable(deadline.passed() ? "the sound server did not answer." : _server_error()));
  }

  // Corked, the server keeps what it holds and plays it on resume.
  void pause() override {
    pulse::ServerConnection::Locked locked(_server);
    _paused = true;
    pulse::Operation(pa_stream_cork(_stream, 1, nullptr, nullptr));
  }

  void resume() override {
    pulse::ServerConnection::Locked locked(_server);
    pulse::Operation uncorked(pa_stream_cork(_stream, 0, nullptr, nullptr));
    if (!uncorked) throw PlayerError(unavailable(_server_error()));
    _paused = false;
    // Requests that came while paused were left unanswered.
    const std::size_t writable = pa_stream_writable_size(_stream);
    if (writable != static_cast<std::size_t>(-1)) _write(writable);
  }

  bool played_out() const override { return _played_out.load(std::memory_order_acquire); }

 private:
  std::string _server_error() const { return _server.error() + "."; }

  // The loop's thread, with its lock held: answers the server's request for `bytes` in pulls of one block,
  // and drains the stream after the pull that reports the end.
  void _write(std::size_t bytes) {
    while (!_paused && !_ended && bytes >= sizeof(std::int16_t)) {
      const std::size_t frames = std::min(_block.size(), bytes / sizeof(std::int16_t));
      const bool more = _player._pull(_block.data(), frames);
      if (pa_stream_write(_stream, _block.data(), frames * sizeof(std::int16_t), nullptr, 0,
                          PA_SEEK_RELATIVE) < 0) {
        _fail();
        return;
      }
      bytes -= frames * sizeof(std::int16_t);
      if (!more) {
        _ended = true;
        // Also starts a stream that has not yet buffered enough to begin by itself.
        pulse::Operation drain(pa_stream_drain(_stream, on_drained, this));
        if (!drain) _fail();
      }
    }
  }

  void _fail() {
    _ended = true;
    _played_out.store(true, std::memory_order_release);
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* self = static_cast<ServerPlayback*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->_fail();
    self->_server.signal();
  }

  static void on_writable(pa_stream*, std::size_t bytes, void* data) { static_cast<ServerPlayback*>(data)->_write(bytes); }

  // Called once the server has played everything written, or when the stream went away first.
  static void on_drained(pa_stream*, int, void* data) {
    static_cast<ServerPlayback*>(data)->_played_out.store(true, std::memory_order_release);
  }

  Player& _player;

  // Under the loop's lock
  pa_stream* _stream = nullptr;  // owned by the connection
  bool _paused = false;
  bool _ended = false;  // the end was pulled (or the stream failed): no more pulls
  std::vector<std::int16_t> _block;

  std::atomic<bool> _played_out{false};

  // Declared last: on any way out, its thread stops before what the callbacks touch goes.
  pulse::ServerConnection _server;
};

}  // namespace

std::unique_ptr<OutputStream> open_server_playback(int sample_rate, Player& player) {
  std::unique_ptr<ServerPlayback> playback;
  try {
    playback = std::make_unique<ServerPlayback>(player);
  } catch (const pulse::ClientError& e) {
    throw PlayerError(unavailable(e.what()));
  }
  if (!playback->connect()) return nullptr;
  playback->open(sample_rate);
  return playback;
}

}  // namespace qvlf
