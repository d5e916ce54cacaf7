#include "core/audio/pulse/sound_server.h"

#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <sys/time.h>

#include <algorithm>
#include <utility>

#include "core/audio/pulse/connection.h"
#include "core/audio/pulse/handles.h"

namespace qvlf {
namespace {

// A server that accepts the connection and then says nothing must not hang the window.
constexpr pa_usec_t ANSWER_TIMEOUT_US = 2'000'000;

constexpr auto ANSWER_TIMEOUT = std::chrono::microseconds(ANSWER_TIMEOUT_US);

constexpr auto WATCHED = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                             PA_SUBSCRIPTION_MASK_SERVER);

struct Query {
  ServerInputs inputs;
  int pending = 0;  // replies still to come
  bool failed = false;
  bool timed_out = false;
  std::function<void(Query&)> done;  // runs once the last reply is in

  void replied() {
    if (--pending == 0 && done) done(*this);
  }
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* query = static_cast<Query*>(data);
  if (info) {
    if (info->default_source_name) query->inputs.default_source = info->default_source_name;
    if (info->default_sink_name) query->inputs.default_sink = info->default_sink_name;
  } else {
    query->failed = true;
  }
  query->replied();
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* query = static_cast<Query*>(data);
  if (eol != 0) {
    if (eol < 0) query->failed = true;
    query->replied();
    return;
  }
  ServerSource source;
  source.index = info->index;
  source.name = info->name ? info->name : "";
  source.description = info->description ? info->description : "";
  source.channels = info->sample_spec.channels;
  source.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  query->inputs.sources.push_back(std::move(source));
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* query = static_cast<Query*>(data);
  if (eol != 0) {
    if (eol < 0) query->failed = true;
    query->replied();
    return;
  }
  query->inputs.sinks.push_back(ServerSink{info->name ? info->name : "",
                                           info->monitor_source_name ? info->monitor_source_name : ""});
}

void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  static_cast<Query*>(data)->timed_out = true;
}

// Asks for the server's defaults, sources and sinks; `query.done` runs when all three have answered. False when
// the context takes no request (it is failing, and its end is reported anyway).
bool ask(pa_context* context, Query& query) {
  query.inputs = {};
  query.failed = false;
  query.pending = 3;
  const pulse::Operation server(pa_context_get_server_info(context, on_server, &query));
  const pulse::Operation sources(pa_context_get_source_info_list(context, on_source, &query));
  const pulse::Operation sinks(pa_context_get_sink_info_list(context, on_sink, &query));
  return server && sources && sinks;
}

}  // namespace

std::optional<ServerInputs> query_sound_server() {
  pulse::Mainloop loop(pa_mainloop_new());
  if (!loop) return std::nullopt;
  pa_mainloop_api* api = pa_mainloop_get_api(loop.get());
  Query query;

  timeval deadline{};
  pa_timeval_add(pa_gettimeofday(&deadline), ANSWER_TIMEOUT_US);
  pa_time_event* timer = api->time_new(api, &deadline, on_timeout, &query);

  // The context is released before the loop it lives on (declared after it).
  pulse::Context context(pa_context_new(api, "quiverleaf input list"));
  const auto finish = [&] {
    if (timer) api->time_free(timer);
  };
  if (!context || pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    finish();
    return std::nullopt;
  }
  const auto run_until = [&](auto done) {
    while (!done() && !query.timed_out) {
      if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) return false;
    }
    return done();
  };
  const bool connected = run_until([&] {
    const pa_context_state_t state = pa_context_get_state(context.get());
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!connected || pa_context_get_state(context.get()) != PA_CONTEXT_READY) {
    finish();
    return std::nullopt;
  }

  if (!ask(context.get(), query)) {
    finish();
    return std::nullopt;
  }
  const bool answered = run_until([&] {
    return query.pending == 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get()));
  });
  finish();
  if (!answered || query.pending != 0 || query.failed) return std::nullopt;
  return std::move(query.inputs);
}

// ---------------------------------------------------------------------------------------------------------------
// The watch

