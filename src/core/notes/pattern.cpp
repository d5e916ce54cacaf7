/*
 * Compiles regular expressions with PCRE2 and runs them over UTF-8 text. The constructor compiles
 * once; each matching method first makes its input valid UTF-8, then hands it to Impl::scan, which
 * reports matches as byte ranges to a callback. The callback's return value steers the scan:
 * matches and search stop at the first hit, while for_each and replace_all go on to the end. Match
 * data is created per scan, so the compiled code is only read and threads can share a Pattern.
 */
#include "core/notes/pattern.h"

// Must come before pcre2.h: it makes the unsuffixed names mean the 8-bit library, whose code units
// are bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/c_handle.h"
#include "base/errors.h"
#include "base/unicode.h"

namespace qvlf {
namespace {

using Pcre2Code = Handle<pcre2_code, pcre2_code_free>;
using Pcre2MatchData = Handle<pcre2_match_data, pcre2_match_data_free>;

// PCRE2 returns the message length, or a negative number when it does not know the code.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  return n < 0 ? "unknown PCRE2 error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer), n);
}

// PCRE2 refuses invalid UTF-8; we match the sanitised text instead, so callers never see a silent non-match.
std::string_view valid_view(std::string_view text, std::string& storage) {
  // The result may point into `storage`, so the caller must keep that string alive as long as it
  // uses the view.
  unsigned char seen = 0;  // ASCII needs no decoding to know it is valid
  for (char c : text) seen |= static_cast<unsigned char>(c);
  if (seen < 0x80 || unicode::is_valid(text)) return text;
  storage = unicode::sanitize(text);
  return storage;
}

}  // namespace

struct Pattern::Impl {
  Pcre2Code code;

  // Calls `found(begin, end)` for each match, left to right without overlaps; stops when it returns false.
  template <class F>
  void scan(std::string_view text, F&& found) const {
    Pcre2MatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!data) throw std::bad_alloc();
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t from = 0;
    // The <= lets an empty match at the very end be found; `from` then passes size() and the loop
    // ends.
    while (from <= text.size()) {
      // PCRE2_NO_UTF_CHECK skips validation, and invalid UTF-8 would then be undefined behaviour.
      // Callers must therefore pass text from valid_view, and `from` must stay on a code point
      // boundary.
      const int rc = pcre2_match(code.get(), subject, text.size(), from, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) return;
      if (rc < 0) throw std::runtime_error("Pattern matching failed: " + pcre2_message(rc));
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      const std::size_t begin = ovector[0], end = ovector[1];
      if (!found(begin, end)) return;
      if (end > begin) {
        from = end;
      } else {  // an empty match: step over one whole code point so the scan advances
        // Continuation bytes have the form 10xxxxxx. After an empty match at 0 before a two-byte
        // character, `from` becomes 1, sees the continuation byte and moves to 2.
        from = end + 1;
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
      }
    }
  }
};

Pattern::Pattern(std::string_view expression, bool caseless) : _impl(std::make_unique<Impl>()) {
  const uint32_t options = PCRE2_UTF | PCRE2_UCP | (caseless ? PCRE2_CASELESS : 0u);
  int error = 0;
  PCRE2_SIZE offset = 0;
  _impl->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options,
                                  &error, &offset, nullptr));
  if (!_impl->code) {
    throw InvalidArgumentError("Bad pattern at offset " + std::to_string(offset) + ": " + pcre2_message(error));
  }
  // JIT is only a speed-up; where the platform lacks it the interpreter gives the same results.
  pcre2_jit_compile(_impl->code.get(), PCRE2_JIT_COMPLETE);
}

// Defaulted here, not in the header, because unique_ptr needs the complete Impl to delete it. A
// moved-from Pattern has no Impl and may only be assigned to or destroyed.
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::matches(std::string_view text) const {
  std::string storage;
  bool hit = false;
  // The assignment yields true and the negation returns false, so the scan stops at the first
  // match.
  _impl->scan(valid_view(text, storage), [&](std::size_t, std::size_t) { return !(hit = true); });
  return hit;
}

std::optional<std::string> Pattern::search(std::string_view text) const {
  std::string storage;
  const std::string_view subject = valid_view(text, storage);
  std::optional<std::string> result;
  _impl->scan(subject, [&](std::size_t begin, std::size_t end) {
    // Copied out, since `subject` may point into the local `storage`.
    result.emplace(subject.substr(begin, end - begin));
    return false;
  });
  return result;
}

// The views given to `found` are good only during the call, as they may point into local storage;
// copy what has to last.
void Pattern::for_each(std::string_view text, const std::function<void(std::string_view)>& found) const {
  std::string storage;
  const std::string_view subject = valid_view(text, storage);
  _impl->scan(subject, [&](std::size_t begin, std::size_t end) {
    found(subject.substr(begin, end - begin));
    return true;
  });
}

// `copied` marks the end of the last match. For "ok um go", with "um" replaced by a space, it
// appends "ok ", the space and then the tail " go".
std::string Pattern::replace_all(std::string_view text, std::string_view with) const {
  std::string storage;
  const std::string_view subject = valid_view(text, storage);
  const std::string replacement = unicode::sanitize(with);
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  _impl->scan(subject, [&](std::size_t begin, std::size_t end) {
    out.append(subject.substr(copied, begin - copied));
    out.append(replacement);
    copied = end;
    return true;
  });
  out.append(subject.substr(copied));
  return out;
}

}  // namespace qvlf
