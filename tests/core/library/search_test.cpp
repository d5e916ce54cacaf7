/*
 * Checks searching a meeting library, from typed text to results delivered by a background worker.
 * Typed text goes through parse_search into terms, and LibrarySearch::find turns those into
 * matches that carry a meeting, the line to show and the byte ranges to mark. The library fixture
 * writes three meetings through a Store while the searches open the same file for themselves, so a
 * result depends on what was really written. The worker fixture builds on that library and
 * receives outcomes on another thread, so its tests read them under a mutex after waiting on a
 * condition variable.
 */
#include "core/library/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/errors.h"
#include "core/library/search_index.h"
#include "core/library/search_text.h"
#include "support/raw_db.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// The RawDb is a temporary for this one call, so the change comes from a connection that is
// neither the store's nor the search's. The text may hold several statements separated by
// semicolons.
void raw_exec(const fs::path& path, const std::string& sql) { testing::RawDb(path).exec(sql); }

// Each line lasts ten seconds and starts where the one before it ended, so the line at index 2
// starts at 20 seconds. No ordinal is set here, because replace_segments numbers the lines by
// position.
std::vector<Segment> lines(std::initializer_list<const char*> texts) {
  std::vector<Segment> out;
  double t = 0;
  for (const char* text : texts) {
    out.push_back(Segment{t, t + 10, text});
    t += 10;
  }
  return out;
}

// --- the query and the matching rule ---------------------------------------------------------------------------

