#pragma once
// The single-instance guard for window mode: an exclusive, non-blocking flock on app.lock, held until exit.
#include "base/locations.h"

namespace qvlf {

// True when this process now holds the lock (kept open for the life of the process); false when another process
// holds it or the operating system refused a step.
bool acquire(const Locations& locations);

}  // namespace qvlf
