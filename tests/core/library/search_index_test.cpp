#include "core/library/search_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "core/library/search.h"
#include "core/library/store.h"
#include "support/raw_db.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RawDb;
using testing::TempDir;

// Each line holds a token of its own ("zq" three digits "x"), so what the index says about a token says what it
// holds for that one line.
std::string token(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "zq%03dx", n);
  return text;
}

std::vector<Segment> tokened(int first, int count) {
  std::vector<Segment> out;
  for (int i = 0; i < count; ++i)
    out.push_back(Segment{i * 5.0, i * 5.0 + 5, "we said " + token(first + i) + " there"});
  return out;
}

// A library of three meetings and 30 lines, made before the search index existed.
class SearchIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      Store store(db_path);
      for (int m = 0; m < 3; ++m) {
        const std::int64_t id = store.create_meeting("Meeting " + std::to_string(m), 1000.0 * (m + 1), "m.wav");
        store.replace_segments(id, tokened(m * 10, 10));
        ids.push_back(id);
      }
    }
    RawDb(db_path).exec(
        "DROP TRIGGER segment_trigrams_insert; DROP TRIGGER segment_trigrams_delete;"
        "DROP TRIGGER segment_trigrams_update; DROP TABLE segment_trigrams");
    for (int n = 0; n < 30; ++n) written.insert(token(n));
  }

  std::vector<std::string> tables() {
    return RawDb(db_path).rows(
        "SELECT name FROM sqlite_master WHERE name LIKE 'segment_trigrams%' AND type IN ('table', 'trigger') "
        "AND name NOT LIKE '%\\_data' ESCAPE '\\' AND name NOT LIKE '%\\_idx' ESCAPE '\\' "
        "AND name NOT LIKE '%\\_config' ESCAPE '\\' ORDER BY name");
  }

  // The meetings the window's search lists for a token, by id.
  std::vector<std::int64_t> found(const std::string& typed) {
    std::vector<std::int64_t> out;
    for (const MeetingMatch& m : LibrarySearch(db_path).find(parse_search(typed))) out.push_back(m.meeting.id);
    return out;
  }

  // The row ids the complete index names for a token: every one of its trigrams in the line.
  std::vector<std::string> candidates(RawDb& raw, const std::string& word) {
    std::string match;
    for (std::size_t i = 0; i + 3 <= word.size(); ++i) match += (i ? " AND \"" : "\"") + word.substr(i, 3) + "\"";
    return raw.rows("SELECT rowid FROM segment_trigrams WHERE segment_trigrams MATCH '" + match + "'");
  }

  // The complete index names each line for its token and nothing for the tokens no line holds any more.
  void expect_index_true() {
    RawDb raw(db_path);
    std::set<std::string> live;
    for (const std::string& row : raw.rows("SELECT meeting_id * 16777216 + ordinal, text FROM segments")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(row, m, std::regex("zq[0-9]{3}x"))) << row;
      live.insert(m.str());
      EXPECT_THAT(candidates(raw, m.str()), ElementsAre(row.substr(0, row.find('|')))) << m.str();
    }
    for (const std::string& gone : written) {
      if (!live.count(gone)) {
        EXPECT_THAT(candidates(raw, gone), ElementsAre()) << gone;
      }
    }
    raw.exec("INSERT INTO segment_trigrams (segment_trigrams) VALUES ('integrity-check')");
  }

  TempDir dir{"qvlf-index"};
  fs::path db_path = dir / "meetings.sqlite3";
  std::vector<std::int64_t> ids;
  std::set<std::string> written;  // every token ever in a line
};

TEST_F(SearchIndexTest, AnOlderLibraryOpensAtOnceAndIsSearchedLineByLine) {
  Store store(db_path);
  EXPECT_THAT(tables(), ElementsAre());  // opening built nothing
  EXPECT_EQ(store.search(token(15)).size(), 1u);
  EXPECT_THAT(found(token(15)), ElementsAre(ids[1]));
  EXPECT_THAT(found(token(5) + " " + token(7)), ElementsAre(ids[0]));
}