TEST(SearchQueryTest, WordsAndPhrases) {
  // The expected terms stand in typing order with their quotes removed.
  struct Case { const char* name; const char* typed; std::vector<std::string> terms; };
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks", " \t\u00a0 ", {}},
      {"one word", "budget", {"budget"}},
      {"words at any white space", "  april\tlaunch\u3000plan ", {"april", "launch", "plan"}},
      {"a phrase stays whole", "\"april launch\" plan", {"april launch", "plan"}},
      {"blanks around a phrase go, inside stay", "\"  april  launch \"", {"april  launch"}},
      {"curly quotes", "\u201capril launch\u201d", {"april launch"}},
      {"unclosed quote runs to the end", "plan \"april la", {"plan", "april la"}},
      {"a quote ends a word", "plan\"april\"", {"plan", "april"}},
      {"empty phrase dropped", "\"\" x", {"x"}},
      {"repeats dropped, ASCII case ignored", "Budget budget BUDGET", {"Budget"}},
      {"other scripts keep their case apart", "Αθήνα αθήνα", {"Αθήνα", "αθήνα"}},
      {"percent and underscore are text", "50% a_b", {"50%", "a_b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors checks the order too, and which spelling survives a repeat: "Budget
    // budget BUDGET" must keep the first one.
    EXPECT_EQ(parse_search(c.typed).terms, c.terms);
  }
}

TEST(SearchMatchTest, OnlyAsciiLettersIgnoreCase) {
  // The expected position is a byte offset, not a count of characters, and npos means no match. In
  // "we spent 50% of it" the "5" follows nine bytes, hence 9.
  struct Case { const char* text; const char* needle; std::size_t at; };
  const auto npos = std::string_view::npos;
  const Case cases[] = {
      {"The Budget", "budget", 4},
      {"the budget", "BUDGET", 4},
      {"Café crème", "café", 0},
      {"CAFÉ", "café", npos},          // É is not folded
      {"café", "cafe", npos},          // nor are accents dropped
      {"Καλημέρα σας", "καλημέρα", npos},
      {"Καλημέρα σας", "Καλημέρα", 0},
      {"we spent 50% of it", "50%", 9},
      {"axb", "a_b", npos},
      {"ends in \\", "\\", 8},
      {"short", "", npos},
      {"ab", "abc", npos},
      {"[{]}", "[{", 0},               // '[' and '{' differ by 32 but are not letters
      {"@", "`", npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    // An empty needle must give npos here, unlike std::string_view::find, which would report a
    // match at 0.
    EXPECT_EQ(find_term(c.text, c.needle), c.at);
  }
  // The third argument is where the search starts, while the result still counts from the
  // beginning of the text. "Xa" at 1 would match if case is ignored, but it lies before 2, so the
  // answer is the "xa" at 4.
  EXPECT_EQ(find_term("aXa xa", "xa", 2), 4u);
}

TEST(SearchMatchTest, RangesCoverEveryOccurrenceJoined) {
  // This gives three terms, the last a phrase. "an" also lies inside "ban", so their hits in the
  // text below overlap and touch.
  const SearchQuery query = parse_search("an ban \"x y\"");
  // "banana": "ban" at 0-3, "an" at 1-3 and 3-5 -> joined 0-5. "x y" at 7-10.
  EXPECT_THAT(match_ranges("banana x y", query), ElementsAre(TextRange{0, 5}, TextRange{7, 10}));
  // The first word is two Greek capitals of two bytes each. With the space they fill bytes 0 to 4,
  // so the Latin "an" is at 5-7 and the look-alike letters must not match.
  EXPECT_THAT(match_ranges("ΑΝ an", parse_search("an")), ElementsAre(TextRange{5, 7}));
  EXPECT_TRUE(match_ranges("nothing", parse_search("zz")).empty());
}

// --- the library -----------------------------------------------------------------------------------------------

class LibrarySearchTest : public ::testing::Test {
 protected:
  // The store stays open for the whole test, so searches run beside a live connection to the same
  // file.
  void SetUp() override {
    store = std::make_unique<Store>(db_path);
    // Start times rise with the order of creation, so newest first means 3000, 2000, 1000 here and
    // the ids fall in the same order.
    oldest = add("Kickoff", 1000, {"Welcome everyone", "The BUDGET is tight", "April launch is the goal",
                                   "we spent 50% of it", "the a_b test"});
    middle = add("Café planning", 2000, {"Αθήνα office opens", "café crème for all", "we agreed the April launch",
                                         "budget later"});
    newest = add("Weekly sync", 3000, {"budget first", "then hiring", "launch in april maybe", "axb only"});
  }

  // The meeting has to exist before its lines, since they refer to its id. The audio path is just
  // the title with an ending; no such file is written.
  std::int64_t add(const std::string& title, double started_at, std::initializer_list<const char*> texts) {
    const std::int64_t id = store->create_meeting(title, started_at, title + ".wav");
    store->replace_segments(id, lines(texts));
    return id;
  }

  // A new LibrarySearch is opened for each call, so it sees whatever has been written up to then.
  // Errors from parsing or searching pass straight through to the caller.
  std::vector<MeetingMatch> find(const std::string& typed, std::size_t limit = SEARCH_RESULTS) {
    LibrarySearch search(db_path);
    return search.find(parse_search(typed), limit);
  }

  // "id: line text" per match, or "id: (title)" when only the title matched.
  std::vector<std::string> shown(const std::string& typed) {
    // Matches keep the order find gave them, so comparing this list checks the ranking as well as
    // the contents.
    std::vector<std::string> out;
    for (const MeetingMatch& m : find(typed))
      out.push_back(std::to_string(m.meeting.id) + ": " + (m.line ? m.line->text : "(title)"));
    return out;
  }
  // Must build the same format as shown(), or no expectation in the tables can match.
  std::string row(std::int64_t id, const std::string& text) { return std::to_string(id) + ": " + text; }

  // Members are destroyed in reverse order, so the store goes before the folder that holds its
  // file. db_path is also built from dir and must stay below it.
  TempDir dir{"qvlf-search"};
  fs::path db_path = dir / "meetings.sqlite3";
  std::unique_ptr<Store> store;
  std::int64_t oldest = 0, middle = 0, newest = 0;
};

// A meeting matches when each term occurs in its title or in some line. The line shown is the
// first one holding all the terms, and failing that the first holding any. For "the goal", "The
// BUDGET is tight" comes earlier but holds just "the", so "April launch is the goal" is shown. For
// "hiring budget" no line holds both, so the earlier "budget first" is shown.
TEST_F(LibrarySearchTest, FindsMeetingsNewestFirstWithTheirFirstMatchingLine) {
  struct Case { const char* name; const char* typed; std::vector<std::string> want; };
  const Case cases[] = {
      {"one word, any ASCII case", "Budget",
       {row(newest, "budget first"), row(middle, "budget later"), row(oldest, "The BUDGET is tight")}},
      {"words in different lines, any order", "hiring budget", {row(newest, "budget first")}},
      {"the line holding every word is preferred", "april launch",
       {row(newest, "launch in april maybe"), row(middle, "we agreed the April launch"),
        row(oldest, "April launch is the goal")}},
      {"a later line holding every word wins over an earlier one holding some", "the goal",
       {row(oldest, "April launch is the goal")}},
      {"a phrase must stand whole in one line", "\"april launch\"",
       {row(middle, "we agreed the April launch"), row(oldest, "April launch is the goal")}},
      {"a word found nowhere rules the meeting out", "budget zebra", {}},
      {"title alone", "kickoff", {row(oldest, "(title)")}},
      {"title and a line together", "weekly hiring", {row(newest, "then hiring")}},
      {"title word plus line word shows the line", "café budget", {row(middle, "budget later")}},
      {"Greek matches itself", "Αθήνα", {row(middle, "Αθήνα office opens")}},
      {"Greek case is not folded", "αθήνα", {}},
      {"accents are not dropped", "cafe", {}},
      {"accented text", "crème", {row(middle, "café crème for all")}},
      {"short words are looked for line by line", "50", {row(oldest, "we spent 50% of it")}},
      {"short and long words together", "of 50%", {row(oldest, "we spent 50% of it")}},
      {"wildcards of LIKE are plain text", "a_b", {row(oldest, "the a_b test")}},
      {"no hit", "zanzibar", {}},
      {"empty query finds nothing", "  ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists are complete, so an extra meeting fails a case just as a missing one or a wrong
    // order does.
    EXPECT_EQ(shown(c.typed), c.want);
  }
}

TEST_F(LibrarySearchTest, MatchCarriesTheMeetingClockAndRanges) {
  const auto matches = find("april launch");
  ASSERT_EQ(matches.size(), 3u);
  // Index 1 is the middle meeting, as the one started at 3000 comes before it.
  const MeetingMatch& m = matches[1];
  EXPECT_EQ(m.meeting.id, middle);
  EXPECT_EQ(m.meeting.title, "Café planning");
  EXPECT_EQ(m.meeting.started_at, 2000);
  EXPECT_EQ(m.meeting.audio_path, "Café planning.wav");
  ASSERT_TRUE(m.line);
  // Ordinals count from zero, so this is the third line, which starts at 2 x 10 = 20 seconds.
  EXPECT_EQ(m.line->ordinal, 2);
  EXPECT_EQ(m.line->clock(), "0:20");
  // Offsets are into the line "we agreed the April launch": 14 bytes come before "April", and the
  // space at 19 keeps the two ranges apart.
  EXPECT_THAT(m.line->ranges, ElementsAre(TextRange{14, 19}, TextRange{20, 26}));
  EXPECT_TRUE(m.title_ranges.empty());
  // No line holds "plan"; it occurs just in the title "Café planning", so the one match is owed to
  // the title.
  const auto titled = find("plan");
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_THAT(titled[0].title_ranges, ElementsAre(TextRange{6, 10}));  // "Café" is five bytes
}

// One word: the window lists exactly the meetings the agent server has lines for (plus title hits), and shows the
// line the agent server lists first for that meeting.
TEST_F(LibrarySearchTest, OneWordAgreesWithTheStoreSearch) {
  // Spellings that differ in non-ASCII case sit side by side in one meeting. A search that folded
  // them would show "ΚΑΛΗΜΈΡΑ" for "καλημέρα", because that line comes first.
  add("Mixed", 4000, {"ΚΑΛΗΜΈΡΑ", "καλημέρα", "Straße", "STRASSE", "naïve", "NAÏVE", "50%", "x\\y", "ünïcödé"});
  // Words under three characters, such as "e" or "%", hold no trigram and need the line-by-line
  // way, so the list covers both ways of searching.
  for (const char* word : {"budget", "BUDGET", "april", "καλημέρα", "ΚΑΛΗΜΈΡΑ", "naïve", "NAÏVE", "straße", "STRA",
                           "50%", "%", "_", "\\", "e", "the", "ünï", "Ü", "ice"}) {
    SCOPED_TRACE(word);
    std::map<std::int64_t, std::string> agent;  // meeting -> its first line
    // The high limit keeps the cap from cutting off older meetings when a word such as "e" hits
    // many lines.
    for (const SearchHit& hit : store->search(word, 1000)) {
      // Just the first hit of each meeting is kept, because the window shows one line per meeting.
      if (!agent.count(hit.meeting_id)) agent[hit.meeting_id] = hit.text;
    }
    std::map<std::int64_t, std::string> window;
    // A match without a line must be owed to its title. It stays out of the map, since the store's
    // search lists lines and would have no entry for it.
    for (const MeetingMatch& m : find(word))
      if (m.line) window[m.meeting.id] = m.line->text;
      else EXPECT_NE(find_term(m.meeting.title, word), std::string_view::npos);
    // Equal maps mean the same meetings and the same line for each; the order of the results is
    // not compared here.
    EXPECT_EQ(window, agent);
  }
}

// Text that no library line can hold, or that no search can take, in both searches: the agent server's
// Store::search and the window's (the query parsed as the window's worker does, then found). A NUL once cut the
// agent's pattern short, so "ing\0qqq" found every line ending in "ing", and made the window's index query fail.
TEST_F(LibrarySearchTest, ControlCharactersBadTextAndOverlongQueriesInBothSearches) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string, because some cases hold NUL bytes and a plain C string would end at the first
    // one.
    std::string typed;
    std::vector<std::string> agent;   // the agent server's lines
    std::vector<std::string> window;  // the window's matches, as shown()
    const char* error;                // the sentence both raise, when they do
  };
  // Exactly at the limit, so it must be accepted and simply find nothing, while the same text with
  // one more character must be refused.
  const std::string longest(MAX_SEARCH_CHARACTERS, 'x');
  const Case cases[] = {
      {"NUL inside a word", "ing\0qqq"s, {}, {}, nullptr},
      {"NUL after a word found everywhere", "budget\0"s, {}, {}, nullptr},
      {"NUL alone", "\0"s, {}, {}, nullptr},
      {"another control character", "then\x01hiring"s, {}, {}, nullptr},
      {"escape inside a phrase", "\"april\x1b launch\""s, {}, {}, nullptr},
      {"a word beside a term with a control character", "budget then\x7fhiring\x1f"s, {}, {}, nullptr},
      {"the same words without them are found", "then hiring", {"then hiring"}, {row(newest, "then hiring")}, nullptr},
      {"invalid UTF-8", "budg\xff"s, {}, {}, "The search is not valid UTF-8 text."},
      {"a lone continuation byte", "\x80"s, {}, {}, "The search is not valid UTF-8 text."},
      {"50 KB", std::string(50 * 1024, 'a'), {}, {}, "The search is too long: at most 1,000 characters."},
      {"one character too many", longest + "y", {}, {}, "The search is too long: at most 1,000 characters."},
      {"the longest search is taken", longest, {}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        store->search(c.typed);
        // Records the failure without leaving the test, so the window's search is still tried for
        // the same case.
        ADD_FAILURE() << "the agent's search took it";
      } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      try {
        // This parses and then searches, so the error may come from either step.
        shown(c.typed);
        ADD_FAILURE() << "the window's search took it";
      } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      // Both searches throw for this text, so there are no lists to compare.
      continue;
    }
    std::vector<std::string> agent;
    for (const SearchHit& hit : store->search(c.typed)) agent.push_back(hit.text);
    EXPECT_EQ(agent, c.agent);
    EXPECT_EQ(shown(c.typed), c.window);
  }
}

