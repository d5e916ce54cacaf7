#pragma once
// What both searches of the library (the agent server's Store::search and the window's LibrarySearch) accept as
// typed text, so that they answer the same odd input the same way.
#include <cstddef>
#include <string_view>

namespace qvlf {

// The longest search, in characters: far more than any phrase worth looking for, far less than the engine's
// own limit on a pattern (which answers only "pattern too complex").
inline constexpr std::size_t MAX_SEARCH_CHARACTERS = 1000;

// Throws InvalidArgumentError "The search is not valid UTF-8 text." or "The search is too long: at most 1,000
// characters." for text that no search can take.
void check_search_text(std::string_view typed);

// A term holding NUL or another C0 control character matches nothing: transcripts never hold one, and the
// engine reads a pattern only up to its first NUL, so passing it on would match far too much.
bool has_control_character(std::string_view term);

}  // namespace qvlf