// Each step is a transaction of its own and indexes at most its batch; other writers change lines already
// indexed, lines not yet indexed and add new ones between the steps, and the index ends up true to them all.
TEST_F(SearchIndexTest, BuildsInBoundedTransactionsBetweenOtherWriters) {
  constexpr std::int64_t BATCH = 4;
  Store other(db_path);  // another connection, as the window's store or another process
  SearchIndexBuilder builder(db_path, BATCH);
  IndexProgress progress;
  std::int64_t before = 0;
  int steps = 0;
  while (!(progress = builder.step()).complete) {
    ++steps;
    RawDb raw(db_path);
    EXPECT_GE(progress.indexed_up_to, before);
    EXPECT_THAT(raw.rows("SELECT COUNT(*) <= " + std::to_string(BATCH) + " FROM segments WHERE id > " +
                         std::to_string(before) + " AND id <= " + std::to_string(progress.indexed_up_to)),
                ElementsAre("1"));
    before = progress.indexed_up_to;
    // Until it is complete the index is not used: the searches read every line and miss nothing.
    EXPECT_THAT(tables(), ::testing::Not(::testing::Contains("segment_trigrams")));
    if (steps == 3) {  // segments 1 to 8 are in the index, the rest are not
      raw.exec("UPDATE segments SET text = 'now " + token(900) + "' WHERE id = 2");
      raw.exec("UPDATE segments SET text = 'now " + token(901) + "' WHERE id = 20");
      raw.exec("DELETE FROM segments WHERE id IN (3, 25)");
      written.insert({token(900), token(901)});
      const std::int64_t added = other.create_meeting("Added", 9000, "a.wav");
      other.replace_segments(added, tokened(500, 3));
      for (int n = 500; n < 503; ++n) written.insert(token(n));
      ids.push_back(added);
    }
    if (steps == 6) {  // a transcript half in the index is replaced whole
      other.replace_segments(ids[1], tokened(600, 4));
      for (int n = 600; n < 604; ++n) written.insert(token(n));
      raw.exec("PRAGMA foreign_keys = ON; DELETE FROM meetings WHERE id = " + std::to_string(ids[2]));
    }
    // Between two steps the file is free: another connection takes the write lock at once.
    raw.exec("BEGIN IMMEDIATE; COMMIT");
    if (steps >= 3) {
      EXPECT_THAT(found(token(900)), ElementsAre(ids[0])) << "step " << steps;
    }
    if (steps >= 3 && steps < 6) {
      EXPECT_THAT(found(token(901)), ElementsAre(ids[1])) << "step " << steps;
    }
    ASSERT_LT(steps, 100);
  }
  EXPECT_GE(steps, 30 / BATCH);
  EXPECT_EQ(progress.fraction(), 1.0);
  EXPECT_THAT(tables(), ElementsAre("segment_trigrams", "segment_trigrams_delete", "segment_trigrams_insert",
                                    "segment_trigrams_update"));
  EXPECT_THAT(RawDb(db_path).rows("SELECT key FROM meta"), ElementsAre("schema_version"));
  expect_index_true();
  // And the complete index is kept true from here on, as a new library's is.
  other.replace_segments(ids[0], tokened(700, 2));
  for (int n = 700; n < 702; ++n) written.insert(token(n));
  expect_index_true();
  EXPECT_THAT(found(token(700)), ElementsAre(ids[0]));
  EXPECT_THAT(found(token(602)), ElementsAre(ids[1]));
  EXPECT_THAT(found(token(501)), ElementsAre(ids[3]));
  EXPECT_THAT(found(token(15)), ElementsAre());
}