TEST_F(LibrarySearchTest, LimitKeepsTheNewest) {
  // All three meetings hold "budget", so a limit of two has to drop the oldest.
  const auto matches = find("budget", 2);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].meeting.id, newest);
  EXPECT_EQ(matches[1].meeting.id, middle);
}

TEST_F(LibrarySearchTest, IndexFollowsEveryChange) {
  // One search object stays open through all the changes below, so each query must see what other
  // connections wrote after it was opened.
  LibrarySearch search(db_path);
  auto ids = [&](const char* typed) {
    std::vector<std::int64_t> out;
    for (const MeetingMatch& m : search.find(parse_search(typed))) out.push_back(m.meeting.id);
    return out;
  };
  store->replace_segments(newest, lines({"a new transcript about giraffes"}));
  EXPECT_THAT(ids("giraffes"), ElementsAre(newest));
  EXPECT_THAT(ids("hiring"), ElementsAre());  // the old lines are gone
  store->rename(oldest, "Giraffes kickoff");
  // The newest meeting matches by its line and the oldest by its title; both kinds are ranked
  // together by start time.
  EXPECT_THAT(ids("giraffes"), ElementsAre(newest, oldest));
  // Any writer keeps the index true, not only the store.
  raw_exec(db_path, "UPDATE segments SET text = 'moved to okapis' WHERE meeting_id = " + std::to_string(newest));
  EXPECT_THAT(ids("okapis"), ElementsAre(newest));
  EXPECT_THAT(ids("giraffes"), ElementsAre(oldest));
  // The false keeps the recording file; the meeting and its lines still go.
  store->delete_meeting(newest, false);
  EXPECT_THAT(ids("okapis"), ElementsAre());
  // SQLite applies foreign keys per connection, so this raw connection has to switch them on
  // before the delete, or the lines would stay behind.
  raw_exec(db_path, "PRAGMA foreign_keys = ON; DELETE FROM meetings WHERE id = " + std::to_string(middle));  // segments go by cascade
  EXPECT_THAT(ids("crème"), ElementsAre());
  // This is an FTS5 command and stores no row. Written to the column named after the table, it
  // makes the engine check that the index is consistent in itself and raise an error if not.
  raw_exec(db_path, "INSERT INTO segment_trigrams (segment_trigrams) VALUES ('integrity-check')");
}

