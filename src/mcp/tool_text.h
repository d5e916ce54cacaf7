#pragma once
// The small pieces the tools' plain-text answers are made of.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvlf {
namespace mcp {

// Separates the fields of a meeting's line: a space, a middle dot, a space.
inline constexpr const char* DOT = " \u00B7 ";

// The lines joined by single line feeds, none after the last.
std::string join(const std::vector<std::string>& lines);

}  // namespace mcp

// A text the way Python's repr shows a str: in quotes, with backslash escapes for the unprintable.
std::string _quoted(std::string_view text);
// 1234567 -> "1,234,567".
std::string _grouped(std::int64_t value);

}  // namespace qvlf
