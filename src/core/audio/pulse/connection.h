#pragma once
// One connection to the desktop's sound server (PulseAudio, or PipeWire's pulse server) on a thread of its own:
// libpulse's threaded loop, the context on it and the streams opened through it, stopped and released in order.
#include <pulse/sample.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/audio/pulse/handles.h"

namespace qvlf::pulse {

// The client library cannot start (no memory, no thread). what() is "the sound server's client could not start."
struct ClientError : std::runtime_error {
  ClientError();
};

// Thread: made, used and destroyed on its owner's thread. Every call but stop() and the destructor is made with
// the loop's lock held (Locked). The loop's own thread runs the context's and the streams' callbacks with that
// lock held; a callback wakes the owner's wait with signal(). An owner declares its connection after everything
// the callbacks touch, so the connection, and with it the loop's thread, is gone first.
class ServerConnection {
 public:
  class Locked;
  class Deadline;

  // Starts the loop's thread and asks the server for a connection as `client_name`; never starts a server.
  // `on_lost` runs on the loop's thread, with the lock held, when a connection that was ready fails or ends.
  // Throws ClientError.
  ServerConnection(const char* client_name, std::function<void()> on_lost);
  // stop(), then the streams, the context and the loop are released, in that order.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Waits for the server's answer until `deadline`: true once the connection is ready; false when no server
  // runs, it refused, or it stayed silent.
  bool wait_ready(const Deadline& deadline);
  // Waits for signal() while busy() holds and `deadline` has not passed.
  template <class Busy>
  void wait_while(const Deadline& deadline, Busy busy);
  // Wakes the owner's wait. For callbacks, on the loop's thread.
  void signal() noexcept;

  // A new stream of `format` on this connection, owned by it; nullptr when the server refuses one (error()
  // says why). stop() disconnects it and clears its state, read and write callbacks.
  pa_stream* new_stream(const char* name, const pa_sample_spec& format);
  // The server's last error, a phrase without a full stop ("Connection refused").
  std::string error() const;
  // The context, for requests beyond streams (introspection, subscriptions); owned by this connection.
  pa_context* context() const { return _context.get(); }

  // Stops the loop's thread and joins it. First every stream is disconnected and loses its callbacks, and the
  // context loses its own, so no callback runs after it; what the server still holds for a stream is dropped.
  // Without the lock; a second call does nothing. Never throws.
  void stop() noexcept;

 private:
  static void on_context_state(pa_context* context, void* data);
  void _wait() noexcept;

  // Released in reverse: the streams, then the context, then the loop.
  ThreadedMainloop _loop;
  Context _context;
  std::vector<Stream> _streams;
  const std::function<void()> _on_lost;
  bool _running = false;  // the loop's thread runs; owner's thread only
  bool _ready = false;    // under the lock
};

// The loop's lock for a scope. From the owner's thread, never from a callback (which has it already).
class ServerConnection::Locked {
 public:
  explicit Locked(ServerConnection& connection);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* _loop;
};

// A limit on waits that passes `timeout` after it is made, so a server that stops answering cannot hang the
// owner. Made and destroyed inside a Locked scope.
class ServerConnection::Deadline {
 public:
  Deadline(ServerConnection& connection, std::chrono::microseconds timeout);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const { return _passed; }

 private:
  static void on_time(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* data);

  ServerConnection& _connection;
  pa_mainloop_api* _api;
  pa_time_event* _timer;
  bool _passed = false;  // under the lock
};

template <class Busy>
void ServerConnection::wait_while(const Deadline& deadline, Busy busy) {
  while (busy() && !deadline.passed()) _wait();
}

}  // namespace qvlf::pulse
