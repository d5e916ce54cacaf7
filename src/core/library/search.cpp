/*
 * Splits typed text into terms, finds the meetings whose title or lines hold all of them, and runs
 * such searches on a thread where the newest query replaces older ones. Text goes from submit
 * through run to parse_search, then to LibrarySearch::find, which plans each term once against the
 * trigram index and passes meetings, newest first, to match until the limit is reached. The index
 * only proposes lines; find_term decides whether a term is really there. A stop token reaches both
 * the SQLite connection and check_stop, and either way the search ends as SearchCancelled.
 */
#include "core/library/search.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/unicode.h"
#include "core/library/meeting_row.h"
#include "core/library/search_text.h"
#include "core/library/sqlite_connection.h"

namespace qvlf {

namespace {

// Opening and closing marks are not told apart: any of these toggles a phrase, so one may open
// with a curly quote and close with a straight one.
constexpr char32_t QUOTES[] = {U'"', U'\u201C', U'\u201D', U'\u201E'};
constexpr std::size_t TRIGRAM = 3;           // the index's unit, in code points
constexpr std::size_t MAX_TRIGRAMS = 32;     // a long phrase is narrowed well enough by its first few

// Bytes outside A to Z come back unchanged, those of multi-byte UTF-8 characters included, so
// folding byte by byte cannot alter an accented letter or change a text's length.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// Typing red "blue sky" RED gives two terms, red and blue sky: the space inside the quotes does
// not split, and RED is dropped because same_folded finds it already kept.
SearchQuery parse_search(std::string_view typed) {
  check_search_text(typed);
  SearchQuery query;
  const std::u32string cps = unicode::decode(typed);
  auto add = [&query](std::u32string_view term) {
    const std::string text = unicode::strip(unicode::encode(term));
    // Adjacent separators, as in a space followed by a quote, produce empty pieces, which end
    // here.
    if (text.empty()) return;
    for (const std::string& kept : query.terms)
      if (same_folded(kept, text)) return;
    query.terms.push_back(text);
  };
  bool in_phrase = false;
  std::size_t begin = 0;
  // Runs one step past the last character so that the final word or an unclosed phrase is added
  // too; cps[i] is not read on that step because end is tested first.
  for (std::size_t i = 0; i <= cps.size(); ++i) {
    const bool end = i == cps.size();
    const bool quote = !end && std::find(std::begin(QUOTES), std::end(QUOTES), cps[i]) != std::end(QUOTES);
    const bool space = !end && !in_phrase && unicode::is_space(cps[i]);
    if (end || quote || space) {
      add(std::u32string_view(cps).substr(begin, i - begin));
      if (quote) in_phrase = !in_phrase;
      begin = i + 1;
    }
  }
  return query;
}

// Offsets are in bytes. Comparing the first byte before the rest spares most positions the longer
// comparison.
std::size_t find_term(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty() || needle.size() > text.size()) return std::string_view::npos;
  const unsigned char first = fold(static_cast<unsigned char>(needle[0]));
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (fold(static_cast<unsigned char>(text[i])) != first) continue;
    if (same_folded(text.substr(i + 1, needle.size() - 1), needle.substr(1))) return i;
  }
  return std::string_view::npos;
}

std::vector<TextRange> match_ranges(std::string_view text, const SearchQuery& query) {
  std::vector<TextRange> found;
  for (const std::string& term : query.terms)
    for (std::size_t at = find_term(text, term); at != std::string_view::npos; at = find_term(text, term, at + 1))
      found.push_back({at, at + term.size()});
  std::sort(found.begin(), found.end(), [](const TextRange& a, const TextRange& b) { return a.begin < b.begin; });
  std::vector<TextRange> joined;
  for (const TextRange& range : found) {
    // The max matters because runs are sorted by begin alone: after [0,8), a shorter [2,4) must
    // not pull the end back to 4.
    if (!joined.empty() && range.begin <= joined.back().end) joined.back().end = std::max(joined.back().end, range.end);
    else joined.push_back(range);
  }
  return joined;
}

// --- LibrarySearch ---------------------------------------------------------------------------------------------