TEST_F(LibrarySearchTest, StoppedSearchThrows) {
  LibrarySearch search(db_path);
  std::stop_source source;
  // The stop is requested before the search begins, so the outcome does not depend on timing.
  source.request_stop();
  // The token belongs to this one call and not to the search object, which is why the next call,
  // given none, runs to its end.
  EXPECT_THROW(search.find(parse_search("budget"), SEARCH_RESULTS, source.get_token()), SearchCancelled);
  EXPECT_EQ(search.find(parse_search("budget")).size(), 3u);  // and the next one runs
}

TEST(LibrarySearchOpenTest, MissingLibraryNamesItself) {
  TempDir dir{"qvlf-search"};
  // Nothing but the constructor runs in this block, so the error must come from opening and not
  // from a first query.
  try {
    LibrarySearch search(dir / "nothing.sqlite3");
    FAIL() << "opened a missing library";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Cannot open the meeting library"));
    EXPECT_THAT(e.what(), HasSubstr("nothing.sqlite3"));
  }
}

// A library written before the index existed opens without it and is searched line by line; the builder then
// gives it the index, with everything already said.
TEST(LibrarySearchOpenTest, OlderLibraryIsIndexedByTheBuilder) {
  TempDir dir{"qvlf-search"};
  const fs::path path = dir / "meetings.sqlite3";
  { Store store(path); }
  // The triggers go together with the table. One left behind would write to a table that no longer
  // exists and make the inserts below fail.
  raw_exec(path, "DROP TRIGGER segment_trigrams_insert; DROP TRIGGER segment_trigrams_delete;"
                 "DROP TRIGGER segment_trigrams_update; DROP TABLE segment_trigrams");
  // These lines are written while no index exists, so nothing has recorded them for searching. The
  // second one starts at 5 seconds, which the clock check further down relies on.
  raw_exec(path, "INSERT INTO meetings (id, title, started_at, audio_path, created_at) VALUES (7, 'Old', 1, 'o.wav', 1);"
                 "INSERT INTO segments (meeting_id, ordinal, start, \"end\", text) VALUES (7, 0, 0, 5, 'hello'),"
                 "(7, 1, 5, 9, 'the quarterly numbers');");
  {
    // Without the index a search still finds everything, line by line.
    LibrarySearch search(path);
    const auto matches = search.find(parse_search("quarterly"));
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].line->text, "the quarterly numbers");
  }
  { Store store(path); }
  {
    SearchIndexBuilder builder(path);
    // The work happens in the condition: each step does a part and reports whether the index is
    // complete, so the body stays empty.
    while (!builder.step().complete) {
    }
  }
  LibrarySearch search(path);
  const auto matches = search.find(parse_search("quarterly"));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].meeting.id, 7);
  EXPECT_EQ(matches[0].line->clock(), "0:05");
  { Store again(path); }  // a second open builds nothing twice
  // On a library already indexed, a new builder has nothing left to do and must say so at its
  // first step.
  EXPECT_TRUE(SearchIndexBuilder(path).step().complete);
  raw_exec(path, "INSERT INTO segment_trigrams (segment_trigrams) VALUES ('integrity-check')");
}

