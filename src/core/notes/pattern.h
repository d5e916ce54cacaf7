#pragma once
// A compiled regular expression (PCRE2, UTF + Unicode properties): \b, \w, \s, \d are Unicode-aware and
// alternation is leftmost-first. Input that is not valid UTF-8 is matched as its U+FFFD-sanitised form.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvlf {

class Pattern {  // Thread: immutable after construction; share freely (match data is made per call).
 public:
  // Throws InvalidArgumentError carrying PCRE2's message and the offset when the expression does not compile.
  explicit Pattern(std::string_view expression, bool caseless = true);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  bool matches(std::string_view text) const;                     // a match anywhere (or at ^ when anchored)
  std::optional<std::string> search(std::string_view text) const;  // the leftmost match's text
  // Every match, left to right without overlaps.
  void for_each(std::string_view text, const std::function<void(std::string_view)>& found) const;
  std::string replace_all(std::string_view text, std::string_view with) const;  // `with` is literal

 private:
  struct Impl;  // pcre2_code stays in pattern.cpp
  std::unique_ptr<Impl> _impl;
};

}  // namespace qvlf
