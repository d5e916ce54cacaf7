/*
 * Decides whether one line of text repeats the lines spoken near it in time. Both sides are cut
 * into lower-case words, the other side's words are joined into one list in the order given, and a
 * longest common subsequence counts the matches.
 */
#include "core/speech/echo_lines.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace qvlf {
namespace {

// Lower-case runs of letters and digits: "Let's start." -> let, s, start.
std::vector<std::u32string> words(const std::string& text) {
  std::vector<std::u32string> out;
  std::u32string word;
  for (const char32_t cp : unicode::decode(unicode::lower(text))) {
    if (unicode::is_alnum(cp)) {
      word.push_back(cp);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Length of the longest common subsequence: the words of `a` found in `b` in the same order.
std::size_t common_in_order(const std::vector<std::u32string>& a, const std::vector<std::u32string>& b) {
  std::vector<std::size_t> row(b.size() + 1, 0), above(b.size() + 1, 0);
  for (const std::u32string& word : a) {
    // After the swap `row` holds stale counts, but each is overwritten, left to right, before it
    // is read; index 0 stays 0 in both.
    std::swap(row, above);
    for (std::size_t j = 1; j <= b.size(); ++j)
      row[j] = word == b[j - 1] ? above[j - 1] + 1 : std::max(above[j], row[j - 1]);
  }
  return row[b.size()];
}

}  // namespace

bool repeats_other_side(const Segment& mine, std::span<const Segment> theirs) {
  const std::vector<std::u32string> said = words(mine.text);
  if (said.empty()) return false;
  std::vector<std::u32string> heard;
  for (const Segment& line : theirs) {
    if (line.start - ECHO_REACH_S > mine.end || line.end + ECHO_REACH_S < mine.start) continue;
    std::vector<std::u32string> more = words(line.text);
    heard.insert(heard.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  if (heard.empty()) return false;
  // Integers avoid rounding at the limit: 3 of 5 words give 30 >= 30 and match, 2 of 4 give 20 <
  // 24 and do not.
  return common_in_order(said, heard) * 10 >= said.size() * 6;
}

}  // namespace qvlf
