// The meeting library at the size of years of use: 5,000 meetings and 1,000,000 transcript segments.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/search.h"
#include "core/store.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

constexpr int MEETINGS = 5000;
constexpr int LONG_MEETINGS = 100;         // two-hour meetings of LONG_SEGMENTS each
constexpr int LONG_SEGMENTS = 1500;
constexpr int SEGMENTS = 1'000'000;
constexpr int RARE_HITS = 3;
constexpr const char* RARE_WORD = "zanzibar";
constexpr const char* COMMON_WORD = "the";
constexpr const char* ABSENT_WORD = "xylophone";

constexpr const char* WORDS[] = {
    "the", "we", "need", "to", "ship", "budget", "review", "next", "week", "customer", "feedback", "and", "a",
    "plan", "for", "launch", "team", "should", "check", "numbers", "I", "think", "that", "is", "right", "okay",
    "so", "let's", "move", "on", "roadmap", "quarter", "design", "meeting", "follow", "up", "with", "sales",
    "marketing", "deadline", "Friday", "Monday", "agreed", "decide", "owner", "risk", "hiring", "metrics",
    "dashboard", "release", "bug", "fix", "priority", "question", "answer", "yes", "no", "maybe", "later", "today",
};

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

std::string sentence(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(6, 20), word(0, std::size(WORDS) - 1);
  std::string out;
  for (int n = length(rng), i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += WORDS[word(rng)];
  }
  out += '.';
  return out;
}

// Built once per process, in one transaction through a raw connection; the store made the schema.
struct Library {
  testing::TempDir dir{"qvlf-store-bench"};
  std::filesystem::path path = dir / "meetings.sqlite3";
  std::int64_t long_meeting = 0;

  Library() {
    { Store schema(path); }
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* meeting = nullptr;
    sqlite3_stmt* segment = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO meetings (title, started_at, duration, audio_path, state, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, 'transcribed', ?2)",
                             -1, &meeting, nullptr), db);
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO segments (meeting_id, ordinal, start, \"end\", text) VALUES (?1, ?2, ?3, ?4, ?5)",
                             -1, &segment, nullptr), db);
    std::mt19937 rng(7);
    const int short_segments = (SEGMENTS - LONG_MEETINGS * LONG_SEGMENTS) / (MEETINGS - LONG_MEETINGS);
    int written = 0;
    for (int m = 0; m < MEETINGS; ++m) {
      const bool is_long = m % (MEETINGS / LONG_MEETINGS) == 0;
      const int count = is_long ? LONG_SEGMENTS : (m == MEETINGS - 1 ? SEGMENTS - written : short_segments);
      const double seconds_each = is_long ? 4.8 : 9.0;
      const std::string title = "Meeting " + std::to_string(m);
      const std::string audio = (dir / ("m" + std::to_string(m) + ".wav")).string();
      sqlite3_bind_text(meeting, 1, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(meeting, 2, 1.6e9 + m * 86400.0 / 3);  // a few meetings a day over years
      sqlite3_bind_double(meeting, 3, count * seconds_each);
      sqlite3_bind_text(meeting, 4, audio.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(meeting), db);
      sqlite3_reset(meeting);
      const std::int64_t id = sqlite3_last_insert_rowid(db);
      if (is_long) long_meeting = id;
      for (int s = 0; s < count; ++s, ++written) {
        std::string text = sentence(rng);
        // The rare word sits in the oldest meetings, so a search for it must look at everything.
        if (written % (SEGMENTS / RARE_HITS) == 1) text += std::string(" ") + RARE_WORD + " office";
        sqlite3_bind_int64(segment, 1, id);
        sqlite3_bind_int64(segment, 2, s);
        sqlite3_bind_double(segment, 3, s * seconds_each);
        sqlite3_bind_double(segment, 4, (s + 1) * seconds_each);
        sqlite3_bind_text(segment, 5, text.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(segment), db);
        sqlite3_reset(segment);
      }
    }
    sqlite3_finalize(meeting);
    sqlite3_finalize(segment);
    check(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
  }
};

Library& library() {
  static Library instance;
  return instance;
}

Store& store() {
  static Store instance(library().path);
  return instance;
}

void BM_open(benchmark::State& state) {
  const auto path = library().path;
  for (auto _ : state) {
    Store s(path);
    benchmark::DoNotOptimize(s);
  }
}

