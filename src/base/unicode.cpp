/*
 * Text enters through next, which reads one code point at a time and turns bad sequences into
 * U+FFFD, and leaves through append_utf8, which refuses values UTF-8 cannot carry. Most functions
 * are a for_each loop between these two. Functions that cut text clean it first and then work with
 * byte offsets, while stripping goes through a UTF-32 copy. The character tests ask utf8proc for
 * the general category.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace qvlf::unicode {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at text[i]; on an invalid sequence returns REPLACEMENT and consumes the maximal invalid
// subpart (at least one byte), following the Unicode "best practice" that Python's decoder also follows.
char32_t next(std::string_view text, std::size_t& i) {
  // Bytes are read as unsigned, since a plain char may be negative and would break the range
  // tests.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) { ++i; return b0; }
  int need;
  char32_t cp;
  // These bounds hold for the second byte only; later bytes always span 0x80 to 0xBF. Raising the
  // lower bound after E0 and F0 rejects overlong forms, and lowering the upper one after F4 stops
  // at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else { ++i; return REPLACEMENT; }
  std::size_t k = i + 1;
  for (int n = 0; n < need; ++n, ++k) {
    if (k >= text.size()) { i = k; return REPLACEMENT; }
    const unsigned char b = byte(k);
    const unsigned char l = n == 0 ? lo : 0x80, h = n == 0 ? hi : 0xBF;
    // The offending byte is not consumed, as it may start a character of its own: E2 82 41 gives
    // U+FFFD and then "A".
    if (b < l || b > h) { i = k; return REPLACEMENT; }
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

template <class F>
void for_each(std::string_view text, F&& f) {
  // Ends on any input because next moves i forward by at least one byte.
  for (std::size_t i = 0; i < text.size();) f(next(text, i));
}

// A count past the end gives the size of the text, so callers can cut there without a range check.
std::size_t offset_of(std::string_view text, std::size_t count) {  // byte offset of code point `count` (valid text)
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) next(text, i);
  return i;
}

// Callers rule out values above 0x10FFFF before the cast to a signed number.
int32_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Replacing first keeps the branches below to encodable values, such as U+00E9, which becomes C3
  // A9.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t before = i;
    // The length alone cannot tell the two apart, since a cut-off four-byte sequence can also
    // consume three bytes; the bytes are compared as well.
    if (next(text, i) == REPLACEMENT) {
      // A literal U+FFFD is valid; a replacement produced by a bad sequence is not.
      if (i - before != 3 || text.substr(before, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string sanitize(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for_each(text, [&](char32_t cp) { append_utf8(out, cp); });
  return out;
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for_each(text, [&](char32_t cp) { out += cp; });
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for_each(text, [&](char32_t) { ++n; });
  return n;
}

std::string take(std::string_view text, std::size_t count) { return slice(text, 0, count); }

// Cleaning first makes the byte offsets reliable. For "héllo" from 1 with count 2, begin is 1 and
// the two code points take three bytes, so the result is "él". A start past the end gives an empty
// string.
std::string slice(std::string_view text, std::size_t from, std::size_t count) {
  const std::string clean = sanitize(text);
  const std::string_view view(clean);
  const std::size_t begin = offset_of(view, from);
  if (count == std::string::npos) return std::string(view.substr(begin));
  const std::size_t end = begin + offset_of(view.substr(begin), count);
  return std::string(view.substr(begin, end - begin));
}

// Maps one code point to one, so the length in code points stays the same although the number of
// bytes may change.
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each(text, [&](char32_t cp) {
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  });
  return out;
}

std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each(text, [&](char32_t cp) {
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
  });
  return out;
}

bool is_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp > 0x10FFFF) return false;
  const int32_t c = category(cp);
  if (c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP) return true;
  // Some spaces are not in a separator category: U+0085 is a control character and is found only
  // by its bidirectional class.
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  return p->bidi_class == UTF8PROC_BIDI_CLASS_WS || p->bidi_class == UTF8PROC_BIDI_CLASS_B ||
         p->bidi_class == UTF8PROC_BIDI_CLASS_S;
}

bool is_letter(char32_t cp) {
  if (cp > 0x10FFFF) return false;
  const int32_t c = category(cp);
  // Relies on utf8proc numbering the five letter categories in a row, from LU to LO.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool is_digit(char32_t cp) { return cp <= 0x10FFFF && category(cp) == UTF8PROC_CATEGORY_ND; }

// Two ranges, because the mark categories lie between letters and numbers and must stay out.
// Superscript two passes here but not in is_digit.
bool is_alnum(char32_t cp) {
  if (cp > 0x10FFFF) return false;
  const int32_t c = category(cp);
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
         (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}

bool is_printable(char32_t cp) {
  // Must come before the switch, which rejects the whole category of space separators, the
  // no-break space included.
  if (cp == ' ') return true;
  if (cp > 0x10FFFF) return false;
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

namespace {
// Works on code points because a space can take several bytes. The right end never passes b, so
// text made only of spaces gives an empty string.
std::string strip_impl(std::string_view text, bool left, bool right) {
  const std::u32string cps = decode(text);
  std::size_t b = 0, e = cps.size();
  if (left) while (b < e && is_space(cps[b])) ++b;
  if (right) while (e > b && is_space(cps[e - 1])) --e;
  return encode(std::u32string_view(cps).substr(b, e - b));
}
}  // namespace

std::string strip(std::string_view text) { return strip_impl(text, true, true); }
std::string lstrip(std::string_view text) { return strip_impl(text, true, false); }
std::string rstrip(std::string_view text) { return strip_impl(text, false, true); }

}  // namespace qvlf::unicode
