/*
 * Reads values out of the JSON map an agent sends with a tool call. _limit_argument() clamps what
 * _integer_argument() returns, which in turn uses _truthy() to decide between the fallback and a
 * conversion by JSON type. Numbers too large for 64 bits saturate instead of failing, so only
 * input that is no number at all raises an error.
 */
#include "mcp/arguments.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "base/errors.h"
#include "base/unicode.h"
#include "mcp/tool_text.h"

namespace qvlf {
namespace {

std::int64_t saturated(double value) {
  // Slightly below 2^63 (about 9.223e18), since casting a double outside the int64 range is
  // undefined. 1e19 gives the maximum, and -2.7 truncates to -2.
  constexpr double LIMIT = 9.2e18;
  if (value >= LIMIT) return std::numeric_limits<std::int64_t>::max();
  if (value <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Rejects the empty text and a sign standing alone.
  if (i == text.size()) return std::nullopt;
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const int digit = text[i] - '0';
    // Tested before multiplying, so signed arithmetic never overflows. The loop still runs on
    // after an overflow, so that a later non-digit makes the whole text invalid rather than huge.
    if (value > (MAX - digit) / 10) overflow = true;
    else value = value * 10 + digit;
  }
  if (overflow) return negative ? std::numeric_limits<std::int64_t>::min() : MAX;
  return negative ? -value : value;
}

}  // namespace

namespace mcp {

// The pointer leads into `object` itself and is good only while that value lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string shown(const Json& value) { return value.is_string() ? _quoted(value.get_ref<const std::string&>()) : dumps(value); }

}  // namespace mcp

// Strings are judged by emptiness alone, so "0" and "false" count as set.
bool _truthy(const Json* value) {
  if (!value) return false;
  switch (value->type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value->get<bool>();
    case Json::value_t::number_integer: return value->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value->get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value->get<double>() != 0.0;
    case Json::value_t::string: return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value->empty();
    default: return true;
  }
}

std::int64_t _integer_argument(const Json& arguments, const char* name, std::int64_t fallback) {
  const Json* value = mcp::member(arguments, name);
  // Past this line the value is non-null and not empty, which is why a boolean below can only be
  // true.
  if (!_truthy(value)) return fallback;
  switch (value->type()) {
    case Json::value_t::boolean: return 1;
    case Json::value_t::number_integer: return value->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const std::uint64_t v = value->get<std::uint64_t>();
      constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return v > MAX ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
    }
    case Json::value_t::number_float: return saturated(value->get<double>());
    case Json::value_t::string:
      if (const auto parsed = parse_decimal(unicode::strip(value->get_ref<const std::string&>()))) return *parsed;
      break;
    default: break;
  }
  throw InvalidArgumentError(std::string(name) + " must be a whole number, not " + mcp::shown(*value) + ".");
}

std::int64_t _limit_argument(const Json& arguments, std::int64_t fallback, std::int64_t maximum) {
  const std::int64_t value = _integer_argument(arguments, "limit", fallback);
  return value < 1 ? 1 : value > maximum ? maximum : value;
}

}  // namespace qvlf
