/*
 * Checks the Store against real library files: opening and upgrading them, writing and reading
 * meetings, transcripts and notes, searching text, and use by several threads or connections. Many
 * tests write through a Store and look at the file through a raw SQLite connection, or alter it
 * that way first, so the stored format is checked apart from the code that reads it.
 * create_meeting comes before other writes, since segments, states and notes all hang on the id it
 * returns. Tests that need files get a temporary folder of their own, so no library is shared
 * between them.
 */
#include "core/library/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "support/raw_db.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RawDb;
using testing::TempDir;

// The states the tests loop over. Their order matters to the test of the names, which compares the
// list position by position.
constexpr MeetingState ALL_STATES[] = {MeetingState::recording, MeetingState::recorded, MeetingState::transcribing,
                                       MeetingState::transcribed, MeetingState::failed};
// NaN serves twice: as a time the clock must cope with, and as a value the database refuses, which
// makes a write fail partway.
constexpr double NAN_D = std::numeric_limits<double>::quiet_NaN();
constexpr double INF_D = std::numeric_limits<double>::infinity();

// Builds segments that follow one another without gaps, each step seconds long. With the default,
// the third one runs from 5.0 to 7.5.
std::vector<Segment> make_segments(std::initializer_list<const char*> texts, double step = 2.5) {
  std::vector<Segment> out;
  double t = 0;
  for (const char* text : texts) {
    out.push_back(Segment{t, t + step, text, 99});  // the ordinal given here must be ignored
    t += step;
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir{"qvlf-store"};
  // The "home" folder does not exist yet, so opening a store here also relies on the store
  // creating it.
  fs::path db_path = dir / "home" / "meetings.sqlite3";
};

// --- records and helpers ---------------------------------------------------------------------------------------

TEST(FormatClock, Table) {
  // Seconds are cut, not rounded, and hours appear only from 3600 on. 37230.5 is 10 hours (36000),
  // 20 minutes (1200) and 30.5 seconds, so "10:20:30". Negative, NaN and infinite times all give
  // "0:00".
  struct Case { double in; const char* out; };
  const Case cases[] = {
      {-5, "0:00"},          {0, "0:00"},           {0.999, "0:00"},        {59.99, "0:59"},
      {61, "1:01"},          {600, "10:00"},        {3599, "59:59"},        {3599.999, "59:59"},
      {3600, "1:00:00"},     {3661, "1:01:01"},     {37230.5, "10:20:30"},  {360000, "100:00:00"},
      {-0.5, "0:00"},        {NAN_D, "0:00"},       {INF_D, "0:00"},        {-INF_D, "0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(format_clock(c.in), c.out);
  }
  // Absurdly large values still give a clock, not undefined behaviour.
  EXPECT_THAT(format_clock(1e300), ::testing::MatchesRegex("[0-9]+:[0-5][0-9]:[0-5][0-9]"));
}

TEST(JsonList, AnythingButAnArrayIsEmpty) {
  struct Case { const char* name; const char* stored; std::vector<std::string> want; };
  const Case cases[] = {
      {"empty text", "", {}},
      {"empty array", "[]", {}},
      {"strings", R"(["a", "b"])", {"a", "b"}},
      {"escapes", R"(["caf\u00e9", "line\nnext", "\ud83d\ude00"])", {"caf\xc3\xa9", "line\nnext", "\xf0\x9f\x98\x80"}},
      {"object", R"({"a": 1})", {}},
      {"string", R"("a")", {}},
      {"number", "3", {}},
      {"null", "null", {}},
      {"invalid", "[\"a\", ", {}},
      {"not json", "Ship it", {}},
      {"non-strings keep their JSON text", R"([1, null, true, "x", [2]])", {"1", "null", "true", "x", "[2]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text that is no complete JSON array gives an empty list and no error, so a bad column cannot
    // stop a meeting from being read.
    EXPECT_EQ(_json_list(c.stored), c.want);
  }
  // Deeply nested input is refused quietly rather than exhausting the stack.
  EXPECT_TRUE(_json_list(std::string(100000, '[')).empty());
}

TEST(Records, DerivedFields) {
  struct Case { const char* name; Meeting m; bool has_notes; };
  // Each of these has a single field set, which shows that a summary, a decision or an action
  // alone is enough to count as notes.
  Meeting summary_only, decisions_only, actions_only, none;
  summary_only.summary = "We met.";
  decisions_only.decisions = {"Ship it"};
  actions_only.actions = {"Ana writes the memo"};
  // The name of the backend says who wrote the notes, not that there are any, so alone it does not
  // count.
  none.notes_backend = "extractive";
  const Case cases[] = {{"summary alone", summary_only, true}, {"decisions alone", decisions_only, true},
                        {"actions alone", actions_only, true}, {"nothing", none, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m.has_notes(), c.has_notes);
  }
  Meeting m;
  // 3725.9 seconds are 1 hour (3600), 2 minutes (120) and 5.9 seconds, and the fraction is cut.
  m.duration = 3725.9;
  EXPECT_EQ(m.clock(), "1:02:05");
  // A Meeting that was never given a state counts as recorded, whereas create_meeting starts its
  // row as recording.
  EXPECT_EQ(m.state, MeetingState::recorded);
  // The inner parentheses are needed: the macro would otherwise take the commas inside the braces
  // as separators between its own arguments.
  EXPECT_EQ((Segment{61.5, 70, "hi"}.timestamp()), "1:01");
  std::vector<std::string_view> names;
  // These words are also what the file stores, so changing one would make libraries already
  // written read back differently.
  for (MeetingState state : ALL_STATES) names.push_back(state_name(state));
  EXPECT_THAT(names, ElementsAre("recording", "recorded", "transcribing", "transcribed", "failed"));
}

// --- opening ---------------------------------------------------------------------------------------------------

TEST_F(StoreTest, OpeningCreatesFolderSchemaAndVersion) {
  // None of the three folders exists, so the whole chain has to be created and not just the last
  // folder.
  const fs::path nested = dir / "a" / "b" / "c" / "meetings.sqlite3";
  { Store store(nested); }
  ASSERT_TRUE(fs::exists(nested));
  RawDb raw(nested);
  // The filter hides SQLite's own tables. The names that begin with segment_trigrams_ are the
  // tables FTS5 keeps for the index, so they appear although no code writes to them directly.
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              ElementsAre("meetings", "meta", "segment_trigrams", "segment_trigrams_config", "segment_trigrams_data",
                          "segment_trigrams_idx", "segments"));
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              ElementsAre("meetings_by_time", "segments_by_meeting"));
  // The search index is kept in step with the segments by the file itself, whoever writes them.
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              ElementsAre("segment_trigrams_delete", "segment_trigrams_insert", "segment_trigrams_update"));
  EXPECT_THAT(raw.column("SELECT key || '=' || value FROM meta"), ElementsAre("schema_version=2"));
  // WAL mode is kept in the file itself, which is why another connection sees it after the store
  // has closed.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  // Sorted by cid, the names come in column order. side stands last, which is also where SQLite
  // puts a column added to an existing table.
  EXPECT_THAT(raw.column("SELECT name FROM pragma_table_info('segments') ORDER BY cid"),
              ElementsAre("id", "meeting_id", "ordinal", "start", "end", "text", "side"));
  // The word table is an SQL keyword, so as a column name it needs the quotes.
  EXPECT_THAT(raw.column("SELECT \"table\" || ':' || on_delete FROM pragma_foreign_key_list('segments')"),
              ElementsAre("meetings:CASCADE"));
  // AUTOINCREMENT keeps its counters in sqlite_sequence.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
}

TEST_F(StoreTest, ColumnDefaultsMatchTheLibraryFormat) {
  { Store store(db_path); }
  RawDb raw(db_path);
  // Each column becomes one text: name, type, 1 for NOT NULL or 0, and the default, with '-' when
  // there is none. IFNULL is needed because joining with NULL would turn the whole text into NULL.
  EXPECT_THAT(raw.column("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || IFNULL(dflt_value, '-') "
                         "FROM pragma_table_info('meetings') ORDER BY cid"),
              ElementsAre("id INTEGER 0 -", "title TEXT 1 -", "started_at REAL 1 -", "duration REAL 1 0",
                          "audio_path TEXT 1 -", "device_name TEXT 1 ''", "both_sides INTEGER 1 0",
                          "state TEXT 1 'recorded'", "summary TEXT 1 ''", "decisions TEXT 1 '[]'",
                          "actions TEXT 1 '[]'", "notes_backend TEXT 1 ''", "created_at REAL 1 -"));
}

// The format mark only ever rises: an older or missing one is brought up to this version's, a newer one (or one
// only a newer version could have written) is left as it is and the library opens read-only.
TEST_F(StoreTest, ReopeningKeepsDataAndNeverLowersTheVersion) {
  // after is the mark expected once the library has been opened, and read_only is how the store
  // must then describe itself.
  struct Case {
    const char* name;
    const char* mark_sql;
    const char* after;
    bool read_only;
  };
  const Case cases[] = {
      {"current", "", "2", false},
      {"older", "UPDATE meta SET value = '0'", "2", false},
      {"missing", "DELETE FROM meta", "2", false},
      // An older copy of the program marks the library with its own version; the next open takes it up again.
      {"marked down by an older copy", "UPDATE meta SET value = '1'", "2", false},
      {"newer", "UPDATE meta SET value = '3'", "3", true},
      {"much newer", "UPDATE meta SET value = '7'", "7", true},
      {"not a number", "UPDATE meta SET value = '2.1'", "2.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder also takes the files SQLite keeps beside the database, so no case
    // starts with leftovers of the one before.
    fs::remove_all(db_path.parent_path());
    std::int64_t id = 0;
    {
      Store store(db_path);
      id = store.create_meeting("Standup", 1000, dir / "a.wav");
      store.replace_segments(id, make_segments({"one", "two"}));
    }
    // The first store has closed by now, so the altered mark is what the next opening finds.
    RawDb(db_path).exec(c.mark_sql);
    for (int open = 0; open < 2; ++open) {  // and again, as a second start finds it
      Store store(db_path);
      EXPECT_EQ(store.read_only(), c.read_only);
      EXPECT_EQ(store.meeting(id)->title, "Standup");
      EXPECT_EQ(store.transcript_text(id), "one\ntwo");
      // Read while the store is still open, which shows that the mark is settled on opening and
      // not on closing.
      EXPECT_EQ(RawDb(db_path).value("SELECT value FROM meta WHERE key = 'schema_version'"), c.after);
    }
  }
}

// Each line keeps its side of a call; a library from before sides gets the column in place on open, its lines
// without a side, and an older copy of the program writing lines into it leaves them without one.
TEST_F(StoreTest, LinesKeepTheirSideAndALibraryFromBeforeSidesIsUpgradedInPlace) {
  {
    Store store(db_path);
    const std::int64_t id = store.create_meeting("Call", 1000, dir / "a.wav");
    // The third segment gets no side, so the test also covers a line whose side is unknown: it
    // must come back as nullopt and not as one of the two sides.
    std::vector<Segment> call = make_segments({"Can you send it?", "By Friday.", "Noted."});
    call[0].side = Side::others;
    call[1].side = Side::you;
    store.replace_segments(id, call);
    const std::vector<Segment> back = store.segments(id);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].side, Side::others);
    EXPECT_EQ(back[1].side, Side::you);
    EXPECT_EQ(back[2].side, std::nullopt);
    const std::vector<SearchHit> hits = store.search("send");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].side, Side::others);
  }
  // Today's format of the previous version: no side column, marked 1, a line in it.
  fs::remove_all(db_path.parent_path());
  std::int64_t id = 0;
  {
    // The library is made in the present format first; the raw statements below then take away
    // what the earlier one did not have.
    Store store(db_path);
    id = store.create_meeting("Before sides", 1000, dir / "b.wav");
  }
  {
    RawDb raw(db_path);
    raw.exec("ALTER TABLE segments DROP COLUMN side");
    // Written after the column was dropped, so this line has no side at all and the upgrade has to
    // leave it that way.
    raw.exec("INSERT INTO segments (meeting_id, ordinal, start, \"end\", text) VALUES (" + std::to_string(id) +
             ", 0, 1.5, 2.5, 'said before sides')");
    raw.exec("UPDATE meta SET value = '1'");
  }
  {
    // Opening alone does the upgrade: the column must be back before the first read, and the
    // library must stay writable.
    Store store(db_path);
    EXPECT_FALSE(store.read_only());
    const std::vector<Segment> back = store.segments(id);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].text, "said before sides");
    EXPECT_EQ(back[0].side, std::nullopt);
  }
  // An older copy writes its lines as it always did, and marks the file 1 again.
  RawDb(db_path).exec("INSERT INTO segments (meeting_id, ordinal, start, \"end\", text) VALUES (" +
                      std::to_string(id) + ", 1, 3, 4, 'an older copy wrote this')");
  // The mark now says 1 while the side column is already there. The next opening must raise the
  // mark without trying to add the column a second time, which SQLite would refuse as a duplicate.
  RawDb(db_path).exec("UPDATE meta SET value = '1'");
  Store store(db_path);
  const std::vector<Segment> back = store.segments(id);
  ASSERT_EQ(back.size(), 2u);
  // The insert did not name the side column, so it holds NULL, and that reads as no side.
  EXPECT_EQ(back[1].side, std::nullopt);
  EXPECT_EQ(RawDb(db_path).value("SELECT value FROM meta WHERE key = 'schema_version'"), "2");
}

