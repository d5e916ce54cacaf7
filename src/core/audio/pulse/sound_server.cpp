#include "core/audio/pulse/sound_server.h"

#include <pulse/introspect.h>
#include <pulse/timeval.h>

#include <sys/time.h>

#include "core/audio/pulse/handles.h"

namespace qvlf {
namespace {

// A server that accepts the connection and then says nothing must not hang the window.
constexpr pa_usec_t ANSWER_TIMEOUT_US = 2'000'000;

struct Query {
  ServerInputs inputs;
  int pending = 0;  // replies still to come
  bool failed = false;
  bool timed_out = false;
};

void on_server(pa_context*, const pa_server_info* info, void* data) {
  auto* query = static_cast<Query*>(data);
  if (info) {
    if (info->default_source_name) query->inputs.default_source = info->default_source_name;
    if (info->default_sink_name) query->inputs.default_sink = info->default_sink_name;
  } else {
    query->failed = true;
  }
  --query->pending;
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* query = static_cast<Query*>(data);
  if (eol != 0) {
    if (eol < 0) query->failed = true;
    --query->pending;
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
    --query->pending;
    return;
  }
  query->inputs.sinks.push_back(ServerSink{info->name ? info->name : "",
                                           info->monitor_source_name ? info->monitor_source_name : ""});
}

void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  static_cast<Query*>(data)->timed_out = true;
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

  pulse::Operation server(pa_context_get_server_info(context.get(), on_server, &query));
  pulse::Operation sources(pa_context_get_source_info_list(context.get(), on_source, &query));
  pulse::Operation sinks(pa_context_get_sink_info_list(context.get(), on_sink, &query));
  query.pending = 3;
  if (!server || !sources || !sinks) {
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

}  // namespace qvlf
