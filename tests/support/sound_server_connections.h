#pragma once
// Counts this program's connections to the sound server, whatever part of it makes them: the program's own
// pa_context_connect comes before libpulse's, counts the call and hands it on. Include in one file per program.
#include <dlfcn.h>
#include <pulse/context.h>

#include <atomic>

namespace qvlf::testing {

inline std::atomic<int> sound_server_connections{0};

}  // namespace qvlf::testing

extern "C" int pa_context_connect(pa_context* context, const char* server, pa_context_flags_t flags,
                                  const pa_spawn_api* api) {
  using Connect = int (*)(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*);
  static const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "pa_context_connect"));
  ++qvlf::testing::sound_server_connections;
  return next(context, server, flags, api);
}