namespace {

using sqlite::Connection;
using sqlite::Sql;
using sqlite::Statement;

// A half-built index goes by another name, so it is not found here and lines are scanned instead.
constexpr Sql SQL_HAS_INDEX = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'segment_trigrams'";
// The same order as the meeting list (Store::meetings), ties included.
constexpr Sql SQL_ORDER = "SELECT id, title, started_at FROM meetings ORDER BY started_at DESC";
// The ascending order is relied on by match, for its binary searches, its intersection and its
// first-line choice.
constexpr Sql SQL_CANDIDATES =
    "SELECT rowid FROM segment_trigrams WHERE segment_trigrams MATCH ?1 ORDER BY rowid";
constexpr Sql SQL_LINE =
    "SELECT start, text, COALESCE(side, '') FROM segments WHERE meeting_id = ?1 AND ordinal = ?2 LIMIT 1";
constexpr Sql SQL_LINES =
    "SELECT ordinal, start, text, COALESCE(side, '') FROM segments WHERE meeting_id = ?1 ORDER BY ordinal";
constexpr Sql SQL_MEETING = "SELECT " QVLF_MEETING_COLUMNS " FROM meetings WHERE id = ?1";

struct Line {
  std::int64_t ordinal = 0;
  double start = 0;
  std::string text;
  std::optional<Side> side = std::nullopt;
};

// Where a term may be. Terms shorter than a trigram are looked for line by line.
struct TermPlan {
  // Borrowed from the query's terms, which must outlive the plan.
  const std::string* text = nullptr;
  bool indexed = false;
  std::vector<std::int64_t> rowids;  // ascending; indexed terms only
};

// The index query for a term: each of its trigrams must be in the line.
std::string trigram_match(std::string_view term) {
  const std::u32string cps = unicode::decode(term);
  std::vector<std::u32string> seen;
  std::string expression;
  for (std::size_t i = 0; i + TRIGRAM <= cps.size() && seen.size() < MAX_TRIGRAMS; ++i) {
    std::u32string trigram = cps.substr(i, TRIGRAM);
    if (std::find(seen.begin(), seen.end(), trigram) != seen.end()) continue;
    if (!expression.empty()) expression += " AND ";
    expression += '"';
    for (char c : unicode::encode(trigram)) {
      // A quote inside a quoted FTS5 string is written twice.
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
    seen.push_back(std::move(trigram));
  }
  return expression;
}


// The search's own connection, read-only.
struct Reader {
  explicit Reader(const std::filesystem::path& database) : conn(database, sqlite::Access::read_only) {}

  Connection conn;
  bool indexed = false;  // looked up again by each find: the index may be built while the window is open
  std::stop_token stop;  // the running find's

  void check_stop() const {
    if (stop.stop_requested()) throw SearchCancelled();
  }

  std::optional<Meeting> meeting(std::int64_t id);
};

bool holds_all(std::string_view text, const SearchQuery& query) {
  return std::all_of(query.terms.begin(), query.terms.end(),
                     [text](const std::string& term) { return find_term(text, term) != std::string_view::npos; });
}

// One meeting's lines, each read at most once. Indexed terms read the lines the index points at; the others scan.
class MeetingLines {
 public:
  MeetingLines(Reader& impl, std::int64_t meeting_id) : _impl(impl), _meeting(meeting_id) {}

  const Line* at(std::int64_t ordinal) {
    auto it = _lines.find(ordinal);
    // A missing line is remembered as an empty optional, so asking again runs no second statement.
    // The pointers handed out stay valid while this object lives, as std::map does not move its
    // entries.
    if (it != _lines.end()) return it->second ? &*it->second : nullptr;
    std::optional<Line> line;
    {
      Statement q(_impl.conn, SQL_LINE);
      q.bind(1, _meeting).bind(2, ordinal);
      if (q.step()) line = Line{ordinal, q.real(0), q.text(1), stored_side(q.text(2))};
    }
    const std::optional<Line>& kept = _lines.emplace(ordinal, std::move(line)).first->second;
    return kept ? &*kept : nullptr;
  }

  // Every line in order until `visit` returns true.
  template <class Visit>
  void scan(Visit&& visit) {
    Statement q(_impl.conn, SQL_LINES);
    q.bind(1, _meeting);
    while (q.step()) {
      const Line line{q.integer(0), q.real(1), q.text(2), stored_side(q.text(3))};
      if (visit(line)) return;
    }
  }

 private:
  Reader& _impl;
  std::int64_t _meeting;
  std::map<std::int64_t, std::optional<Line>> _lines;
};

std::optional<Meeting> Reader::meeting(std::int64_t id) {
  Statement q(conn, SQL_MEETING);
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return meeting_row(q);
}

}  // namespace

struct LibrarySearch::Impl : Reader {
  using Reader::Reader;