// A library from a newer version: everything reads, nothing writes, and each write says why in one sentence.
TEST_F(StoreTest, ANewerLibraryOpensReadOnlyWithTheSentence) {
  std::int64_t id = 0;
  {
    Store store(db_path);
    id = store.create_meeting("Planning", 1000, dir / "a.wav");
    store.finish_recording(id, 90);
    store.replace_segments(id, make_segments({"the budget", "the launch"}));
  }
  // A real file at the meeting's audio path lets the end of the test show that a refused delete
  // leaves the recording alone too.
  testing::write_file(dir / "a.wav", "RIFF");
  // One above the present version 2 is enough to make the library read-only.
  RawDb(db_path).exec("UPDATE meta SET value = '3'");
  Store store(db_path);
  ASSERT_TRUE(store.read_only());
  EXPECT_EQ(store.meetings().size(), 1u);
  EXPECT_EQ(store.search("budget").size(), 1u);
  EXPECT_EQ(store.status().meetings, 1);
  // One call for each operation that changes the library. An operation added to Store that writes
  // belongs here too, or nothing shows that it respects the read-only state.
  const std::function<void()> writes[] = {
      [&] { store.create_meeting("New", 2000, dir / "b.wav"); },
      [&] { store.finish_recording(id, 5); },
      [&] { store.set_state(id, MeetingState::failed); },
      [&] { store.rename(id, "Renamed"); },
      [&] { store.delete_meeting(id); },
      [&] { store.replace_segments(id, make_segments({"other"})); },
      [&] { store.save_notes(id, "S", {"D"}, {"A"}, "x"); },
  };
  // Each refusal is caught in turn, so one write that gets through does not keep the rest from
  // being tried.
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "a write reached a newer library";
    } catch (const StoreError& e) {
      // The refusal carries SQLite's own read-only code, so callers can tell it from other
      // failures without reading the sentence.
      EXPECT_EQ(e.code(), SQLITE_READONLY);
      EXPECT_STREQ(e.what(), LIBRARY_READ_ONLY);
    }
  }
  const Meeting after = *store.meeting(id);
  EXPECT_EQ(after.title, "Planning");
  // 90 is the value from before the mark was changed; 5 would mean that the refused
  // finish_recording had still reached the row.
  EXPECT_EQ(after.duration, 90);
  EXPECT_EQ(after.state, MeetingState::recorded);
  EXPECT_FALSE(after.has_notes());
  EXPECT_EQ(store.meetings().size(), 1u);
  EXPECT_EQ(store.transcript_text(id), "the budget\nthe launch");
  EXPECT_TRUE(fs::exists(dir / "a.wav"));  // the recording stays with its row
}

