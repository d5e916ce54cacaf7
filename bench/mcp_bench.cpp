// The agent server as an agent feels it: the real program in agent mode over a library of 5,000 meetings, one
// request at a time. Reports the median and the 99th percentile of each round trip, and the start-up time to the
// first answered request.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "base/json.h"
#include "core/meetings.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// With 40 segments each, 5,000 meetings make 200,000 segment rows for the tools to work through.
constexpr int MEETINGS = 5000;
constexpr int SEGMENTS_PER_MEETING = 40;

// Other code picks lines by position: 3 and 7 become every meeting's decisions, 4, 5 and 8 its
// actions, so a reordering changes the stored notes. Only the third line holds "budget", the word
// the search benchmarks ask for.
const char* const LINES[] = {
    "Let's go over where we are with the launch plan.",
    "The numbers for last quarter came in a bit lower than we hoped.",
    "I think the budget for the spring campaign needs another look.",
    "We decided to move the release to the second week of May.",
    "Anna will send the updated deck by Friday.",
    "Ben is going to check the numbers with finance tomorrow.",
    "Can everyone see my screen?",
    "We agreed that support gets a say in the roadmap from now on.",
    "Priya will draft the customer email before next Tuesday.",
    "Okay, that's everything from my side.",
};

// Owns the temporary home folder and the environment that points an agent's HOME at it. The folder
// has to outlive the agents started on it.
struct Library {
  testing::TempDir home{"qvlf-mcp-bench"};
  std::map<std::string, std::string> env;