  std::vector<MeetingMatch> find(const SearchQuery& query, std::size_t limit);
  std::optional<MeetingMatch> match(std::int64_t meeting_id, std::string_view title, const SearchQuery& query,
                                    const std::vector<TermPlan>& plans);
};

LibrarySearch::LibrarySearch(const std::filesystem::path& database) : _impl(std::make_unique<Impl>(database)) {}

LibrarySearch::~LibrarySearch() = default;

std::vector<MeetingMatch> LibrarySearch::find(const SearchQuery& query, std::size_t limit, std::stop_token stop) {
  // Copied here before the next line moves it: check_stop uses this one between reads, the
  // connection its own during them.
  _impl->stop = stop;
  _impl->conn.stop_on(std::move(stop));
  try {
    return _impl->find(query, limit);
  } catch (const sqlite::Interrupted&) {
    throw SearchCancelled();
  }
}

std::vector<MeetingMatch> LibrarySearch::Impl::find(const SearchQuery& query, std::size_t limit) {
  std::vector<MeetingMatch> out;
  if (query.empty() || limit == 0) return out;
  // Every term must be found, and one holding a control character is found nowhere.
  if (std::any_of(query.terms.begin(), query.terms.end(), has_control_character)) return out;
  check_stop();
  indexed = Statement(conn, SQL_HAS_INDEX).step();

  std::vector<TermPlan> plans;
  for (const std::string& term : query.terms) {
    TermPlan plan{&term, false, {}};
    // A term under three code points has no trigram to look up, so it stays unindexed even when
    // the index exists.
    plan.indexed = indexed && unicode::length(term) >= TRIGRAM;
    if (plan.indexed) {
      // Fetched once for the whole library; match then cuts out each meeting's share by binary
      // search.
      Statement q(conn, SQL_CANDIDATES);
      q.bind(1, trigram_match(term));
      while (q.step()) plan.rowids.push_back(q.integer(0));
    }
    plans.push_back(std::move(plan));
  }

  struct Listed {
    std::int64_t id;
    std::string title;
  };
  // The list is read whole, and its statement closed, before the first meeting is matched.
  std::vector<Listed> order;
  {
    Statement q(conn, SQL_ORDER);
    while (q.step()) order.push_back({q.integer(0), q.text(1)});
  }

  for (const Listed& listed : order) {
    check_stop();
    std::optional<MeetingMatch> found = match(listed.id, listed.title, query, plans);
    if (!found) continue;
    out.push_back(std::move(*found));
    if (out.size() >= limit) break;
  }
  return out;
}

std::optional<MeetingMatch> LibrarySearch::Impl::match(std::int64_t meeting_id, std::string_view title,
                                                       const SearchQuery& query, const std::vector<TermPlan>& plans) {
  const std::size_t count = plans.size();
  std::vector<bool> in_title(count);
  std::vector<std::pair<const std::int64_t*, const std::int64_t*>> spans(count);  // the meeting's candidate row ids
  // With a span of 16777216, meeting 3 owns row ids from 50331648 up to but not including
  // 67108864, and row id 50331653 is its ordinal 5.
  const std::int64_t low = meeting_id * SEGMENT_ROWID_SPAN, high = low + SEGMENT_ROWID_SPAN;
  bool any_indexed = false;
  for (std::size_t t = 0; t < count; ++t) {
    in_title[t] = find_term(title, *plans[t].text) != std::string_view::npos;
    if (!plans[t].indexed) continue;
    any_indexed = true;
    const auto& ids = plans[t].rowids;
    const auto* first = std::lower_bound(ids.data(), ids.data() + ids.size(), low);
    const auto* last = std::lower_bound(first, ids.data() + ids.size(), high);
    spans[t] = {first, last};
    // The index may propose too many lines but not too few, so an empty span proves the term is in
    // no line; only the title can still save the meeting.
    if (first == last && !in_title[t]) return std::nullopt;  // nowhere in this meeting
  }

  MeetingLines lines(*this, meeting_id);
  std::optional<Line> shown;

  // The first line holding every term: among the lines every indexed term may be in, or else among all lines.
  if (count > 1) {
    if (any_indexed) {
      std::vector<std::int64_t> common;
      // Needed because an empty common is also a real result: without the flag, the next term's
      // lines would refill it.
      bool started = false;
      for (std::size_t t = 0; t < count; ++t) {
        if (!plans[t].indexed) continue;
        std::vector<std::int64_t> here(spans[t].first, spans[t].second);
        if (started) {
          std::vector<std::int64_t> both;
          std::set_intersection(common.begin(), common.end(), here.begin(), here.end(), std::back_inserter(both));
          common = std::move(both);
        } else {
          common = std::move(here);
          started = true;
        }
      }
      for (std::int64_t rowid : common) {
        const Line* line = lines.at(rowid - low);
        // Reading the text settles what the index only suggested, and also tests the short terms
        // that had no part in the intersection. The line may be gone by now, hence the null test.
        if (line && holds_all(line->text, query)) {
          shown = *line;
          break;
        }
      }
    } else {
      lines.scan([&](const Line& line) {
        if (holds_all(line.text, query)) shown = line;
        return shown.has_value() || stop.stop_requested();
      });
      // The scan also ends early on a stop, which must not be taken for having found no line.
      check_stop();
    }
  }

  // Reached by one-term queries too, since the search for a common line is skipped for them.
  if (!shown) {
    // Each term's first line; a term in neither title nor transcript rules the meeting out.
    std::vector<std::optional<Line>> firsts(count);
    bool scan_needed = false;
    for (std::size_t t = 0; t < count; ++t) {
      if (!plans[t].indexed) {
        scan_needed = true;
        continue;
      }
      // Ascending row ids are ascending ordinals within a meeting, so the first candidate that
      // holds the term is its first line.
      for (const std::int64_t* id = spans[t].first; id != spans[t].second; ++id) {
        const Line* line = lines.at(*id - low);
        if (line && find_term(line->text, *plans[t].text) != std::string_view::npos) {
          firsts[t] = *line;
          break;
        }
      }
      // Indexed terms can rule the meeting out here, before the costlier scan for the short ones.
      if (!firsts[t] && !in_title[t]) return std::nullopt;
    }
    if (scan_needed) {
      lines.scan([&](const Line& line) {
        bool all = true;
        for (std::size_t t = 0; t < count; ++t) {
          // A term already in the title is still looked for, because its line may be shown when
          // the title holds every term.
          if (plans[t].indexed || firsts[t]) continue;
          if (find_term(line.text, *plans[t].text) != std::string_view::npos) firsts[t] = line;
          else all = false;
        }
        return all || stop.stop_requested();
      });
      check_stop();
    }
    bool title_holds_all = true;
    for (std::size_t t = 0; t < count; ++t) {
      if (!firsts[t] && !in_title[t]) return std::nullopt;
      title_holds_all = title_holds_all && in_title[t];
    }
    for (std::size_t t = 0; t < count; ++t) {
      if (!firsts[t] || (in_title[t] && !title_holds_all)) continue;
      if (!shown || firsts[t]->ordinal < shown->ordinal) shown = firsts[t];
    }
  }

  std::optional<Meeting> meeting = this->meeting(meeting_id);
  if (!meeting) return std::nullopt;  // deleted while we looked
  MeetingMatch out;
  // Computed from the title just read, not the one listed earlier, so the offsets fit the title
  // handed out; it must come before the meeting is moved.
  out.title_ranges = match_ranges(meeting->title, query);
  out.meeting = std::move(*meeting);
  if (shown) {
    MatchedLine line{shown->ordinal, shown->start, std::move(shown->text), {}, shown->side};
    // Uses line.text because shown's text has been moved into it.
    line.ranges = match_ranges(line.text, query);
    out.line = std::move(line);
  }
  return out;
}

// --- SearchWorker ----------------------------------------------------------------------------------------------

struct SearchWorker::Impl {
  std::filesystem::path database;
  std::function<void(SearchOutcome)> deliver;
  std::size_t limit;