// An agent server opening a current library while the window writes (or builds the search index) must not wait
// for the write lock, let alone fail with "database is locked" after five seconds: opening writes nothing.
TEST_F(StoreTest, OpeningACurrentLibraryTakesNoWriteLock) {
  { Store store(db_path); }
  RawDb writer(db_path);
  // IMMEDIATE takes the write lock at once. A plain BEGIN would leave it free until the first
  // write.
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO meetings (title, started_at, audio_path, created_at) VALUES ('held', 1, 'h.wav', 1)");
  // Declared outside the macro, so the store opened inside it is still there for the reads that
  // follow.
  std::unique_ptr<Store> agent;
  EXPECT_NO_THROW(agent = std::make_unique<Store>(db_path));
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->meetings().empty());  // the uncommitted row is not seen
  writer.exec("COMMIT");
}

TEST_F(StoreTest, DamagedOrForeignFilesRaiseAnErrorNamingTheFile) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string noise(8192, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::string bad_page;  // a real header followed by garbage where the schema page should be
  {
    const fs::path good = dir / "good.sqlite3";
    { Store store(good); }
    sqlite3* db = nullptr;
    sqlite3_open(good.c_str(), &db);
    // Moves everything from the write-ahead log into the main file and leaves WAL mode. Without
    // this the bytes read next could lack part of the library.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    bad_page = testing::read_file(good);
    // The SQLite file header takes up the first 100 bytes. It stays whole, so the file still looks
    // like a database and the damage shows only when the schema is read.
    for (std::size_t i = 100; i < bad_page.size(); ++i) bad_page[i] = static_cast<char>(rng());
  }
  struct Case { const char* name; std::string content; };
  const Case cases[] = {
      {"random bytes", noise},
      {"text file", "These are my meeting notes, not a database.\n"},
      {"damaged schema page", bad_page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "bad" / "meetings.sqlite3";
    testing::write_file(path, c.content);
    try {
      Store store(path);
      // The damage may be noticed on opening or at the first read. Both happen inside the try, and
      // either may raise the error.
      store.meetings();
      ADD_FAILURE() << "opened a file that is no meeting library";
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(path.string()));
    }
    // Clears away anything left beside the file, so the next case is judged on its own content
    // alone.
    fs::remove_all(dir / "bad");
  }
}