  Library() {
    const Locations locations = Locations::under(home / ".config" / "quiverleaf-meeting-notes");
    { Meetings create(locations, Settings{}); }  // schema
    sqlite3* db = nullptr;
    sqlite3_open(locations.meetings_db.c_str(), &db);
    // One transaction spans all 205,000 inserts; without it SQLite would commit each row on its
    // own.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* meeting = nullptr;
    sqlite3_stmt* segment = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO meetings (title, started_at, duration, audio_path, state, summary, decisions, "
                       "actions, notes_backend, created_at) VALUES (?, ?, ?, ?, 'transcribed', ?, ?, ?, '', ?)",
                       -1, &meeting, nullptr);
    // "end" is quoted because END is an SQL keyword.
    sqlite3_prepare_v2(db, "INSERT INTO segments (meeting_id, ordinal, start, \"end\", text) VALUES (?, ?, ?, ?, ?)",
                       -1, &segment, nullptr);
    // The fixed seed gives every run the same choice of lines, so searches meet the same number of
    // hits.
    std::mt19937 random(7);
    const std::string decisions = dumps(Json::array({LINES[3], LINES[7]}));
    const std::string actions = dumps(Json::array({LINES[4], LINES[5], LINES[8]}));
    for (int m = 0; m < MEETINGS; ++m) {
      const double started = 1.7e9 + m * 3600.0;
      const std::string title = "Weekly sync " + std::to_string(m);
      const std::string audio = (locations.recordings_dir / (std::to_string(m) + ".wav")).string();
      // SQLite copies this text, as the title dies with each pass while a binding survives
      // sqlite3_reset. The decisions and actions below outlive both statements, so they are bound
      // without a copy.
      sqlite3_bind_text(meeting, 1, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(meeting, 2, started);
      sqlite3_bind_double(meeting, 3, SEGMENTS_PER_MEETING * 6.0);
      sqlite3_bind_text(meeting, 4, audio.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(meeting, 5, "The team went over the launch and its budget.", -1, SQLITE_STATIC);
      sqlite3_bind_text(meeting, 6, decisions.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(meeting, 7, actions.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(meeting, 8, started);
      sqlite3_step(meeting);
      sqlite3_reset(meeting);
      // Read before the segments go in, since each of their inserts replaces the last rowid.
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
      for (int s = 0; s < SEGMENTS_PER_MEETING; ++s) {
        sqlite3_bind_int64(segment, 1, id);
        sqlite3_bind_int(segment, 2, s);
        sqlite3_bind_double(segment, 3, s * 6.0);
        // Segments start 6 s apart and last 5.5 s: the last one runs from 234 to 239.5 s, inside
        // the meeting's 240 s.
        sqlite3_bind_double(segment, 4, s * 6.0 + 5.5);
        sqlite3_bind_text(segment, 5, LINES[random() % std::size(LINES)], -1, SQLITE_STATIC);
        sqlite3_step(segment);
        sqlite3_reset(segment);
      }
    }
    // Both statements must be finalized first, or sqlite3_close refuses with SQLITE_BUSY and
    // leaves the connection open.
    sqlite3_finalize(meeting);
    sqlite3_finalize(segment);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    env = {{"HOME", home.path().string()}};
  }
};

// Filled on the first call and then shared by all benchmarks. They call it before their timed
// loops, so the filling is not in any sample.
Library& library() {
  static Library instance;
  return instance;
}

std::vector<std::string> agent_command() {
  return {(testing::binary_dir() / "src" / "app" / "quiverleaf-meeting-notes").string(), "--mcp"};
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void report(benchmark::State& state, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  // The rank is cut to a whole index: 200 samples give 100 for the median and 198, the second
  // slowest, for the 99th percentile. With 40 samples the latter is index 39, the slowest. The min
  // keeps q = 1 inside the vector.
  const auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
}

// One agent serves the whole run, so its start-up is not in the samples. A request is one line and
// so is its answer; with a single request outstanding, the constant id cannot be ambiguous.
void BM_tool(benchmark::State& state, const std::string& tool, const Json& arguments) {
  Library& lib = library();
  testing::ChildProcess agent(agent_command(), lib.env);
  const std::string request = dumps({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                     {"params", {{"name", tool}, {"arguments", arguments}}}}) + "\n";
  agent.write(request);  // warm: page cache, first device query
  // An error set before the loop makes it run zero times; report then gets no samples and adds no
  // counters.
  if (!agent.read_line()) state.SkipWithError("the agent did not answer");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    agent.write(request);
    const std::optional<std::string> line = agent.read_line();
    samples.push_back(elapsed_ms(start));
    // A plain text search, cheaper than parsing: the key's presence counts as failure whatever its
    // value. The sample is already taken, so the check is not in it.
    if (!line || line->find("\"isError\"") != std::string::npos) {
      state.SkipWithError("the tool failed");
      // SkipWithError does not leave a running loop by itself.
      break;
    }
  }
  report(state, std::move(samples));
}

void BM_startup_to_first_answer(benchmark::State& state) {
  Library& lib = library();
  const std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n";
  std::vector<double> samples;
  for (auto _ : state) {
    // The clock starts before the process is created, so launching it counts too.
    const auto start = Clock::now();
    testing::ChildProcess agent(agent_command(), lib.env);
    agent.write(initialize);
    const bool answered = agent.read_line().has_value();
    samples.push_back(elapsed_ms(start));
    // Ending the agent is kept out of the benchmark's own timer as well as the sample.
    state.PauseTiming();
    agent.finish();
    state.ResumeTiming();
    if (!answered) {
      state.SkipWithError("the agent did not answer");
      break;
    }
  }
  report(state, std::move(samples));
}

constexpr int ROUND_TRIPS = 200;

// Real time matters here: the work happens in the child, and this process's CPU time would miss
// it.
BENCHMARK(BM_startup_to_first_answer)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tool, list_default, std::string("meetings_list"), Json::object())
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tool, list_200, std::string("meetings_list"), Json{{"limit", 200}})
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);
// Meeting 2500 lies about halfway through the library.
BENCHMARK_CAPTURE(BM_tool, get_with_transcript, std::string("meetings_get"),
                  Json{{"meeting_id", 2500}, {"transcript", true}})
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tool, search_hits, std::string("meetings_search"), Json{{"query", "budget"}})
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tool, search_100_hits, std::string("meetings_search"), Json{{"query", "budget"}, {"limit", 100}})
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);
// Neither word occurs in the titles, summaries, notes or lines written above.
BENCHMARK_CAPTURE(BM_tool, search_no_hits, std::string("meetings_search"), Json{{"query", "zebra crossing"}})
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tool, actions_default, std::string("meetings_actions"), Json::object())
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tool, actions_100, std::string("meetings_actions"), Json{{"limit", 100}})
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tool, status, std::string("meetings_status"), Json::object())
    ->Iterations(ROUND_TRIPS)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qvlf

BENCHMARK_MAIN();