void BM_meetings_200(benchmark::State& state) {
  for (auto _ : state) {
    auto list = store().meetings(200);
    if (list.size() != 200) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  }
}

void BM_segments_2h(benchmark::State& state) {
  for (auto _ : state) {
    auto segments = store().segments(library().long_meeting);
    if (segments.size() != LONG_SEGMENTS) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(segments);
  }
}

void BM_replace_segments_1500(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<Segment> segments;
  for (int i = 0; i < LONG_SEGMENTS; ++i) segments.push_back(Segment{i * 4.8, (i + 1) * 4.8, sentence(rng)});
  for (auto _ : state) store().replace_segments(library().long_meeting, segments);
}

void BM_search(benchmark::State& state, const char* word, std::size_t want) {
  for (auto _ : state) {
    auto hits = store().search(word, 50);
    if (hits.size() != want) state.SkipWithError("wrong hit count");
    benchmark::DoNotOptimize(hits);
  }
}

// The window's search: meetings holding every word, newest first, each with its first matching line.
LibrarySearch& library_search() {
  store();  // the store opens the library first, as the window does
  static LibrarySearch instance(library().path);
  return instance;
}

void BM_find(benchmark::State& state, const char* typed, std::size_t want) {
  const SearchQuery query = parse_search(typed);
  for (auto _ : state) {
    auto matches = library_search().find(query);
    if (matches.size() != want) state.SkipWithError("wrong match count");
    benchmark::DoNotOptimize(matches);
  }
}

// Typing a word a letter at a time into the worker, as the window does: how long a keystroke holds up the typing
// thread (at most, over every letter of every round), and how long after the last letter its results arrive.
void BM_type_then_find(benchmark::State& state, const char* word, std::size_t want) {
  std::mutex lock;
  std::condition_variable arrived;
  std::uint64_t delivered = 0;
  std::size_t count = 0;
  store();
  SearchWorker worker(library().path, [&](SearchOutcome outcome) {
    std::lock_guard guard(lock);
    delivered = outcome.generation;
    count = outcome.matches.size();
    arrived.notify_all();
  });
  double worst_keystroke = 0;
  const std::string typed = word;
  for (auto _ : state) {
    std::uint64_t last = 0;
    for (std::size_t n = 1; n <= typed.size(); ++n) {
      const auto before = std::chrono::steady_clock::now();
      last = worker.submit(typed.substr(0, n));
      worst_keystroke = std::max(worst_keystroke,
                                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    }
    std::unique_lock guard(lock);
    arrived.wait(guard, [&] { return delivered == last; });
    if (count != want) state.SkipWithError("wrong match count");
  }
  state.counters["worst_keystroke_ms"] = worst_keystroke;
}

// A library made before the search index gets it on its first open: the one-time cost at this size.
void BM_index_existing_library(benchmark::State& state) {
  const auto source = library().path;
  testing::TempDir dir{"qvlf-store-bench-old"};
  const auto copy = dir / "meetings.sqlite3";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    check(sqlite3_open(copy.c_str(), &db), db);
    check(sqlite3_exec(db,
                       "DROP TRIGGER segment_trigrams_insert; DROP TRIGGER segment_trigrams_delete; "
                       "DROP TRIGGER segment_trigrams_update; DROP TABLE segment_trigrams",
                       nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    state.ResumeTiming();
    Store migrated(copy);
  }
}

BENCHMARK(BM_open)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_meetings_200)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_segments_2h)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_replace_segments_1500)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_search, rare_word, RARE_WORD, RARE_HITS)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_search, common_word, COMMON_WORD, 50)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_find, rare_word, RARE_WORD, RARE_HITS)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_find, common_word, COMMON_WORD, SEARCH_RESULTS)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_find, no_hit, ABSENT_WORD, 0)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_find, two_words, "review zanzibar", RARE_HITS)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_find, phrase, "\"budget review\"", SEARCH_RESULTS)
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_find, two_letters_no_hit, "qz", 0)
    ->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_type_then_find, rare_word, RARE_WORD, RARE_HITS)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_type_then_find, no_hit, ABSENT_WORD, 0)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_index_existing_library)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qvlf

BENCHMARK_MAIN();