TEST_F(StoreTest, AFolderThatCannotBeCreatedIsAnError) {
  // An ordinary file stands where the path needs a folder, so creating the folders below it has to
  // fail.
  testing::write_file(dir / "blocker", "a file where a folder should be");
  const fs::path path = dir / "blocker" / "home" / "meetings.sqlite3";
  try {
    Store store(path);
    FAIL() << "expected StoreError";
  } catch (const StoreError& e) {
    // The message must name the folder that could not be made, not the database file inside it.
    EXPECT_THAT(e.what(), HasSubstr((dir / "blocker" / "home").string()));
  }
}

TEST_F(StoreTest, ADatabasePathThatIsAFolderIsAnError) {
  // This makes a folder at the exact path of the database, so its parent exists and only opening
  // the file can fail.
  fs::create_directories(db_path);
  try {
    Store store(db_path);
    FAIL() << "expected StoreError";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr(db_path.string()));
  }
}

TEST_F(StoreTest, OperationsAfterCloseRaiseInsteadOfCrashing) {
  Store store(db_path);
  store.close();
  store.close();  // twice is harmless
  // A read, a simple write and the replacement of a transcript are each tried, and each must raise
  // an error instead of using the closed connection.
  EXPECT_THROW(store.meetings(), StoreError);
  EXPECT_THROW(store.create_meeting("x", 1, "x.wav"), StoreError);
  EXPECT_THROW(store.replace_segments(1, {}), StoreError);
}

// --- meetings --------------------------------------------------------------------------------------------------

TEST_F(StoreTest, CreateMeetingStoresTheRowAsGiven) {
  Store store(db_path);
  // The two clock readings enclose the call, so the creation time stored in the row must lie
  // between them.
  const auto before = std::chrono::system_clock::now();
  // The quarter of a second has an exact binary form, so the time can be compared for equality
  // after its trip through the file.
  const std::int64_t id = store.create_meeting("  Café sync ", 1700000000.25, dir / "r" / "x.wav", "MacBook Mic", true);
  const auto after = std::chrono::system_clock::now();
  const auto m = store.meeting(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, id);
  EXPECT_EQ(m->title, "  Café sync ");  // not trimmed on create
  EXPECT_EQ(m->started_at, 1700000000.25);
  EXPECT_EQ(m->duration, 0);
  EXPECT_EQ(m->audio_path, (dir / "r" / "x.wav").string());
  EXPECT_EQ(m->device_name, "MacBook Mic");
  EXPECT_TRUE(m->both_sides);
  EXPECT_EQ(m->state, MeetingState::recording);
  EXPECT_EQ(m->summary, "");
  EXPECT_TRUE(m->decisions.empty());
  EXPECT_TRUE(m->actions.empty());
  EXPECT_EQ(m->notes_backend, "");

  RawDb raw(db_path);
  // Shows the stored form: a flag is the number 1, and an empty list is the text [] rather than
  // NULL or empty text.
  EXPECT_EQ(raw.value("SELECT both_sides || ' ' || decisions || ' ' || actions FROM meetings"), "1 [] []");
  // The time is printed with six decimals and read back from text; the slack of 0.001 in the
  // checks below more than covers that rounding.
  const double created = std::stod(raw.value("SELECT printf('%.6f', created_at) FROM meetings"));
  using std::chrono::duration;
  EXPECT_GE(created, duration<double>(before.time_since_epoch()).count() - 0.001);
  EXPECT_LE(created, duration<double>(after.time_since_epoch()).count() + 0.001);

  // Leaves out the last two arguments to check their defaults: no device name and one side only.
  const std::int64_t plain = store.create_meeting("Plain", 1, "p.wav");
  EXPECT_FALSE(store.meeting(plain)->both_sides);
  EXPECT_EQ(store.meeting(plain)->device_name, "");
}

