/*
 * Throws on malformed or overlong search text, but only reports control characters, which
 * Store::search answers with no hits.
 */
#include "core/library/search_text.h"

#include <algorithm>

#include "base/errors.h"
#include "base/unicode.h"

namespace qvlf {

void check_search_text(std::string_view typed) {
  if (!unicode::is_valid(typed)) throw InvalidArgumentError("The search is not valid UTF-8 text.");
  if (unicode::length(typed) > MAX_SEARCH_CHARACTERS)
    throw InvalidArgumentError("The search is too long: at most 1,000 characters.");
}

bool has_control_character(std::string_view term) {
  // Compared unsigned: where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass
  // as below 0x20.
  return std::any_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace qvlf
