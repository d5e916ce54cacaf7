/*
 * Runs libpulse's threaded main loop and turns its callbacks into waits that an owner can bound by
 * time. Context and timer callbacks record what happened on the loop's thread and then call
 * signal(); the owner, holding the loop's lock, tests its condition again after each wake. The
 * wait gives up that lock while it sleeps, which is what lets the callbacks run.
 */
#include "core/audio/pulse/connection.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

#include <sys/time.h>

#include <utility>

namespace qvlf::pulse {

ClientError::ClientError() : std::runtime_error("the sound server's client could not start.") {}

ServerConnection::ServerConnection(const char* client_name, std::function<void()> on_lost)
    : _on_lost(std::move(on_lost)) {
  _loop.reset(pa_threaded_mainloop_new());
  if (!_loop) throw ClientError();
  _context.reset(pa_context_new(pa_threaded_mainloop_get_api(_loop.get()), client_name));
  if (!_context) throw ClientError();
  pa_context_set_state_callback(_context.get(), on_context_state, this);
  // Refused at once (no server to be found): the context has failed and wait_ready says so without the thread.
  if (pa_context_connect(_context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
  if (pa_threaded_mainloop_start(_loop.get()) < 0) {
    // A throwing constructor skips the destructor, yet the context handle still disconnects on
    // release, so the callback must be cleared here too.
    pa_context_set_state_callback(_context.get(), nullptr, nullptr);
    throw ClientError();
  }
  _running = true;
}

ServerConnection::~ServerConnection() {
  stop();
  // Releasing the context reports its end: not to this object, half destroyed by then.
  if (_context) pa_context_set_state_callback(_context.get(), nullptr, nullptr);
}

bool ServerConnection::wait_ready(const Deadline& deadline) {
  // Connecting and authorizing states keep the wait going; ready, failed and terminated all end
  // it, so the state is read once more to tell them apart.
  wait_while(deadline, [&] {
    const pa_context_state_t state = pa_context_get_state(_context.get());
    return PA_CONTEXT_IS_GOOD(state) && state != PA_CONTEXT_READY;
  });
  return pa_context_get_state(_context.get()) == PA_CONTEXT_READY;
}

void ServerConnection::signal() noexcept { pa_threaded_mainloop_signal(_loop.get(), 0); }

void ServerConnection::_wait() noexcept { pa_threaded_mainloop_wait(_loop.get()); }

pa_stream* ServerConnection::new_stream(const char* name, const pa_sample_spec& format) {
  Stream stream(pa_stream_new(_context.get(), name, &format, nullptr));
  if (!stream) return nullptr;
  _streams.push_back(std::move(stream));
  // Growth of the vector moves the handles, not the streams, so pointers given out earlier stay
  // valid.
  return _streams.back().get();
}

std::string ServerConnection::error() const { return pa_strerror(pa_context_errno(_context.get())); }

void ServerConnection::stop() noexcept {
  if (!_running) return;
  pa_threaded_mainloop_lock(_loop.get());
  for (const Stream& stream : _streams) {
    // Callbacks go before the disconnect, so the owner does not take this shutdown for a lost
    // stream.
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_write_callback(stream.get(), nullptr, nullptr);
    pa_stream_disconnect(stream.get());
  }
  pa_context_set_state_callback(_context.get(), nullptr, nullptr);
  // Stopping joins the loop's thread, which needs this lock to finish; holding it would deadlock.
  pa_threaded_mainloop_unlock(_loop.get());
  pa_threaded_mainloop_stop(_loop.get());
  _running = false;
}

void ServerConnection::on_context_state(pa_context* context, void* data) {
  auto* self = static_cast<ServerConnection*>(data);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    // Remembered so that a failure while still connecting reaches only wait_ready, and a loss is
    // reported once.
    self->_ready = true;
  } else if (!PA_CONTEXT_IS_GOOD(state) && self->_ready) {
    self->_ready = false;
    if (self->_on_lost) self->_on_lost();
  }
  self->signal();
}

ServerConnection::Locked::Locked(ServerConnection& connection) : _loop(connection._loop.get()) {
  pa_threaded_mainloop_lock(_loop);
}

ServerConnection::Locked::~Locked() { pa_threaded_mainloop_unlock(_loop); }

ServerConnection::Deadline::Deadline(ServerConnection& connection, std::chrono::microseconds timeout)
    : _connection(connection), _api(pa_threaded_mainloop_get_api(connection._loop.get())) {
  timeval at{};
  // The timer takes an absolute time: now plus the timeout, so 2 s adds 2,000,000 microseconds.
  pa_timeval_add(pa_gettimeofday(&at), static_cast<pa_usec_t>(timeout.count()));
  _timer = _api->time_new(_api, &at, on_time, this);
  // Without a timer no wait could end by time; it ends now instead.
  if (!_timer) _passed = true;
}

ServerConnection::Deadline::~Deadline() {
  if (_timer) _api->time_free(_timer);
}

void ServerConnection::Deadline::on_time(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* self = static_cast<Deadline*>(data);
  self->_passed = true;
  // Without this wake, a silent server would leave the owner asleep with the limit already passed.
  self->_connection.signal();
}

}  // namespace qvlf::pulse