TEST_F(StoreTest, IdsIncreaseAndAreNeverReused) {
  Store store(db_path);
  const std::int64_t a = store.create_meeting("A", 1, "a.wav");
  const std::int64_t b = store.create_meeting("B", 2, "b.wav");
  EXPECT_GT(b, a);
  // Deletes the row with the highest id. Without AUTOINCREMENT SQLite would give that number out
  // again, and anything still holding the old id would point to the new meeting.
  store.delete_meeting(b, false);
  const std::int64_t c = store.create_meeting("C", 3, "c.wav");
  EXPECT_GT(c, b);
}

TEST_F(StoreTest, FinishRecordingAndSetState) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("A", 1, "a.wav");
  // One call sets the duration and also moves the state from recording to recorded.
  store.finish_recording(id, 1234.5);
  EXPECT_EQ(store.meeting(id)->duration, 1234.5);
  EXPECT_EQ(store.meeting(id)->state, MeetingState::recorded);
  RawDb raw(db_path);
  for (MeetingState state : ALL_STATES) {
    store.set_state(id, state);
    EXPECT_EQ(store.meeting(id)->state, state);
    // The file keeps the word, so libraries written before stay readable and the other way round.
    EXPECT_EQ(raw.value("SELECT state FROM meetings"), state_name(state));
  }
}

TEST_F(StoreTest, StoredWordsReadBackAsTheirStateAndUnknownOnesAsRecorded) {
  struct Case { const char* word; MeetingState want; };
  // A word must match exactly. "Failed" with a capital and "failed " with a trailing space are
  // both unknown, so they read as recorded, just like "done".
  const Case cases[] = {{"recording", MeetingState::recording},     {"recorded", MeetingState::recorded},
                        {"transcribing", MeetingState::transcribing}, {"transcribed", MeetingState::transcribed},
                        {"failed", MeetingState::failed},           {"done", MeetingState::recorded},
                        {"", MeetingState::recorded},               {"Failed", MeetingState::recorded},
                        {"failed ", MeetingState::recorded}};
  Store store(db_path);
  const std::int64_t id = store.create_meeting("A", 1, "a.wav");
  RawDb raw(db_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // There is one meeting in the library, so the update needs no WHERE.
    raw.exec("UPDATE meetings SET state = '" + std::string(c.word) + "'");
    EXPECT_EQ(store.meeting(id)->state, c.want);
    // A single meeting and the list are fetched by different calls, and both must treat an unknown
    // word alike.
    EXPECT_EQ(store.meetings().at(0).state, c.want);
  }
}

TEST_F(StoreTest, RenameTrimsAndNamesBlankTitles) {
  // White space goes from both ends and stays inside, so " a  b " keeps its two inner spaces. A
  // title with nothing left becomes "Untitled meeting"; it does not keep the earlier title.
  struct Case { const char* in; const char* stored; };
  const Case cases[] = {
      {"  Weekly sync  ", "Weekly sync"}, {"Budget", "Budget"},  {"", "Untitled meeting"},
      {"   ", "Untitled meeting"},         {"\t\n", "Untitled meeting"},
      {"\xe3\x80\x80Kickoff\xc2\xa0", "Kickoff"},  // ideographic and no-break spaces count as whitespace
      {" a  b ", "a  b"},
  };
  Store store(db_path);
  const std::int64_t id = store.create_meeting("Old", 1, "a.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    store.rename(id, c.in);
    EXPECT_EQ(store.meeting(id)->title, c.stored);
  }
}

// Updates of an id that is not there pass silently, unlike replace_segments, which fails because
// its new rows would refer to a missing meeting.
TEST_F(StoreTest, UpdatesOfAMissingRowDoNothing) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("A", 1, "a.wav");
  const std::int64_t missing = id + 100;
  store.finish_recording(missing, 5);
  store.set_state(missing, MeetingState::failed);
  store.rename(missing, "B");
  store.save_notes(missing, "s", {"d"}, {"a"}, "extractive");
  store.delete_meeting(missing);
  EXPECT_FALSE(store.meeting(missing));
  // Still one row with its old title, so the calls neither created a meeting nor touched a
  // different one.
  ASSERT_EQ(store.meetings().size(), 1u);
  EXPECT_EQ(store.meetings()[0].title, "A");
}

TEST_F(StoreTest, MeetingsAreNewestFirstAndLimited) {
  Store store(db_path);
  // The times are shuffled, so neither the order of creation nor the ids could give the expected
  // result by accident.
  for (double t : {300.0, 100.0, 500.0, 200.0, 400.0}) store.create_meeting("at " + std::to_string(int(t)), t, "x.wav");
  std::vector<double> starts;
  for (const Meeting& m : store.meetings()) starts.push_back(m.started_at);
  EXPECT_THAT(starts, ElementsAre(500, 400, 300, 200, 100));
  starts.clear();
  // The limit applies after sorting: the two newest are returned, not the first two rows in the
  // file.
  for (const Meeting& m : store.meetings(2)) starts.push_back(m.started_at);
  EXPECT_THAT(starts, ElementsAre(500, 400));
  EXPECT_FALSE(store.meeting(999));
}

