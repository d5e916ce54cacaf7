#pragma once
// What tools/list tells an agent about the five tools.
#include "base/json.h"

namespace qvlf {

// The tool table that tools/list returns, five entries in a fixed order.
const Json& TOOLS();

}  // namespace qvlf
