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

#include "core/library/search.h"
#include "core/library/search_index.h"
#include "core/library/store.h"
#include "generated_library.h"

namespace qvlf {
namespace {

using bench::ABSENT_WORD;
using bench::COMMON_WORD;
using bench::LONG_SEGMENTS;
using bench::Library;
using bench::check;
using bench::RARE_HITS;
using bench::RARE_WORD;
using bench::sentence;

// Built on the first call and then shared by the whole run, so what one benchmark writes to it the
// later ones read.
Library& library() {
  static Library instance;
  return instance;
}

// Taking the path builds the library first. Statics are destroyed in reverse order, so the store
// closes before the library goes.
Store& store() {
  static Store instance(library().path);
  return instance;
}

void BM_open(benchmark::State& state) {
  // Fetched ahead of the loop so that generating the library stays out of the time; closing each
  // store is counted with opening it.
  const auto path = library().path;
  for (auto _ : state) {
    Store s(path);
    benchmark::DoNotOptimize(s);
  }
}

void BM_meetings_200(benchmark::State& state) {
  for (auto _ : state) {
    auto list = store().meetings(200);
    // The library holds far more than 200 meetings, so a full answer has exactly 200.
    if (list.size() != 200) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  }
}

void BM_segments_2h(benchmark::State& state) {
  for (auto _ : state) {
    auto segments = store().segments(library().long_meeting);
    // BM_replace_segments_1500 writes the same number of segments back, so this count holds
    // whichever of the two runs first.
    if (segments.size() != LONG_SEGMENTS) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(segments);
  }
}

// The segments are made once, from a fixed seed and outside the loop, so each iteration times just
// the replacement and leaves the meeting at the same length.
void BM_replace_segments_1500(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<Segment> segments;
  // Segments abut: the first covers 0 to 4.8, the second 4.8 to 9.6, and 1,500 of them end at
  // 7,200 s, two hours.
  for (int i = 0; i < LONG_SEGMENTS; ++i) segments.push_back(Segment{i * 4.8, (i + 1) * 4.8, sentence(rng)});
  for (auto _ : state) store().replace_segments(library().long_meeting, segments);
}

void BM_search(benchmark::State& state, const char* word, std::size_t want) {
  for (auto _ : state) {
    // At most 50 hits are asked for, so a word with more than that must give exactly 50.
    auto hits = store().search(word, 50);
    if (hits.size() != want) state.SkipWithError("wrong hit count");
    benchmark::DoNotOptimize(hits);
  }
}

// The window's search: meetings holding every word, newest first, each with its first matching line.
LibrarySearch& library_search() {
  store();  // the store opens the library first, as the window does
  // Constructed after the store and the library, and so destroyed before both.
  static LibrarySearch instance(library().path);
  return instance;
}

void BM_find(benchmark::State& state, const char* typed, std::size_t want) {
  // Parsed once, outside the loop: the time is that of find() alone.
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
  // These four are shared with the worker's callback, which holds them by reference. They are
  // declared before the worker so that they outlive it.
  std::mutex lock;
  std::condition_variable arrived;
  std::uint64_t delivered = 0;
  std::size_t count = 0;
  store();
  SearchWorker worker(library().path, [&](SearchOutcome outcome) {
    std::lock_guard guard(lock);
    // Outcomes for shorter prefixes may land here too; the generation tells which submission the
    // count belongs to.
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
      // For "abc" this submits "a", "ab" and "abc", leaving in last the generation of the whole
      // word.
      last = worker.submit(typed.substr(0, n));
      worst_keystroke = std::max(worst_keystroke,
                                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    }
    // Taken only after the last letter, so the callback is never held up by the typing loop.
    std::unique_lock guard(lock);
    // The condition is checked before sleeping, so an outcome that has already arrived is not
    // missed, and one for an earlier prefix does not end the wait. The lock is still held when
    // count is read.
    arrived.wait(guard, [&] { return delivered == last; });
    if (count != want) state.SkipWithError("wrong match count");
  }
  // Kept apart from the iteration's time, which runs from the first letter to the last result.
  state.counters["worst_keystroke_ms"] = worst_keystroke;
}

// A library made before the search index gets it from the window's builder after its first open, a bounded
// transaction at a time: the one-time cost at this size (without the builder's pauses between transactions).
void BM_index_existing_library(benchmark::State& state) {
  const auto source = library().path;
  // The index is dropped from a copy, so the shared library keeps its own for the other
  // benchmarks.
  testing::TempDir dir{"qvlf-store-bench-old"};
  const auto copy = dir / "meetings.sqlite3";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    check(sqlite3_open(copy.c_str(), &db), db);
    // Without the table and the triggers that go with it, the copy stands for a library made
    // before the index.
    check(sqlite3_exec(db,
                       "DROP TRIGGER segment_trigrams_insert; DROP TRIGGER segment_trigrams_delete; "
                       "DROP TRIGGER segment_trigrams_update; DROP TABLE segment_trigrams",
                       nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    state.ResumeTiming();
    // Opening the store is part of the timed cost, as is every step of the builder.
    Store migrated(copy);
    SearchIndexBuilder builder(copy);
    while (!builder.step().complete) {
    }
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
// Two letters are shorter than a trigram, so this query cannot be looked up as one.
BENCHMARK_CAPTURE(BM_find, two_letters_no_hit, "qz", 0)
    ->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
// Real time, because the typing thread sleeps while it waits for the results and its processor
// time would leave that out.
BENCHMARK_CAPTURE(BM_type_then_find, rare_word, RARE_WORD, RARE_HITS)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_type_then_find, no_hit, ABSENT_WORD, 0)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
// Once is enough: each iteration would copy the library and build the whole index again.
BENCHMARK(BM_index_existing_library)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qvlf

BENCHMARK_MAIN();