TEST_F(StoreTest, MeetingsInAStateAreThoseAloneNewestFirstAndNoOtherRowIsRead) {
  Store store(db_path);
  std::vector<std::int64_t> recording;
  for (double t : {300.0, 100.0, 500.0, 200.0, 400.0}) {
    const std::int64_t id = store.create_meeting("at " + std::to_string(int(t)), t, "x.wav");
    // The meetings at 100 and 400 keep the state they were created with. Of the others, 300 and
    // 200 end as recorded and 500 as failed.
    if (t == 100.0 || t == 400.0) continue;  // left recording
    store.finish_recording(id, 5);
    if (t == 500.0) store.set_state(id, MeetingState::failed);
  }
  // The counter runs for the life of the store, so the checks use the difference from this point.
  const std::uint64_t before = store.meeting_rows_read();
  std::vector<double> starts;
  for (const Meeting& m : store.meetings_in_state(MeetingState::recording)) starts.push_back(m.started_at);
  EXPECT_THAT(starts, ElementsAre(400, 100));
  // Two rows read for two results out of five meetings: the database does the filtering, and the
  // rest are not loaded and thrown away.
  EXPECT_EQ(store.meeting_rows_read() - before, 2u);
  starts.clear();
  for (const Meeting& m : store.meetings_in_state(MeetingState::failed)) starts.push_back(m.started_at);
  EXPECT_THAT(starts, ElementsAre(500));
  EXPECT_TRUE(store.meetings_in_state(MeetingState::transcribed).empty());
  // The failed meeting adds one row to the two before it, and the state no meeting is in adds
  // none, which makes 3.
  EXPECT_EQ(store.meeting_rows_read() - before, 3u);
}

// --- deletion --------------------------------------------------------------------------------------------------

TEST_F(StoreTest, DeleteMeeting) {
  // file_stays is whether the recording exists afterwards. In the second case it never existed,
  // and a missing file must not make the delete fail.
  struct Case { const char* name; bool file_exists; bool remove_audio; bool file_stays; };
  const Case cases[] = {
      {"removes the recording", true, true, false},
      {"recording already gone", false, true, false},
      {"keeps the recording when asked", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate folder for each case, so a recording kept by one cannot be mistaken for a file of
    // another.
    TempDir home{"qvlf-store-del"};
    Store store(home / "meetings.sqlite3");
    const fs::path wav = home / "Recordings" / "m.wav";
    const fs::path other_wav = home / "Recordings" / "other.wav";
    // The other meeting's recording shows that deleting removes one file and not the folder around
    // it.
    testing::write_file(other_wav, "RIFF");
    if (c.file_exists) testing::write_file(wav, "RIFF");
    const std::int64_t id = store.create_meeting("M", 1, wav);
    const std::int64_t other = store.create_meeting("Other", 2, other_wav);
    store.replace_segments(id, make_segments({"a", "b"}));
    store.replace_segments(other, make_segments({"c"}));

    store.delete_meeting(id, c.remove_audio);

    EXPECT_FALSE(store.meeting(id));
    EXPECT_TRUE(store.segments(id).empty());
    // Counts the rows in the table itself, so lines left behind would be found even if the store
    // no longer returned them.
    EXPECT_EQ(RawDb(home / "meetings.sqlite3").value("SELECT COUNT(*) FROM segments WHERE meeting_id = " +
                                                     std::to_string(id)), "0");
    EXPECT_EQ(fs::exists(wav), c.file_stays);
    EXPECT_TRUE(fs::exists(other_wav));
    EXPECT_EQ(store.transcript_text(other), "c");
  }
}

TEST_F(StoreTest, DeletingAMissingRowRemovesNoFile) {
  Store store(db_path);
  const fs::path wav = dir / "keep.wav";
  testing::write_file(wav, "RIFF");
  const std::int64_t id = store.create_meeting("M", 1, wav);
  // The id belongs to no meeting, so there is no audio path to follow and the existing recording
  // must survive, although removing it is the default.
  store.delete_meeting(id + 1);
  EXPECT_TRUE(fs::exists(wav));
  EXPECT_TRUE(store.meeting(id));
}

// --- segments --------------------------------------------------------------------------------------------------

TEST_F(StoreTest, ReplaceSegmentsReplacesAndNumbersFromZero) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("M", 1, "m.wav");
  store.replace_segments(id, make_segments({"first", "second", "third"}));
  // The second call has as many segments as the first, so rows that were added and not replaced
  // would show up as six.
  store.replace_segments(id, make_segments({" Uno ", "dos", "tres"}));
  const auto segs = store.segments(id);
  ASSERT_EQ(segs.size(), 3u);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // The numbers come from the position in the list; the 99 that make_segments puts in must be
    // gone.
    EXPECT_EQ(segs[i].ordinal, static_cast<std::int64_t>(i));
    // Multiples of 2.5 have an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(segs[i].start, 2.5 * i);
    EXPECT_EQ(segs[i].end, 2.5 * (i + 1));
  }
  EXPECT_EQ(segs[0].text, " Uno ");  // stored as transcribed
  EXPECT_EQ(store.transcript_text(id), " Uno \ndos\ntres");

  // An empty list is a valid replacement and clears the transcript.
  store.replace_segments(id, {});
  EXPECT_TRUE(store.segments(id).empty());
  EXPECT_EQ(store.transcript_text(id), "");
  EXPECT_TRUE(store.segments(id + 50).empty());
}

TEST_F(StoreTest, ReplaceSegmentsForAMissingMeetingFailsAndStoresNothing) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("M", 1, "m.wav");
  try {
    store.replace_segments(id + 1, make_segments({"orphan"}));
    FAIL() << "expected a foreign-key error";
  } catch (const StoreError& e) {
    // This is SQLite's extended code, which tells a foreign key failure from the other kinds of
    // constraint.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_THAT(e.what(), HasSubstr("FOREIGN KEY"));
  }
  // The whole replacement was undone, so no segment is left without a meeting.
  EXPECT_EQ(RawDb(db_path).value("SELECT COUNT(*) FROM segments"), "0");
}

