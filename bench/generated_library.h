#pragma once
// The meeting library at the size of years of use, for the benchmarks: 5,000 meetings and 1,000,000 transcript
// segments of sentences drawn from a small vocabulary, a rare word in three lines of the oldest meetings.
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "core/library/store.h"
#include "support/temp_dir.h"

namespace qvlf::bench {

inline constexpr int MEETINGS = 5000;
inline constexpr int LONG_MEETINGS = 100;         // two-hour meetings of LONG_SEGMENTS each
inline constexpr int LONG_SEGMENTS = 1500;
inline constexpr int SEGMENTS = 1'000'000;
inline constexpr int RARE_HITS = 3;
inline constexpr const char* RARE_WORD = "zanzibar";
inline constexpr const char* COMMON_WORD = "the";
inline constexpr const char* ABSENT_WORD = "xylophone";

inline constexpr const char* WORDS[] = {
    "the", "we", "need", "to", "ship", "budget", "review", "next", "week", "customer", "feedback", "and", "a",
    "plan", "for", "launch", "team", "should", "check", "numbers", "I", "think", "that", "is", "right", "okay",
    "so", "let's", "move", "on", "roadmap", "quarter", "design", "meeting", "follow", "up", "with", "sales",
    "marketing", "deadline", "Friday", "Monday", "agreed", "decide", "owner", "risk", "hiring", "metrics",
    "dashboard", "release", "bug", "fix", "priority", "question", "answer", "yes", "no", "maybe", "later", "today",
};

inline void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

inline std::string sentence(std::mt19937& rng) {
  std::uniform_int_distribution<int> length(6, 20), word(0, std::size(WORDS) - 1);
  std::string out;
  for (int n = length(rng), i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += WORDS[word(rng)];
  }
  out += '.';
  return out;
}

// Built once per process, in one transaction through a raw connection; the store made the schema. The file is
// `at`, or one in a temporary folder of its own; recordings are named in the folder, never written.
struct Library {
  testing::TempDir dir{"qvlf-bench-library"};
  std::filesystem::path path;
  std::int64_t long_meeting = 0;

  explicit Library(std::filesystem::path at = {}) : path(at.empty() ? dir / "meetings.sqlite3" : std::move(at)) {
    std::filesystem::create_directories(path.parent_path());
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

}  // namespace qvlf::bench
