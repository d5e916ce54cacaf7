#pragma once
// Unicode helpers over UTF-8 std::string. Rule for bad input: every byte sequence that is not valid UTF-8 is
// replaced by U+FFFD (one per maximal invalid subpart, as Python's "replace" handler does) on the way in; every
// function here applies that rule, so no caller ever sees or produces invalid UTF-8.
// Lengths, limits and cut positions count code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace qvlf::unicode {

bool is_valid(std::string_view text);
std::string sanitize(std::string_view text);           // bad bytes -> U+FFFD; valid text unchanged
std::u32string decode(std::string_view text);          // sanitising decode
std::string encode(std::u32string_view text);          // lone surrogates and out-of-range values -> U+FFFD
void append_utf8(std::string& out, char32_t cp);

std::size_t length(std::string_view text);                              // code points
std::string take(std::string_view text, std::size_t count);             // first `count` code points
std::string slice(std::string_view text, std::size_t from, std::size_t count = std::string::npos);

std::string lower(std::string_view text);  // Unicode lower-case mapping
std::string upper(std::string_view text);  // Unicode upper-case mapping

// Python's str.isspace: categories Zs, Zl, Zp and the bidirectional classes WS, B, S.
bool is_space(char32_t cp);
bool is_alnum(char32_t cp);   // general category L* or N*
bool is_letter(char32_t cp);  // general category L*
bool is_digit(char32_t cp);   // general category Nd
// Python's str.isprintable for one character: false for Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except the ASCII space.
bool is_printable(char32_t cp);

std::string strip(std::string_view text);   // leading and trailing Unicode whitespace removed
std::string lstrip(std::string_view text);
std::string rstrip(std::string_view text);

}  // namespace qvlf::unicode
