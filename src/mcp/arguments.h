#pragma once
// Reading a tool's arguments map: one rule for integers and one for "set or not", shared by the five tools so that
// an agent sees the same leniency everywhere.
#include <cstdint>
#include <string>

#include "base/json.h"

namespace qvlf {

namespace mcp {

// The member `key` of `object`, or null when `object` is not an object or has no such member.
const Json* member(const Json& object, const char* key);
// A value as an error message shows it: texts in their quoted form, anything else as JSON.
std::string shown(const Json& value);

}  // namespace mcp

// Whether an argument counts as set: anything but missing, null, false, 0, "", [] and {}.
bool _truthy(const Json* value);

// The integer rule for `limit` and `meeting_id`: missing, null, false, 0, "", [] and {} give `fallback`;
// numbers truncate toward zero; true is 1; a string of a signed decimal integer (whitespace around allowed) is
// that integer; anything else throws InvalidArgumentError naming the argument.
std::int64_t _integer_argument(const Json& arguments, const char* name, std::int64_t fallback);
// `_integer_argument` clamped to [1, maximum].
std::int64_t _limit_argument(const Json& arguments, std::int64_t fallback, std::int64_t maximum);

}  // namespace qvlf