TEST_F(StoreTest, AFailedReplaceKeepsTheOldTranscript) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("M", 1, "m.wav");
  store.replace_segments(id, make_segments({"kept one", "kept two"}));
  // Only the last of the three will be bad, so a replacement without a transaction would leave the
  // first two new lines in place of the old ones.
  auto bad = make_segments({"new one", "new two", "new three"});
  bad[2].start = NAN_D;  // SQLite stores NaN as NULL, which the NOT NULL column refuses
  EXPECT_THROW(store.replace_segments(id, bad), StoreError);
  EXPECT_EQ(store.transcript_text(id), "kept one\nkept two");
  // The failed transaction was rolled back, so the connection keeps working.
  store.replace_segments(id, make_segments({"after"}));
  EXPECT_EQ(store.transcript_text(id), "after");
}

// --- notes -----------------------------------------------------------------------------------------------------

TEST_F(StoreTest, SaveNotesWritesJsonArraysAndReadsThemBack) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("M", 1, "m.wav");
  // Actions are empty while decisions are not, so both forms of a stored list are covered by one
  // call.
  store.save_notes(id, "We agreed.", {"Ship it", "Café \"quoted\""}, {}, "ollama:llama3");
  RawDb raw(db_path);
  EXPECT_EQ(raw.value("SELECT decisions FROM meetings"), R"(["Ship it", "Caf\u00e9 \"quoted\""])");
  EXPECT_EQ(raw.value("SELECT actions FROM meetings"), "[]");
  const auto m = store.meeting(id);
  EXPECT_EQ(m->summary, "We agreed.");
  EXPECT_THAT(m->decisions, ElementsAre("Ship it", "Café \"quoted\""));
  EXPECT_TRUE(m->actions.empty());
  EXPECT_EQ(m->notes_backend, "ollama:llama3");
  EXPECT_TRUE(m->has_notes());
}

TEST_F(StoreTest, BadNoteColumnsReadAsEmptyLists) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("M", 1, "m.wav");
  // One column is no JSON at all; the other is valid JSON but an object, and the array inside it
  // must not be picked up.
  RawDb(db_path).exec(R"(UPDATE meetings SET decisions = 'not json', actions = '{"a": ["b"]}')");
  const auto m = store.meeting(id);
  EXPECT_TRUE(m->decisions.empty());
  EXPECT_TRUE(m->actions.empty());
  // The summary is empty and both lists read as empty, so the damaged text does not pass for
  // notes.
  EXPECT_FALSE(m->has_notes());
}

// --- search and status -----------------------------------------------------------------------------------------

class StoreSearchTest : public StoreTest {
 protected:
  // The two meetings share words but differ in case, accents and symbols, so a wrong rule of
  // matching finds a line from the wrong one.
  void SetUp() override {
    store = std::make_unique<Store>(db_path);
    older = store->create_meeting("Older", 1000, "o.wav");
    newer = store->create_meeting("Newer", 2000, "n.wav");
    store->replace_segments(older, make_segments({"Budget review", "we spent 50% of it", "the a_b test", "ends in \\",
                                                  "Café crème"}));
    // Segments of 61 seconds start at 0, 61, 122 and 183. "BUDGET cut" is the fourth, so its time
    // reads 3:03.
    store->replace_segments(newer, make_segments({"  the budget again  ", "axb only", "500 people", "BUDGET cut",
                                                  "CAFÉ CRÈME"}, 61.0));
  }
  // Keeps the order in which the hits came, so comparing the lists also checks the ranking.
  std::vector<std::string> texts(const std::string& query, std::int64_t limit = 50) {
    std::vector<std::string> out;
    for (const SearchHit& hit : store->search(query, limit)) out.push_back(hit.text);
    return out;
  }
  std::unique_ptr<Store> store;
  std::int64_t older = 0, newer = 0;
};

// The trimmed query is looked for as one piece, spaces included, rather than word by word. LIKE's
// wildcards must lose their meaning: "50%" may not find "500 people", and "a_b" may not find "axb
// only".
TEST_F(StoreSearchTest, LiteralAsciiCaseInsensitiveSubstring) {
  struct Case { const char* name; const char* query; std::vector<std::string> want; };
  const Case cases[] = {
      {"empty", "", {}},
      {"blank", " \t\n ", {}},
      {"any case, newest meeting first, then transcript order", "budget",
       {"  the budget again  ", "BUDGET cut", "Budget review"}},
      {"query is trimmed", "  Budget\t", {"  the budget again  ", "BUDGET cut", "Budget review"}},
      {"percent is literal", "50%", {"we spent 50% of it"}},
      {"underscore is literal", "a_b", {"the a_b test"}},
      {"trailing backslash is literal", "in \\", {"ends in \\"}},
      {"lone backslash", "\\", {"ends in \\"}},
      {"only ASCII letters fold", "café", {"Café crème"}},
      {"non-ASCII capitals match only themselves", "CAFÉ", {"CAFÉ CRÈME"}},
      {"no match", "zebra", {}},
      {"quote characters are just text", "' OR 1=1 --", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(c.query), c.want);
  }
}

