/*
 * Captures one or more PulseAudio sources together and feeds their mix to a Recorder. Two threads
 * share the work: PulseAudio's loop thread pushes each source's samples into the mixer, and a
 * writer thread pulls mixed blocks and hands them on. _mix_lock guards the mixer and the wake-up
 * flags between them, while the loop's own lock guards the PulseAudio objects. Construction
 * connects, opens all streams paused, starts them and only then starts the writer; destruction
 * stops the loop first so the writer can drain what is left.
 */
#include "core/pulse_capture.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

#include <sys/time.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/pulse_handles.h"
#include "core/stream_mixer.h"

namespace qvlf {
namespace {

// The server delivers a block about this often; the mixer's jitter buffer absorbs the rest.
constexpr int BLOCKS_PER_SECOND = 50;
// Connecting and opening the sources must not hang a Record press on a server that stopped answering.
constexpr pa_usec_t OPEN_TIMEOUT_US = 5'000'000;
constexpr std::size_t WRITE_BLOCK_FRAMES = 1024;

class ServerCapture final : public InputStream {
 public:
  ServerCapture(const std::vector<std::string>& sources, int sample_rate, Recorder& recorder)
      : _recorder(recorder), _mixer(static_cast<int>(sources.size()), sample_rate) {
    _loop.reset(pa_threaded_mainloop_new());
    if (!_loop) throw RecorderError("Audio support is unavailable: the sound server's client could not start.");
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(_loop.get());
    _context.reset(pa_context_new(api, "Quiverleaf recording"));
    if (!_context) throw RecorderError("Audio support is unavailable: the sound server's client could not start.");
    // Set before the connection starts and before the loop's thread runs, so no state change can
    // be missed.
    pa_context_set_state_callback(_context.get(), on_context_state, this);
    // PA_CONTEXT_NOAUTOSPAWN keeps the client from launching a sound server when none is running;
    // connecting fails instead.
    if (pa_context_connect(_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      throw RecorderError(NO_INPUT_MESSAGE);
    if (pa_threaded_mainloop_start(_loop.get()) < 0)
      throw RecorderError("Audio support is unavailable: the sound server's client could not start.");
    _running = true;
    // A constructor that throws gets no destructor call, so the running loop has to be stopped
    // here before the members are destroyed.
    try {
      _open(sources, sample_rate);
    } catch (...) {
      _shut_down();
      throw;
    }
    // Started only once nothing else can throw: destroying a std::thread that is still joinable
    // would terminate the program.
    _writer = std::thread([this] { _write_loop(); });
  }

  ~ServerCapture() override {
    // The loop goes first, so no more audio is pushed; the writer then empties the mixer before it
    // sees _stopping and returns.
    _shut_down();
    {
      // Setting the flag under the lock keeps the writer from missing it between testing its
      // condition and going to sleep.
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
    pulse::Stream stream;
  };

  // Under the loop's lock: connect, open the sources corked, then start them in one go.
  void _open(const std::vector<std::string>& sources, int sample_rate) {
    // Held for the whole of opening. pa_threaded_mainloop_wait releases it while sleeping, which
    // is what lets the callbacks run.
    pa_threaded_mainloop_lock(_loop.get());
    struct Unlock {
      pa_threaded_mainloop* loop;
      ~Unlock() { pa_threaded_mainloop_unlock(loop); }
    } unlock{_loop.get()};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(_loop.get());
    // One absolute deadline covers both connecting and opening all the sources, not five seconds
    // for each.
    timeval deadline{};
    pa_timeval_add(pa_gettimeofday(&deadline), OPEN_TIMEOUT_US);
    pa_time_event* timer = api->time_new(api, &deadline, on_timeout, this);
    // Declared after `unlock`, so it is destroyed first and the timer is freed while the loop's
    // lock is still held.
    struct FreeTimer {
      pa_mainloop_api* api;
      pa_time_event* timer;
      ~FreeTimer() { if (timer) api->time_free(timer); }
    } free_timer{api, timer};

    // Each callback signal only means that something changed, so the condition is tested again
    // after every wake-up.
    const auto wait_while = [&](auto busy) {
      while (busy() && !_timed_out) pa_threaded_mainloop_wait(_loop.get());
    };
    wait_while([&] { return PA_CONTEXT_IS_GOOD(pa_context_get_state(_context.get())) &&
                            pa_context_get_state(_context.get()) != PA_CONTEXT_READY; });
    if (pa_context_get_state(_context.get()) != PA_CONTEXT_READY) throw RecorderError(NO_INPUT_MESSAGE);

    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(sample_rate), 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The fragment size is in bytes: at 48000 Hz, 20 ms is 960 mono float frames, or 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(1'000'000 / BLOCKS_PER_SECOND, &format));
    // Corked until every source is open; never moved to another source, so a source that goes away ends the
    // recording instead of silently switching what it hears.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_START_CORKED);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      // On the heap because its address is given to the callbacks; growing the vector moves the
      // pointers but not the Side objects.
      auto side = std::make_unique<Side>(Side{this, static_cast<int>(i), nullptr});
      side->stream.reset(pa_stream_new(_context.get(), "Recording", &format, nullptr));
      if (!side->stream) throw RecorderError(_server_error());
      pa_stream_set_state_callback(side->stream.get(), on_stream_state, side.get());
      pa_stream_set_read_callback(side->stream.get(), on_read, side.get());
      if (pa_stream_connect_record(side->stream.get(), sources[i].c_str(), &attr, flags) < 0)
        throw RecorderError(_server_error());
      _sides.push_back(std::move(side));
    }
    const auto state_of = [](const Side& side) { return pa_stream_get_state(side.stream.get()); };
    // One failed stream ends the wait at once, even while others are still opening; the loop after
    // it then finds the stream that is not ready and throws.
    wait_while([&] {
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
        throw RecorderError(_timed_out ? std::string("The sound server did not answer.") : _server_error());
      }
    }
    // All sources start in one pass under the lock, so their recordings begin close together. The
    // requests are not waited for.
    for (const auto& side : _sides) pulse::Operation(pa_stream_cork(side->stream.get(), 0, nullptr, nullptr));
    // Set while the loop's lock is still held, so no callback can see the streams started and the
    // flag unset.
    _started = true;
  }

  std::string _server_error() const {
    return std::string("The input could not be opened: ") + pa_strerror(pa_context_errno(_context.get())) + ".";
  }

  // Stops the server's thread; no callback runs after it. Safe to call twice.
  void _shut_down() noexcept {
    if (!_running) return;
    // Callbacks are removed before disconnecting; otherwise the teardown's own state changes would
    // reach _end() and look like a lost input.
    pa_threaded_mainloop_lock(_loop.get());
    for (const auto& side : _sides) {
      pa_stream_set_read_callback(side->stream.get(), nullptr, nullptr);
      pa_stream_set_state_callback(side->stream.get(), nullptr, nullptr);
      pa_stream_disconnect(side->stream.get());
    }
    pa_context_set_state_callback(_context.get(), nullptr, nullptr);
    // The lock must be released before stopping, because pa_threaded_mainloop_stop waits for a
    // thread that needs this lock to finish.
    pa_threaded_mainloop_unlock(_loop.get());
    pa_threaded_mainloop_stop(_loop.get());
    _running = false;
  }

  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
    auto* self = static_cast<ServerCapture*>(data);
    self->_timed_out = true;
    pa_threaded_mainloop_signal(self->_loop.get(), 0);
  }

