// Notes and export on a three-hour meeting: about 2,500 segments and 30,000 words.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/notes/export.h"
#include "core/notes/notes.h"

namespace {

// A fixed generator, so every run sees the same transcript on any platform.
std::vector<qvlf::Segment> three_hour_transcript() {
  // A few entries are two words, so the 30,000 picks come to slightly more words than that.
  static const char* const WORDS[] = {
      "the", "budget", "review", "launch", "pricing", "customer", "we", "should", "maybe", "next", "quarter", "plan",
      "so", "and", "then", "um", "like,", "you know", "timeline", "design", "feedback", "roadmap", "okay", "right",
      "numbers", "team", "hiring", "deadline", "contract", "marketing", "demo", "follow-up", "kind of", "Maria",
      "support", "tickets", "release", "metrics", "think", "really"};
  // Phrases worded like promises, decisions, requests and tasks, to give the extraction something
  // to find among the random words.
  static const char* const CUES[] = {"I'll send the deck by friday", "we agreed to move the launch",
                                     "could you review the contract before the demo", "let's go with option two",
                                     "we need to hire before next quarter", "action item: update the roadmap"};
  constexpr std::size_t SEGMENTS = 2500, WORDS_PER_SEGMENT = 12;
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state](std::size_t n) {
    // A linear congruential step that relies on unsigned wrap-around at 64 bits. Its low bits
    // repeat in short cycles, so the shift drops 33 of them before the remainder is taken.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((state >> 33) % n);
  };
  std::vector<qvlf::Segment> segments;
  segments.reserve(SEGMENTS);
  for (std::size_t i = 0; i < SEGMENTS; ++i) {
    std::string text;
    for (std::size_t w = 0; w < WORDS_PER_SEGMENT; ++w) {
      if (w > 0) text += ' ';
      text += WORDS[next(std::size(WORDS))];
    }
    // About one segment in ten, some 250 in all, ends in a cue. The segment's index makes each one
    // different, as in "let's go with option two 37".
    if (next(10) == 0) text += ", " + std::string(CUES[next(std::size(CUES))]) + " " + std::to_string(i);
    // Segments last 4.2 s with 0.1 s between them; the last ends at 2499 * 4.3 + 4.2 = 10,749.9 s,
    // just under three hours.
    const double start = static_cast<double>(i) * 4.3;
    segments.push_back(qvlf::Segment{start, start + 4.2, text, static_cast<std::int64_t>(i)});
  }
  return segments;
}

void BM_extract_notes_3h(benchmark::State& state) {
  const auto segments = three_hour_transcript();
  // DoNotOptimize keeps the compiler from discarding the unused notes and the work behind them.
  for (auto _ : state) benchmark::DoNotOptimize(qvlf::extract_notes(segments));
  state.counters["segments"] = static_cast<double>(segments.size());
}
BENCHMARK(BM_extract_notes_3h)->Unit(benchmark::kMillisecond);

void BM_full_markdown_3h(benchmark::State& state) {
  const auto segments = three_hour_transcript();
  qvlf::Meeting meeting;
  meeting.title = "Quarterly planning";
  meeting.started_at = 1709629620;
  // back() needs a transcript that is not empty, which the fixed segment count ensures.
  meeting.duration = segments.back().end;
  meeting.device_name = "USB Mic";
  // Extracted once outside the loop, so only the building of the document is timed.
  const qvlf::Notes notes = qvlf::extract_notes(segments);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string doc = qvlf::full_markdown(meeting, notes, segments);
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_full_markdown_3h)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