TEST_F(StoreSearchTest, HitsCarryTheirMeetingAndTime) {
  const auto hits = store->search("budget");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].meeting_id, newer);
  EXPECT_EQ(hits[0].title, "Newer");
  EXPECT_EQ(hits[0].at, 0.0);
  EXPECT_EQ(hits[0].timestamp(), "0:00");
  EXPECT_EQ(hits[0].text, "  the budget again  ");
  EXPECT_EQ(hits[0].started_at, 2000.0);
  EXPECT_EQ(hits[1].at, 183.0);  // fourth segment of the newer meeting
  EXPECT_EQ(hits[1].timestamp(), "3:03");
  EXPECT_EQ(hits[2].meeting_id, older);
  EXPECT_EQ(hits[2].title, "Older");
}

TEST_F(StoreSearchTest, LimitCapsTheHits) {
  // Three lines hold "budget". The cap cuts at the end of the ranking, so the line of the older
  // meeting is the one that goes.
  EXPECT_EQ(texts("budget", 2), (std::vector<std::string>{"  the budget again  ", "BUDGET cut"}));
  EXPECT_EQ(texts("e", 1).size(), 1u);
}

TEST_F(StoreTest, StatusCountsMeetingsAndSeconds) {
  Store store(db_path);
  EXPECT_EQ(store.status().meetings, 0);
  // With no meetings there is nothing to add up, and the total must be zero.
  EXPECT_EQ(store.status().seconds, 0.0);
  const std::int64_t a = store.create_meeting("A", 1, "a.wav");
  const std::int64_t b = store.create_meeting("B", 2, "b.wav");
  store.finish_recording(a, 60.5);
  store.finish_recording(b, 30);
  EXPECT_EQ(store.status().meetings, 2);
  // 60.5 + 30 = 90.5, a sum with an exact binary form.
  EXPECT_EQ(store.status().seconds, 90.5);
}

// --- concurrency -----------------------------------------------------------------------------------------------

TEST_F(StoreTest, AWriterInAnotherConnectionIsWaitedFor) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("Before", 1, "a.wav");
  RawDb other(db_path);
  // Takes the write lock on a second connection before the rename starts, so the rename is sure to
  // find it held.
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE meetings SET title = 'Held'");
  std::atomic<bool> started = false;
  // An exception that leaves a thread's function ends the program, so it is kept here and thrown
  // again on the main thread after the join.
  std::exception_ptr failure;
  std::thread writer([&] {
    try {
      started = true;
      store.rename(id, "After");  // must wait for the lock, not fail with "database is locked"
    } catch (...) {
      failure = std::current_exception();
    }
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the rename reach the lock
  other.exec("COMMIT");
  // The join has to come before failure is read, since the other thread may still be writing it.
  writer.join();
  if (failure) std::rethrow_exception(failure);
  // "After" and not "Held" shows that the rename was carried out once the other transaction had
  // committed.
  EXPECT_EQ(store.meeting(id)->title, "After");
}

TEST_F(StoreTest, TwoConnectionsWriteAndReadAtOnce) {
  // Two stores on one file mean two connections, so what keeps them apart is the database's
  // locking and not anything inside a Store.
  Store first(db_path);
  Store second(db_path);
  constexpr int ROUNDS = 60;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::int64_t id = second.create_meeting("w" + std::to_string(i), i, "w.wav");
        second.replace_segments(id, make_segments({"alpha", "beta", "gamma"}));
        second.set_state(id, MeetingState::transcribed);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  });
  for (int i = 0; i < ROUNDS; ++i) {
    for (const Meeting& m : first.meetings()) {
      const auto segs = first.segments(m.id);
      // A meeting and its transcript are written by separate calls, so a meeting with no lines yet
      // is allowed. One or two lines would mean that a replacement was seen halfway.
      EXPECT_TRUE(segs.empty() || segs.size() == 3u);  // a transcript is never seen half-written
    }
    // The result is not checked, because it depends on how far the worker has got; the search must
    // simply not fail while the other side writes.
    first.search("beta");
    // The main thread writes as well, so the two connections compete for the write lock instead of
    // one just reading.
    first.create_meeting("r" + std::to_string(i), 1000 + i, "r.wav");
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
  // Both threads create 60 meetings, so 120 in all means that no write was lost.
  EXPECT_EQ(first.status().meetings, 2 * ROUNDS);
  // "gamma" occurs once in each of the worker's 60 transcripts, and the limit of 1000 is well
  // above that.
  EXPECT_EQ(first.search("gamma", 1000).size(), static_cast<std::size_t>(ROUNDS));
}

TEST_F(StoreTest, OneStoreSharedByTwoThreadsNeverInterleavesOperations) {
  Store store(db_path);
  const std::int64_t id = store.create_meeting("Shared", 1, "s.wav");
  // The transcript starts as one of the two allowed texts, so even a read before the worker's
  // first write can be judged.
  store.replace_segments(id, make_segments({"A", "A", "A"}));
  std::atomic<bool> stop = false;
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      // Even rounds write three times A and odd rounds five times B. The lengths differ as well as
      // the letters, so a mixture of the two cannot look like either one.
      for (int i = 0; i < 200; ++i)
        store.replace_segments(id, i % 2 ? make_segments({"B", "B", "B", "B", "B"}) : make_segments({"A", "A", "A"}));
    } catch (...) {
      failure = std::current_exception();
    }
    // Set after the catch, so the reading loop also ends when the worker has failed.
    stop = true;
  });
  int reads = 0;
  // At least ten reads are made even if the worker is done before the first one.
  while (!stop || reads < 10) {
    const std::string text = store.transcript_text(id);
    ASSERT_TRUE(text == "A\nA\nA" || text == "B\nB\nB\nB\nB") << text;
    // Adds a write from this thread between the reads, so writes to the shared store meet as well
    // as reads and writes.
    store.rename(id, "Shared " + std::to_string(reads++));
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace
}  // namespace qvlf
