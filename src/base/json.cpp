/*
 * Turns a Json tree into text by recursion into one growing string, with strings and member names
 * going through append_quoted and doubles through format_double. Parsing is left to the library,
 * with a callback that watches the nesting depth. Both public writers share the same escaping, so
 * quote gives the same literal that dumps would write for that string.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/unicode.h"

namespace qvlf {
namespace {

// Pads to four digits but does not cut longer values, so callers pass at most 0xFFFF and split
// larger code points first.
void append_escape(std::string& out, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u%04x", value);
  out += buf;
}

void append_quoted(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  for (char32_t cp : unicode::decode(text)) {
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // Control characters must be escaped in JSON whatever the options say; DEL (0x7F) is escaped
    // only with ensure_ascii.
    if (cp < 0x20 || (ensure_ascii && cp >= 0x7F)) {
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_escape(out, 0xD800 + (v >> 10));
        append_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_escape(out, cp);
      }
    } else {
      unicode::append_utf8(out, cp);
    }
  }
  out += '"';
}

// `level` is the depth of the value itself: its members are indented one level deeper and its
// closing bracket returns to `level`.
void write(std::string& out, const Json& value, const DumpOptions& options, int level) {
  const bool pretty = options.indent >= 0;
  // Call only when pretty: an indent of -1 would turn into a huge count in the cast.
  const auto newline = [&](int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(options.indent) * static_cast<std::size_t>(depth), ' ');
  };
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_double(value.get<double>()); return;
    case Json::value_t::string: append_quoted(out, value.get_ref<const std::string&>(), options.ensure_ascii); return;
    case Json::value_t::array: {
      // An empty array stays "[]" even when indenting, with no line break inside.
      if (value.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(level + 1);
        write(out, item, options, level + 1);
      }
      if (pretty) newline(level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(level + 1);
        append_quoted(out, it.key(), options.ensure_ascii);
        out += ": ";
        write(out, it.value(), options, level + 1);
      }
      if (pretty) newline(level);
      out += '}';
      return;
    }
    // Neither kind has a JSON form, so null keeps the output well-formed.
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; return;
  }
}

}  // namespace

// Takes the shortest digits from to_chars and lays them out again, because its choice between
// plain and exponent form differs from Python's. 0.0001 has digits "1" and decpt -3, so it is
// written "0.0001"; 0.00001 has decpt -4 and becomes "1e-05". At the upper end 1e15 is still
// written out in full, while 1e16 becomes "1e+16".
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Shortest round-trip digits, in scientific form: [-]d[.ddd]e(+|-)XX
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') { sign = "-"; sci.remove_prefix(1); }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) if (c != '.') digits += c;
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const int decpt = exponent + 1;  // value = 0.digits * 10^decpt
  std::string out = sign;
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: "125" with decpt 2 gives "12.5".
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp[16];
  // The exponent has at least two digits and grows to three when needed, as in "1e+100".
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp;
  return out;
}

std::string quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text, ensure_ascii);
  return out;
}

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  write(out, value, options, 0);
  return out;
}

Json parse_json(std::string_view text, int max_depth) {
  // Throws rather than returning false, because false would only drop the value and let the parser
  // go on.
  Json::parser_callback_t guard = [max_depth](int depth, Json::parse_event_t, Json&) {
    if (depth > max_depth) throw std::length_error("JSON nested too deeply");
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), guard);
  } catch (const std::length_error&) {
    // Turned into the library's own parse_error, so callers handle deep nesting and malformed text
    // in the same catch.
    throw Json::parse_error::create(101, 0, "nested too deeply", nullptr);
  }
}

}  // namespace qvlf