// What one connection's callbacks keep, on the loop's thread with its lock held. Outlives the connection.
struct SoundServerWatch::Session {
  SoundServerWatch* watch = nullptr;
  pa_context* context = nullptr;
  Query query;
  bool reading = false;  // a read of the lists is under way
  bool stale = false;    // something changed while reading: read once more after it

  void read() {
    stale = false;
    reading = ask(context, query);
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* data) {
    auto* self = static_cast<Session*>(data);
    if (self->reading) {
      self->stale = true;
    } else {
      self->read();
    }
  }

  void on_read(Query& answered) {
    reading = false;
    if (!answered.failed) watch->_hand_over(std::move(answered.inputs));
    if (stale) read();
  }
};

SoundServerWatch::SoundServerWatch(Listener listener, Retry retry)
    : _listener(std::move(listener)), _retry(retry), _thread([this](std::stop_token stop) { _run(stop); }) {}

SoundServerWatch::~SoundServerWatch() = default;  // the thread is asked to stop and joined

void SoundServerWatch::_run(std::stop_token stop) {
  std::chrono::milliseconds wait = _retry.first;
  while (!stop.stop_requested()) {
    const bool answered = _watch_one(stop);
    if (stop.stop_requested()) return;
    // A server that was there is likely back soon (a restart): the first wait after it is the short one.
    if (answered) {
      wait = _retry.first;
    } else {
      _tell(std::nullopt);
    }
    {
      std::unique_lock lock(_lock);
      _changed.wait_for(lock, stop, wait, [] { return false; });
    }
    if (!answered) wait = std::min(wait * 2, _retry.longest);
  }
}

bool SoundServerWatch::_watch_one(std::stop_token stop) {
  {
    std::lock_guard lock(_lock);
    _answer.reset();
    _gone = false;
  }
  Session session;  // before the connection, whose loop thread uses it until the connection goes
  session.watch = this;
  session.query.done = [&session](Query& answered) { session.on_read(answered); };
  std::optional<pulse::ServerConnection> connection;
  try {
    connection.emplace("quiverleaf input watch", [this] { _lost(); });
  } catch (const pulse::ClientError&) {
    return false;
  }
  {
    pulse::ServerConnection::Locked locked(*connection);
    pulse::ServerConnection::Deadline deadline(*connection, ANSWER_TIMEOUT);
    if (!connection->wait_ready(deadline)) return false;
    session.context = connection->context();
    // Subscribed before the first read, so no change falls between the two.
    pa_context_set_subscribe_callback(session.context, Session::on_event, &session);
    const pulse::Operation subscribed(pa_context_subscribe(session.context, WATCHED, nullptr, nullptr));
    if (!subscribed) return false;
    session.read();
  }
  // A server that takes the connection but does not answer within the give-up time is as good as none.
  bool answered = false;
  const auto give_up = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
  std::unique_lock lock(_lock);
  for (;;) {
    const auto news = [&] { return _answer.has_value() || _gone; };
    if (answered) {
      _changed.wait(lock, stop, news);
    } else {
      _changed.wait_until(lock, stop, give_up, news);
    }
    if (_answer && !stop.stop_requested()) {
      const ServerInputs inputs = std::move(*_answer);
      _answer.reset();
      lock.unlock();
      _tell(inputs);
      answered = true;
      lock.lock();
      continue;
    }
    // Stopped, the connection ended, or no first answer in time. The lock goes before the connection: its loop
    // thread may be waiting for it in a callback that the connection's stop waits for.
    lock.unlock();
    return answered;
  }
}

void SoundServerWatch::_tell(const std::optional<ServerInputs>& answer) {
  if (_told && *_told == answer) return;
  _told = answer;
  if (_listener) _listener(answer);
}

void SoundServerWatch::_hand_over(ServerInputs inputs) {
  {
    std::lock_guard lock(_lock);
    _answer = std::move(inputs);  // a newer read replaces one not told yet
  }
  _changed.notify_all();
}

void SoundServerWatch::_lost() {
  {
    std::lock_guard lock(_lock);
    _gone = true;
  }
  _changed.notify_all();
}

}  // namespace qvlf
