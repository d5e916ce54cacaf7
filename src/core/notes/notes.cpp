/*
 * Builds meeting notes from transcript segments using fixed phrase patterns and word counts.
 * extract_notes drops blank segments, counts keywords over the rest, quotes the lines that match
 * the decision and action cues, and makes the summary from the lines with the highest keyword
 * scores, put back in spoken order. The resulting action notes can then go to mark_due_dates,
 * which searches each note's text for a spoken deadline. Matching works on whole lines, while
 * quoted text first passes through _clean. The only shared state is the compiled patterns and the
 * stop word set, built on first use and only read afterwards.
 */
#include "core/notes/notes.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/unicode.h"
#include "core/notes/pattern.h"

namespace qvlf {
namespace {

// Compared with code_points(), so an accented letter counts once; the minimum is inclusive, so 18
// passes and 17 is skipped.
constexpr std::size_t MIN_CUE_LINE_CHARS = 18;
constexpr std::size_t DUPLICATE_KEY_CHARS = 60;
constexpr std::size_t MIN_SUMMARY_LINE_CHARS = 41;
constexpr std::size_t SUMMARY_LINES = 5;
constexpr std::size_t FALLBACK_SUMMARY_SEGMENTS = 3;
constexpr std::size_t FALLBACK_SUMMARY_CHARS = 600;
constexpr std::size_t DECISION_LIMIT = 10;
constexpr std::size_t ACTION_LIMIT = 12;
constexpr std::size_t MIN_KEYWORD_CHARS = 4;

// Joined into one caseless pattern. Only whether a line matches counts here, not which cue did, so
// the order of entries is free, unlike in DUE_PATTERNS.
constexpr std::array<std::string_view, 12> DECISION_CUES = {
    R"(\bwe(?:'| a)?re going (?:to|with)\b)",
    R"(\bwe(?:'ll| will) go with\b)",
    R"(\blet'?s (?:go with|do|use|ship|stick with)\b)",
    R"(\b(?:we|i) decided\b)",
    R"(\bwe(?:'ve| have) decided\b)",
    R"(\bwe agreed\b)",
    R"(\bthe (?:decision|plan) is\b)",
    R"(\bdecision:\b)",
    R"(\bwe(?:'ll| will) (?:keep|drop|kill|park|postpone|delay)\b)",
    R"(\bso we(?:'re| are) (?:not )?(?:doing|going)\b)",
    R"(\bfinal answer\b)",
    R"(\bsettled on\b)",
};

constexpr std::array<std::string_view, 11> ACTION_CUES = {
    R"(\bi(?:'ll| will)\b)",
    R"(\bi(?:'m| am) going to\b)",
    R"(\b(?:can|could|would) you\b)",
    R"(\byou(?:'ll| will)\b)",
    R"(\bwe need (?:to|someone to)\b)",
    R"(\b(?:please )?(?:send|share|write|draft|review|check|set ?up|book|schedule|follow up|circle back|put together|pull together|get back)\b)",
    R"(\btake (?:this|that|it) on\b)",
    R"(\baction item\b)",
    R"(\bto ?do:\b)",
    R"(\bwho(?:'s| is) (?:going to|doing)\b)",
    R"(\bowns? (?:this|that)\b)",
};

// Order matters: the first alternative that matches at the leftmost position is the due text returned.
constexpr std::array<std::string_view, 9> DUE_PATTERNS = {
    R"(\bby (?:the )?end of (?:the )?(?:day|week|month|quarter)\b)",
    R"(\bby (?:monday|tuesday|wednesday|thursday|friday|saturday|sunday)\b)",
    R"(\bby (?:tomorrow|tonight|next week|next month|friday)\b)",
    R"(\b(?:today|tomorrow|tonight)\b)",
    R"(\bthis (?:week|afternoon|morning|evening)\b)",
    R"(\bnext (?:week|month|quarter)\b)",
    R"(\bbefore (?:the )?(?:call|meeting|launch|demo|deadline)\b)",
    R"(\bwithin (?:\d+|a|two|three) (?:day|days|week|weeks)\b)",
    R"(\bby the \d{1,2}(?:st|nd|rd|th)\b)",
};

constexpr std::string_view ACTION_NOISE =
    R"(^\W*(?:i'?ll be (?:honest|quick|brief)|i'?ll say|i'?ll tell you|can you hear|can you see|can you repeat|could you say)\b)";
// The comma in "like," is part of the match, so a plain "like" used as a verb stays in the quote.
constexpr std::string_view FILLER = R"(\b(?:um+|uh+|er+|ah+|hmm+|mm-?hmm|you know|i mean|like,|sort of|kind of)\b)";
// Lowercase letters only, so the text has to be lowered before matching. A word has at least two
// characters, and apostrophes and hyphens after the first letter stay inside it.
constexpr std::string_view WORD = "[a-z][a-z'\u2019-]+";

// The views point at string literals, which live as long as the program, so the set owns no text.
// Entries must be lowercase, because they are compared with lowered words.
const std::unordered_set<std::string_view>& stopwords() {
  static const std::unordered_set<std::string_view> words = {
      "about", "all",   "also",   "and",   "any",    "are",   "because", "but",   "can",  "could", "for",
      "from",  "get",   "going",  "got",   "have",   "her",   "here",    "his",   "how",  "into",  "its",
      "just",  "know",  "like",   "made",  "make",   "much",  "need",    "not",   "okay", "one",   "our",
      "really", "right", "should", "some", "that",   "the",   "their",   "them",  "then", "there", "they",
      "think", "this",  "two",    "very",  "want",   "was",   "well",    "were",  "what", "when",  "where",
      "which", "why",   "will",   "with",  "would",  "yeah",  "you",     "your"};
  return words;
}

// Transcripts are mostly ASCII; these take a byte-wise path for it and the Unicode one otherwise.
bool is_ascii(std::string_view text) {
  // Every byte of a multi-byte UTF-8 sequence has its top bit set, so OR-ing all bytes together
  // leaves a value of 0x80 or more if even one is not ASCII. Empty text counts as ASCII.
  unsigned char seen = 0;
  for (char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

std::string lowered(std::string_view text) {
  if (!is_ascii(text)) return unicode::lower(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t code_points(std::string_view text) { return is_ascii(text) ? text.size() : unicode::length(text); }

std::string stripped(std::string_view text) {
  if (!is_ascii(text)) return unicode::strip(text);
  // The text is known to be ASCII here, so testing one byte is the same as testing one code point.
  const auto space = [](char c) { return unicode::is_space(static_cast<unsigned char>(c)); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Alternation binds loosest in a regular expression, so the cues need no group around them: "A"
// and "B" become "A|B", and each keeps its own \b anchors.
template <std::size_t N>
Pattern alternation(const std::array<std::string_view, N>& cues) {
  std::string joined;
  for (std::string_view cue : cues) {
    if (!joined.empty()) joined += '|';
    joined += cue;
  }
  return Pattern(joined);
}

}  // namespace

// Function-local statics: compiled once on first use, thread-safe, then only read.
const Pattern& _decision_re() { static const Pattern p = alternation(DECISION_CUES); return p; }
const Pattern& _action_re() { static const Pattern p = alternation(ACTION_CUES); return p; }
const Pattern& _due_re() { static const Pattern p = alternation(DUE_PATTERNS); return p; }
const Pattern& _action_noise() { static const Pattern p(ACTION_NOISE); return p; }
const Pattern& _filler_re() { static const Pattern p(FILLER); return p; }
// Case-sensitive on purpose: _keywords lowers the text first, and the words found are used as they
// are for counting and stop word lookup.
const Pattern& _word_re() { static const Pattern p(WORD, /*caseless=*/false); return p; }

// Swaps fillers for spaces, folds each run of whitespace into one space, trims spaces, commas and
// semicolons from both ends and capitalises the first character. "um, so we ship it" becomes " ,
// so we ship it" and ends as "So we ship it".
std::string _clean(std::string_view text) {
  const std::u32string filtered = unicode::decode(_filler_re().replace_all(text, " "));
  std::u32string collapsed;
  collapsed.reserve(filtered.size());
  for (char32_t cp : filtered) {
    if (unicode::is_space(cp)) {
      if (collapsed.empty() || collapsed.back() != U' ') collapsed += U' ';
    } else {
      collapsed += cp;
    }
  }
  const auto edge = [](char32_t cp) { return cp == U' ' || cp == U',' || cp == U';'; };
  std::size_t begin = 0, end = collapsed.size();
  while (begin < end && edge(collapsed[begin])) ++begin;
  while (end > begin && edge(collapsed[end - 1])) --end;
  // Text made only of fillers and edge characters ends here. Without this return, the substr from
  // begin + 1 below would start past the end and throw.
  if (begin == end) return {};
  return unicode::upper(unicode::encode(collapsed.substr(begin, 1))) +
         unicode::encode(std::u32string_view(collapsed).substr(begin + 1, end - begin - 1));
}

// Returns at most `limit` words, most frequent first and ties in code-point order, and only words
// heard at least twice. Counts of budget 3, launch 2 and risks 1 give budget and launch.
std::vector<std::string> _keywords(const std::vector<Segment>& segments, std::size_t limit) {
  struct Hash {
    using is_transparent = void;
    // Hashing through string_view lets find() take a view without building a std::string for each
    // word; a string is allocated only when a new word is stored.
    std::size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> counts;
  const auto& stop = stopwords();
  for (const Segment& segment : segments) {
    _word_re().for_each(lowered(segment.text), [&](std::string_view word) {
      if (code_points(word) < MIN_KEYWORD_CHARS || stop.contains(word)) return;
      if (const auto found = counts.find(word); found != counts.end()) ++found->second;
      else counts.emplace(word, 1);
    });
  }
  // The map's iteration order is unspecified, so the sort has to settle every tie. Words are
  // unique, which makes count followed by spelling a total order and the result repeatable.
  std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
  // std::string compares bytes as unsigned, which for UTF-8 is code-point order.
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  std::vector<std::string> keywords;
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) {
    if (ranked[i].second >= 2) keywords.push_back(ranked[i].first);
  }
  return keywords;
}

// The share of keywords found in the line, scaled by a factor that is 1.0 up to 200 code points
// and falls towards 0.7 for longer lines. With 3 of 12 keywords in 400 code points: brevity 0.5,
// so 0.25 * 0.85 = 0.2125. Keywords are found as substrings, so "plan" also counts in "planning",
// and each counts once however often it occurs.
double _score(std::string_view line, const std::vector<std::string>& keywords) {
  const std::string lower_line = lowered(line);
  std::size_t hits = 0;
  for (const std::string& keyword : keywords) {
    if (lower_line.find(keyword) != std::string::npos) ++hits;
  }
  if (hits == 0) return 0.0;
  const double brevity = std::min(1.0, 200.0 / static_cast<double>(std::max<std::size_t>(code_points(line), 1)));
  return static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(keywords.size(), 1)) *
         (0.7 + 0.3 * brevity);
}

// Keeps the order of the segments and stops at the limit, so the earliest matching lines win. A
// null `noise` means no line is vetoed.
std::vector<Note> _matches(const std::vector<Segment>& segments, const Pattern& pattern, const Pattern* noise,
                           std::size_t limit) {
  std::vector<Note> notes;
  // The limit is tested below only after a note has been added, so zero has to be handled before
  // the loop.
  if (limit == 0) return notes;
  std::unordered_set<std::string> seen;
  for (const Segment& segment : segments) {
    const std::string line = stripped(segment.text);
    if (code_points(line) < MIN_CUE_LINE_CHARS || !pattern.matches(line)) continue;
    if (noise != nullptr && noise->matches(line)) continue;
    std::string cleaned = _clean(line);
    // Lines whose cleaned, lowered text starts with the same 60 characters count as repeats. The
    // first one is kept, and repeats use up none of the limit.
    if (!seen.insert(unicode::take(lowered(cleaned), DUPLICATE_KEY_CHARS)).second) continue;
    notes.push_back(Note{std::move(cleaned), segment.start, "quoted", segment.side});
    if (notes.size() >= limit) break;
  }
  return notes;
}

Notes extract_notes(const std::vector<Segment>& segments) {
  std::vector<Segment> spoken;
  spoken.reserve(segments.size());
  for (const Segment& segment : segments) {
    if (!stripped(segment.text).empty()) spoken.push_back(segment);
  }
  Notes notes;
  if (spoken.empty()) {
    notes.summary = "Nothing was transcribed from this recording.";
    return notes;
  }
  const std::vector<std::string> keywords = _keywords(spoken);
  notes.decisions = _matches(spoken, _decision_re(), nullptr, DECISION_LIMIT);
  notes.actions = _matches(spoken, _action_re(), &_action_noise(), ACTION_LIMIT);

  // Points into `spoken`, so that vector must not change while candidates are in use.
  struct Candidate {
    const Segment* segment;
    double score;
  };
  std::vector<Candidate> candidates;
  for (const Segment& segment : spoken) {
    if (code_points(segment.text) >= MIN_SUMMARY_LINE_CHARS) {
      candidates.push_back({&segment, _score(segment.text, keywords)});
    }
  }
  // The best scores come first so that the cut keeps the top five; being stable, the sort favours
  // the earlier line on a tie. The second sort below restores spoken order for reading.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (candidates.size() > SUMMARY_LINES) candidates.resize(SUMMARY_LINES);
  // Lines without a keyword are no use in a summary. When no word was repeated, all scores are
  // zero, the list empties and the fallback below takes over.
  std::erase_if(candidates, [](const Candidate& c) { return !(c.score > 0); });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.segment->start < b.segment->start; });

  if (!candidates.empty()) {
    for (const Candidate& c : candidates) {
      if (!notes.summary.empty()) notes.summary += ' ';
      notes.summary += _clean(c.segment->text);
    }
  } else {
    // The opening segments are joined before cleaning, so trimming and the capital letter apply
    // once to the whole text rather than to each segment.
    std::string opening;
    for (std::size_t i = 0; i < spoken.size() && i < FALLBACK_SUMMARY_SEGMENTS; ++i) {
      if (i > 0) opening += ' ';
      opening += spoken[i].text;
    }
    notes.summary = unicode::take(_clean(opening), FALLBACK_SUMMARY_CHARS);
  }
  return notes;
}

std::vector<DueNote> mark_due_dates(const std::vector<Note>& actions) {
  std::vector<DueNote> marked;
  marked.reserve(actions.size());
  for (const Note& note : actions) {
    const std::optional<std::string> due = _due_re().search(note.text);
    marked.push_back(
        DueNote{unicode::sanitize(labelled(note.side, note.text)), note.timestamp(), due ? unicode::lower(*due) : ""});
  }
  return marked;
}

}  // namespace qvlf
