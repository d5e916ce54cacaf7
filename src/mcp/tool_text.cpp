/*
 * Turns values into the plain text of the tools' replies: joined lines, quoted strings and grouped
 * numbers. The functions are independent of each other and keep no state between calls.
 */
#include "mcp/tool_text.h"

#include "base/unicode.h"

namespace qvlf {

namespace mcp {

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace mcp

std::string _quoted(std::string_view text) {
  const std::u32string cps = unicode::decode(text);
  const bool has_single = cps.find(U'\'') != std::u32string::npos;
  const bool has_double = cps.find(U'"') != std::u32string::npos;
  // Single quotes, unless the text has a single quote and no double one: it's becomes "it's". With
  // both kinds present, the single quotes inside are escaped.
  const char32_t quote = has_single && !has_double ? U'"' : U'\'';
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(1, static_cast<char>(quote));
  const auto hex = [&](char prefix, char32_t cp, int digits) {
    out += '\\';
    out += prefix;
    // Highest digit first: 0x1b with two digits shifts by 4, then 0, giving \x1b.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
  };
  for (const char32_t cp : cps) {
    if (cp == U'\\' || cp == quote) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (!unicode::is_printable(cp)) {
      if (cp < 0x100) hex('x', cp, 2);
      else if (cp < 0x10000) hex('u', cp, 4);
      else hex('U', cp, 8);
    } else {
      unicode::append_utf8(out, cp);
    }
  }
  out += static_cast<char>(quote);
  return out;
}

std::string _grouped(std::int64_t value) {
  const std::string digits = std::to_string(value);
  // The minus sign is kept out of the count, so -123456 gives -123,456 and not -,123,456.
  const std::size_t sign = value < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  const std::size_t count = digits.size() - sign;
  for (std::size_t i = 0; i < count; ++i) {
    // A comma goes in wherever the digits left are a multiple of three: for 1234567, before the 2
    // and the 5.
    if (i && (count - i) % 3 == 0) out += ',';
    out += digits[sign + i];
  }
  return out;
}

}  // namespace qvlf