  std::mutex lock;
  std::condition_variable wake;
  // Guarded by lock
  std::uint64_t submitted = 0;
  // A single slot, not a queue: a newer submit overwrites a query that has not started.
  std::optional<std::pair<std::uint64_t, std::string>> waiting;
  std::stop_source running;
  bool quitting = false;

  std::thread thread;  // last: starts once everything above exists

  void run();
};

SearchWorker::SearchWorker(std::filesystem::path database, std::function<void(SearchOutcome)> deliver,
                           std::size_t limit)
    : _impl(std::make_unique<Impl>()) {
  _impl->database = std::move(database);
  _impl->deliver = std::move(deliver);
  _impl->limit = limit;
  // Started after the fields are set; run reads database, deliver and limit without the lock, as
  // they do not change afterwards.
  _impl->thread = std::thread([impl = _impl.get()] { impl->run(); });
}

// Setting quitting under the lock keeps the worker from missing the wake between its test and its
// sleep. A waiting query is dropped. Must not run inside deliver, where the thread would be
// joining itself.
SearchWorker::~SearchWorker() {
  {
    std::lock_guard guard(_impl->lock);
    _impl->quitting = true;
    _impl->running.request_stop();
  }
  _impl->wake.notify_all();
  _impl->thread.join();
}

// If 5 and 6 are submitted while 4 is still searching, 4 is stopped, 5 is overwritten and 6 runs
// next.
std::uint64_t SearchWorker::submit(std::string typed) {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(_impl->lock);
    generation = ++_impl->submitted;
    _impl->waiting.emplace(generation, std::move(typed));
    _impl->running.request_stop();
  }
  _impl->wake.notify_all();
  return generation;
}