// A build stopped between two steps (a kill inside one leaves the step before it) goes on where it was: the
// library opens, searches and takes writes meanwhile, and the next builder finishes a true index.
TEST_F(SearchIndexTest, AnInterruptedBuildGoesOnWhereItWas) {
  {
    SearchIndexBuilder first(db_path, 7);
    while (first.step().indexed_up_to < 14) {
    }
  }
  {
    Store store(db_path);
    EXPECT_FALSE(store.read_only());
    EXPECT_THAT(found(token(25)), ElementsAre(ids[2]));
    store.replace_segments(ids[0], tokened(800, 2));   // some of it indexed already
    store.replace_segments(ids[2], tokened(810, 12));  // none of it yet
    for (int n : {800, 801}) written.insert(token(n));
    for (int n = 810; n < 822; ++n) written.insert(token(n));
  }
  EXPECT_THAT(RawDb(db_path).rows("SELECT value FROM meta WHERE key = 'search_index_built_to'"), ElementsAre("14"));
  SearchIndexBuilder second(db_path, 7);
  int steps = 0;
  while (!second.step().complete) ASSERT_LT(++steps, 100);
  expect_index_true();
  EXPECT_THAT(found(token(815)), ElementsAre(ids[2]));
}

// An older version of the program builds the index whole when it finds none under its name; a build of ours
// it left behind is then dropped, and the index it made is kept.
TEST_F(SearchIndexTest, ABuildLeftBesideACompleteIndexIsDropped) {
  {
    SearchIndexBuilder builder(db_path, 5);
    builder.step();
    builder.step();
  }
  RawDb(db_path).exec(
      "CREATE VIRTUAL TABLE segment_trigrams USING fts5(text, content='', tokenize='trigram', detail=none, "
      "columnsize=0); INSERT INTO segment_trigrams (rowid, text) SELECT meeting_id * 16777216 + ordinal, text "
      "FROM segments");
  const IndexProgress progress = SearchIndexBuilder(db_path).step();
  EXPECT_TRUE(progress.complete);
  EXPECT_THAT(tables(), ElementsAre("segment_trigrams"));
  EXPECT_THAT(RawDb(db_path).rows("SELECT key FROM meta"), ElementsAre("schema_version"));
  EXPECT_THAT(found(token(12)), ElementsAre(ids[1]));
}

// The build's thread: progress after each step, ending complete; stopping it early leaves a library that works.
TEST_F(SearchIndexTest, TheBuildThreadReportsUntilComplete) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<IndexReport> reports;
  auto collect = [&](const IndexReport& report) {
    std::lock_guard guard(lock);
    reports.push_back(report);
    changed.notify_all();
  };
  { SearchIndexBuild stopped_at_once(db_path, collect); }
  EXPECT_THAT(found(token(3)), ElementsAre(ids[0]));
  {
    SearchIndexBuild build(db_path, collect);
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return !reports.empty() && (reports.back().progress.complete || reports.back().error); });
  }
  ASSERT_FALSE(reports.back().error) << *reports.back().error;
  double fraction = 0;
  for (const IndexReport& report : reports) {
    EXPECT_GE(report.progress.fraction(), fraction);
    fraction = report.progress.fraction();
  }
  EXPECT_EQ(fraction, 1.0);
  expect_index_true();
}

TEST(SearchIndexBuildTest, AFailureArrivesAsItsSentence) {
  TempDir dir{"qvlf-index"};
  std::mutex lock;
  std::condition_variable changed;
  std::optional<IndexReport> got;
  {
    SearchIndexBuild build(dir / "no folder" / "meetings.sqlite3", [&](const IndexReport& report) {
      std::lock_guard guard(lock);
      got = report;
      changed.notify_all();
    });
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return got.has_value(); });
  }
  ASSERT_TRUE(got->error);
  EXPECT_THAT(*got->error, HasSubstr("Cannot open the meeting library"));
}

TEST(IndexProgressTest, Fraction) {
  EXPECT_EQ((IndexProgress{false, 0, 0}.fraction()), 0.0);
  EXPECT_EQ((IndexProgress{false, 25, 100}.fraction()), 0.25);
  EXPECT_EQ((IndexProgress{false, 120, 100}.fraction()), 1.0);  // the last segment was deleted meanwhile
  EXPECT_EQ((IndexProgress{true, 0, 0}.fraction()), 1.0);
}

}  // namespace
}  // namespace qvlf
