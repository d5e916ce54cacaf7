#pragma once
// Finding meetings by what was said. A query is words and "quoted phrases"; a meeting matches when every one of
// them appears in its title or somewhere in its transcript (each in one line, in any order, in any lines). A
// word or phrase matches a line under the agent server's rule (Store::search): a literal substring in which the
// 26 ASCII letters match regardless of case and every other character, accented letters and other scripts
// included, only itself. So a one-word query finds exactly the lines the agent server finds, and a meeting the
// agent server lists for a word is always among the window's meetings for it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/store.h"

namespace qvlf {

// What was typed, split: words at white space, a phrase between double quotes (straight or curly; an unclosed
// quote runs to the end). Terms are kept as typed, without the quotes; blanks around a phrase are dropped, and a
// term already present (ignoring ASCII case) is not repeated. No terms: show the whole library. Text that no search
// can take raises InvalidArgumentError as check_search_text says (core/library/search_text.h).
struct SearchQuery {
  std::vector<std::string> terms;
  bool empty() const { return terms.empty(); }
};
SearchQuery parse_search(std::string_view typed);

// Where `needle` first occurs in `text` at or after `from` under the matching rule; npos when nowhere. An empty
// needle occurs nowhere.
std::size_t find_term(std::string_view text, std::string_view needle, std::size_t from = 0);

// A run of matched text, as byte offsets into the UTF-8 text: [begin, end).
struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};
// Every occurrence of every term in `text`, in order; overlapping and touching runs are joined into one.
std::vector<TextRange> match_ranges(std::string_view text, const SearchQuery& query);

// The transcript line a hit shows: the first line holding every term when there is one, else the first line
// holding any term that the title lacks (or any term at all, when the title holds them all).
struct MatchedLine {
  std::int64_t ordinal = 0;
  double start = 0;
  std::string text;
  std::vector<TextRange> ranges;  // into text
  std::optional<Side> side = std::nullopt;  // the line's side of a call, where the meeting has sides

  std::string clock() const { return format_clock(start); }
};

struct MeetingMatch {
  Meeting meeting;
  std::vector<TextRange> title_ranges;  // into meeting.title
  std::optional<MatchedLine> line;      // absent when only the title matched
};

inline constexpr std::size_t SEARCH_RESULTS = 200;  // meetings listed at most, as the full list shows

// The search stopped because a newer one asked it to.
struct SearchCancelled : std::runtime_error {
  SearchCancelled() : std::runtime_error("The search was replaced by a newer one.") {}
};

// Thread: one thread at a time (the owner's). Opens its own connection to the library, read-only, so a search never
// waits on the store's lock nor holds up a writer; the library must have been opened by a Store once. Uses the
// search index once it is complete (core/library/search_index.h) and reads every line until then. A missing or
// unreadable library raises StoreError or FormatError from the constructor or from find.
class LibrarySearch {
 public:
  explicit LibrarySearch(const std::filesystem::path& database);
  ~LibrarySearch();
  LibrarySearch(const LibrarySearch&) = delete;
  LibrarySearch& operator=(const LibrarySearch&) = delete;

  // The matching meetings, newest start first (the meeting list's order), at most `limit`. An empty query, and
  // one with a term holding a control character, find nothing. Throws SearchCancelled soon after `stop` is
  // requested, from inside long reads too.
  std::vector<MeetingMatch> find(const SearchQuery& query, std::size_t limit = SEARCH_RESULTS,
                                 std::stop_token stop = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Runs searches on a thread of its own where the newest query wins: a submit stops the search running and
// replaces any that waits. Each finished search is handed to `deliver` on that thread, with the number submit
// returned for it; a stopped one is never delivered. Errors of the library arrive as `error`. `deliver` must not
// throw (it runs on a thread with no one to catch).
struct SearchOutcome {
  std::uint64_t generation = 0;
  std::string query;                  // as submitted
  std::vector<MeetingMatch> matches;  // empty on error
  std::optional<std::string> error;   // the sentence to show
};

class SearchWorker {  // Thread: submit and cancel from any thread; deliver runs on the worker's thread.
 public:
  SearchWorker(std::filesystem::path database, std::function<void(SearchOutcome)> deliver,
               std::size_t limit = SEARCH_RESULTS);
  ~SearchWorker();  // stops a running search and joins
  SearchWorker(const SearchWorker&) = delete;
  SearchWorker& operator=(const SearchWorker&) = delete;

  // Queues `typed` for searching and returns its generation (1, 2, ...). Never waits for a search.
  std::uint64_t submit(std::string typed);
  // Stops the running search and drops the waiting one. An outcome already on its way to `deliver` may still
  // arrive: receivers keep the generation they want and compare.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace qvlf