  // Every state change signals, so the constructor's wait sees progress as well as failure; only a
  // failed or terminated context ends the recording.
  static void on_context_state(pa_context* context, void* data) {
    auto* self = static_cast<ServerCapture*>(data);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) self->_end();
    pa_threaded_mainloop_signal(self->_loop.get(), 0);
  }

  static void on_stream_state(pa_stream* stream, void* data) {
    auto* side = static_cast<Side*>(data);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) side->owner->_end();
    pa_threaded_mainloop_signal(side->owner->_loop.get(), 0);
  }

  // The server's thread, with the loop's lock held: everything readable goes to the mixer.
  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* side = static_cast<Side*>(data);
    ServerCapture* self = side->owner;
    bool any = false;
    for (;;) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      // A size of zero means nothing is queued. A null pointer with a size above zero is a hole,
      // which still has to be dropped.
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
      const std::size_t frames = size / sizeof(float);
      {
        std::lock_guard guard(self->_mix_lock);
        if (bytes) {
          self->_mixer.push(side->index, std::span(static_cast<const float*>(bytes), frames));
        } else {
          // A hole: audio the server lost. Silence of the same length keeps the timing.
          static constexpr std::array<float, 512> SILENCE{};
          // Pushed in pieces of up to 512 frames: a hole of 960 goes in as 512 and then 448.
          for (std::size_t done = 0; done < frames; done += SILENCE.size())
            self->_mixer.push(side->index, std::span(SILENCE.data(), std::min(SILENCE.size(), frames - done)));
        }
        self->_fresh = true;
      }
      any = true;
      // The peeked memory belongs to the stream and is valid only until this call, so the push has
      // to come first.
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

  void _write_loop() {
    std::array<float, WRITE_BLOCK_FRAMES> block{};
    std::unique_lock lock(_mix_lock);
    for (;;) {
      _wake.wait(lock, [&] { return _fresh || _ended || _stopping; });
      // Cleared before pulling. Audio pushed while the lock is released below sets it again, so
      // the next wait returns at once.
      _fresh = false;
      for (;;) {
        const std::size_t frames = _mixer.pull(block);
        if (frames == 0) break;
        // The file is written outside the lock: the server's thread never waits for it.
        lock.unlock();
        _recorder._on_audio(block.data(), frames, 1);
        lock.lock();
      }
      // Tested only after the mixer is drained, and before _ended, so a capture being closed does
      // not also report its input as gone.
      if (_stopping) return;
      if (_ended) {
        lock.unlock();
        // Called on the writer thread with the lock released, after the last block was delivered;
        // the thread then ends.
        _recorder._on_input_gone();
        return;
      }
    }
  }

  Recorder& _recorder;
  // Members are destroyed in reverse order, so the streams go before the context and the context
  // before the loop they depend on.
  pulse::ThreadedMainloop _loop;
  pulse::Context _context;
  std::vector<std::unique_ptr<Side>> _sides;
  bool _running = false;  // the loop's thread runs
  bool _timed_out = false;
  std::atomic<bool> _started{false};

  std::mutex _mix_lock;  // guards the mixer and the flags below
  std::condition_variable _wake;
  StreamMixer _mixer;
  bool _fresh = false;
  bool _ended = false;
  bool _stopping = false;

  std::thread _writer;  // started last, joined first
};

}  // namespace

// The returned stream is already recording. `recorder` is kept by reference and called from the
// writer thread, so it must outlive the stream; failures to open throw RecorderError.
std::unique_ptr<InputStream> open_server_capture(const std::vector<std::string>& sources, int sample_rate,
                                                 Recorder& recorder) {
  return std::make_unique<ServerCapture>(sources, sample_rate, recorder);
}

}  // namespace qvlf