// --- the worker ------------------------------------------------------------------------------------------------

class SearchWorkerTest : public LibrarySearchTest {
 protected:
  // Collects outcomes; the first delivery can be held at a gate so that later submissions queue up behind it.
  std::mutex lock;
  // Signals three different events: the gate was reached, the gate was opened, an outcome arrived.
  // Waiters therefore check their own condition, and notify_all is used so that the right one
  // wakes.
  std::condition_variable changed;
  std::vector<SearchOutcome> outcomes;
  // hold_first is set before the worker exists. The worker's side sets holding on reaching the
  // gate, and the test sets released to let it go on; both of those change under the lock.
  bool hold_first = false, holding = false, released = false;

  // The callback keeps a pointer to the fixture, which outlives the worker because each worker is
  // a local of the test body.
  std::function<void(SearchOutcome)> receiver() {
    return [this](SearchOutcome outcome) {
      std::unique_lock guard(lock);
      if (hold_first && outcomes.empty() && !released) {
        holding = true;
        changed.notify_all();
        changed.wait(guard, [this] { return released; });
      }
      outcomes.push_back(std::move(outcome));
      changed.notify_all();
    };
  }
  // Outcomes are only ever added, so this returns at once if the count has already been reached.
  void wait_for(std::size_t count) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return outcomes.size() >= count; });
  }
};