// No wake is needed, since emptying the slot gives the worker nothing to do.
void SearchWorker::cancel() {
  std::lock_guard guard(_impl->lock);
  _impl->waiting.reset();
  _impl->running.request_stop();
}

void SearchWorker::Impl::run() {
  std::unique_ptr<LibrarySearch> search;  // opened at the first query, on this thread
  for (;;) {
    std::pair<std::uint64_t, std::string> job;
    std::stop_token stop;
    {
      std::unique_lock guard(lock);
      wake.wait(guard, [this] { return quitting || waiting.has_value(); });
      if (quitting) return;
      job = std::move(*waiting);
      waiting.reset();
      // A stop once requested cannot be withdrawn, so each job gets a fresh source. Replacing it
      // under the lock that takes the job means a later submit or cancel stops this job, not the
      // previous one.
      running = std::stop_source();
      stop = running.get_token();
    }
    SearchOutcome outcome{job.first, job.second, {}, std::nullopt};
    try {
      if (!search) search = std::make_unique<LibrarySearch>(database);
      outcome.matches = search->find(parse_search(job.second), limit, stop);
    } catch (const SearchCancelled&) {
      // The connection is kept, as a cancelled search does not mean the library failed.
      continue;
    } catch (const std::exception& e) {
      search.reset();  // reopened for the next query, in case the file came back
      outcome.error = e.what();
    }
    {
      std::lock_guard guard(lock);
      // Catches a submit or cancel that came after the search's last check; errors are held back
      // in the same way.
      if (stop.stop_requested() || waiting) continue;  // a newer query is already on its way
    }
    // Called with the lock released, so deliver may itself call submit or cancel without
    // deadlocking.
    deliver(std::move(outcome));
  }
}

}  // namespace qvlf
