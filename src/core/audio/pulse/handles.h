#pragma once
// Owning handles for libpulse objects: each is released with the library's own function.
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "base/c_handle.h"

namespace qvlf::pulse {

inline void free_context(pa_context* context) noexcept {
  pa_context_disconnect(context);
  pa_context_unref(context);
}

using Mainloop = Handle<pa_mainloop, pa_mainloop_free>;
using ThreadedMainloop = Handle<pa_threaded_mainloop, pa_threaded_mainloop_free>;
using Context = Handle<pa_context, free_context>;  // disconnected, then released
using Operation = Handle<pa_operation, pa_operation_unref>;
using Stream = Handle<pa_stream, pa_stream_unref>;

}  // namespace qvlf::pulse