TEST_F(SearchWorkerTest, NewestQueryWins) {
  // Set before the worker is made, so its thread cannot deliver anything with the gate still off.
  hold_first = true;
  SearchWorker worker(db_path, receiver());
  EXPECT_EQ(worker.submit("budget"), 1u);
  {
    std::unique_lock guard(lock);
    // Waiting for the gate proves that "budget" has already been searched. Without this, "hiring"
    // could replace it before it ran and the first outcome would be a different one.
    changed.wait(guard, [this] { return holding; });
  }
  // The worker is busy delivering the first; these wait, and each replaces the one before.
  worker.submit("hiring");
  // This replaces the waiting "hiring" and is itself replaced by the next submission, so neither
  // may produce an outcome.
  worker.submit("zebra");
  const std::uint64_t last = worker.submit("crème");
  {
    std::lock_guard guard(lock);
    // Changed under the lock, so the receiver cannot check the flag, miss the change and then
    // sleep through the notification.
    released = true;
  }
  changed.notify_all();
  wait_for(2);
  // Declared after the worker, so the lock is released before the worker is destroyed and cannot
  // block a receiver during shutdown.
  std::lock_guard guard(lock);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].generation, 1u);
  EXPECT_EQ(outcomes[0].matches.size(), 3u);
  EXPECT_EQ(outcomes[1].generation, last);
  EXPECT_EQ(outcomes[1].query, "crème");
  ASSERT_EQ(outcomes[1].matches.size(), 1u);
  EXPECT_EQ(outcomes[1].matches[0].meeting.id, middle);
  EXPECT_FALSE(outcomes[1].error);
}

TEST_F(SearchWorkerTest, CancelDropsTheWaitingQuery) {
  hold_first = true;
  SearchWorker worker(db_path, receiver());
  worker.submit("budget");
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return holding; });
  }
  worker.submit("hiring");
  // Drops the waiting "hiring" but not the delivery already under way: "budget" still arrives and
  // makes two outcomes together with "crème".
  worker.cancel();
  const std::uint64_t after = worker.submit("crème");
  {
    std::lock_guard guard(lock);
    released = true;
  }
  changed.notify_all();
  wait_for(2);
  std::lock_guard guard(lock);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1].generation, after);  // "hiring" never came
}

TEST_F(SearchWorkerTest, LibraryErrorsArriveAsSentences) {
  // Making the worker does not throw, even though neither the folder nor the file exists. The
  // failure comes back as the outcome of a query.
  SearchWorker worker(dir / "elsewhere" / "missing.sqlite3", receiver());
  worker.submit("budget");
  wait_for(1);
  std::lock_guard guard(lock);
  // An ASSERT, because the next line reads the value and there must be one.
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_THAT(*outcomes[0].error, HasSubstr("Cannot open the meeting library"));
  EXPECT_TRUE(outcomes[0].matches.empty());
}

// The window's worker hands a query it cannot take back as its sentence.
TEST_F(SearchWorkerTest, BadTextArrivesAsItsSentence) {
  SearchWorker worker(db_path, receiver());
  // submit takes the broken text without throwing; the refusal comes through the receiver like any
  // other outcome.
  worker.submit("budg\xff");
  wait_for(1);
  std::lock_guard guard(lock);
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_EQ(*outcomes[0].error, "The search is not valid UTF-8 text.");
}

}  // namespace
}  // namespace qvlf
