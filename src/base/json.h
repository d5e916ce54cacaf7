#pragma once
// The project's one JSON writer. Its output matches Python's json.dumps with ensure_ascii: separators ", " and
// ": " (or "," and ": " when indenting), non-ASCII as lower-case \uXXXX escapes with surrogate pairs above U+FFFF,
// object members in insertion order, floats in the shortest form that reads back to the same double.
// Reading uses nlohmann::ordered_json, so parsed objects keep their member order too.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qvlf {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;          // -1: one line with ", " and ": "; n >= 0: one member per line, n blanks per level
  bool ensure_ascii = true;  // escape every character outside printable ASCII
};

std::string dumps(const Json& value, const DumpOptions& options = {});

// A JSON string literal (with the quotes) for a UTF-8 text; bad bytes become U+FFFD.
std::string quote(std::string_view text, bool ensure_ascii = true);

// Python's repr of a double: "1.0", "0.1", "1e-05", "1.5e+16", "NaN", "Infinity", "-Infinity".
std::string format_double(double value);

// Parses UTF-8 JSON text; throws nlohmann::json::exception (parse_error) on invalid text, and bounds nesting
// depth so hostile input cannot exhaust the stack.
Json parse_json(std::string_view text, int max_depth = 512);

}  // namespace qvlf
