/*
 * Checks the text that the notes export produces: date stamps, the notes and transcript Markdown,
 * the combined document and the file names. Most tests start from one fixed meeting and its notes,
 * change a field or two, and compare the whole output string, so a change in spacing or wording
 * shows up as a failure. Dates are rendered in local time, so each test pins the zone with a guard
 * before it renders anything. The last two tests run mixed-script text and malformed bytes through
 * several of these steps together.
 */
#include "core/notes/export.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "core/notes/notes.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

// Sets TZ for one test and puts the previous value back.
class ZoneGuard {
 public:
  // Copies the old value into a string before calling setenv, because the pointer from getenv may
  // stop being valid once the environment changes. tzset then makes the C library re-read TZ.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) _old = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Runs on every way out of a test, including a skip or a failed ASSERT, so a pinned zone does
  // not leak into later tests.
  ~ZoneGuard() {
    if (_old) setenv("TZ", _old->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which differs from TZ set to an empty string; the
  // destructor unsets the variable in the first case and restores the empty string in the second.
  std::optional<std::string> _old;
};

// Counts units, not bytes: repeat("λ", 60) holds 60 code points but 120 bytes, which is what the
// length limit on file names is tested with.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Seconds since the Unix epoch. The second instant is late enough in the day that a zone east of
// UTC moves it to the next date.
constexpr double MARCH_5_2024_0907_UTC = 1709629620;
constexpr double MARCH_5_2024_2350_UTC = 1709682600;
// The closing line expected when the notes name no backend, as with q3_notes() and a default
// Notes.
const std::string PULLED =
    "Pulled straight from the transcript. Every line here is something that was actually said, at the time it was "
    "said.";

// Returns a fresh value on each call, so a test can alter its copy without affecting the others.
// The start time and duration must stay in step with DATE_LINE.
Meeting q3_meeting() {
  Meeting m;
  m.title = "Q3 planning";
  m.started_at = MARCH_5_2024_0907_UTC;
  m.duration = 3725;
  m.device_name = "Jabra Speak 510";
  m.both_sides = true;
  return m;
}

// The times are seconds into the recording, one on each side of an hour: 65 prints as 1:05 and
// 3725 as 1:02:05.
Notes q3_notes() {
  Notes n;
  n.summary = "We planned Q3.";
  n.decisions = {Note{"Ship in May", 65}};
  n.actions = {Note{"Send the deck", 3725}};
  return n;
}

// The start and length of q3_meeting() as rendered under UTC0; 3725 seconds is 1 hour, 2 minutes
// and 5 seconds. It does not match under another zone.
const std::string DATE_LINE = "Tuesday 5 March 2024, 9:07 AM \u00B7 1:02:05";

TEST(Stamp, EnglishTwelveHourClockWithoutLeadingZeros) {
  ZoneGuard zone("UTC0");
  struct Case { double at; const char* want; };
  // Covers the edges of the twelve-hour clock: five past midnight is 12:05 AM and noon is 12:00
  // PM, never hour 0. A fraction of a second does not change the stamp.
  const Case cases[] = {
      {MARCH_5_2024_0907_UTC, "Tuesday 5 March 2024, 9:07 AM"},
      {MARCH_5_2024_0907_UTC + 0.9, "Tuesday 5 March 2024, 9:07 AM"},
      {1710066600, "Sunday 10 March 2024, 10:30 AM"},
      {1732233540, "Thursday 21 November 2024, 11:59 PM"},
      {1704067500, "Monday 1 January 2024, 12:05 AM"},
      {1720958400, "Sunday 14 July 2024, 12:00 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(_stamp(c.at), c.want);
  }
}

TEST(Stamp, FollowsTheLocalZone) {
  // POSIX offsets count westward, so -5:30 means 5 hours 30 minutes ahead of UTC. 23:50 on 5 March
  // becomes 5:20 on 6 March, and the file name has to take the same local date.
  ZoneGuard zone("XYZ-5:30");  // a POSIX rule, so no zone database is needed
  EXPECT_EQ(_stamp(MARCH_5_2024_2350_UTC), "Wednesday 6 March 2024, 5:20 AM");
  EXPECT_EQ(safe_filename("Late call", MARCH_5_2024_2350_UTC), "2024-03-06 Late call.md");
}

TEST(Stamp, UnrepresentableInstantsDoNotCrash) {
  ZoneGuard zone("UTC0");
  // NaN, infinity and huge values cannot be converted to time_t, so the expected result is the
  // stamp for instant zero, which is midnight under UTC0.
  for (double at : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e300}) {
    EXPECT_EQ(_stamp(at), "Thursday 1 January 1970, 12:00 AM");
  }
}

TEST(Stamp, EnglishUnderAGermanLocale) {
  // A German locale built into a temporary folder: no system-wide locale needs to be installed.
  testing::TempDir dir("qvlf-locale");
  // The output folder is named after the locale because setlocale looks for that name under
  // LOCPATH.
  const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef or the de_DE locale source is unavailable";
  setenv("LOCPATH", dir.path().c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    // GTEST_SKIP returns from the test at once, so the variable has to be cleared first.
    unsetenv("LOCPATH");
    GTEST_SKIP() << "the generated locale did not load";
  }
  ZoneGuard zone("UTC0");
  char weekday[64];
  const std::time_t t = static_cast<std::time_t>(MARCH_5_2024_0907_UTC);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // A control: %A follows the active locale, so a German weekday here proves that the English
  // stamp below was not simply produced under the C locale.
  std::strftime(weekday, sizeof weekday, "%A", &tm);
  const std::string stamp = _stamp(MARCH_5_2024_0907_UTC);
  const std::string name = safe_filename("Q3 planning: budget/review", MARCH_5_2024_0907_UTC);
  // Results are captured first and the locale is put back before any comparison, so the checks and
  // later tests run under the C locale again.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  EXPECT_STREQ(weekday, "Dienstag");  // the locale really is German
  EXPECT_EQ(stamp, "Tuesday 5 March 2024, 9:07 AM");
  EXPECT_EQ(name, "2024-03-05 Q3 planning budgetreview.md");
}

TEST(NotesMarkdown, WholeDocument) {
  ZoneGuard zone("UTC0");
  EXPECT_EQ(notes_markdown(q3_meeting(), q3_notes()),
            "# Q3 planning\n\n" + DATE_LINE +
                "\nRecorded from both sides of the call, on Jabra Speak 510.\n\n"
                "## Summary\n\nWe planned Q3.\n\n"
                "## Decisions\n\n- Ship in May `[1:05]`\n\n"
                "## Action items\n\n- [ ] Send the deck `[1:02:05]`\n\n"
                "---\n\n" + PULLED + "\n");
}

TEST(NotesMarkdown, RecordedFromLine) {
  ZoneGuard zone("UTC0");
  struct Case { const char* device; bool both_sides; std::string want; };
  // An empty device name drops the whole "Recorded from" line, even when both sides were recorded.
  const Case cases[] = {
      {"", true, "\n\n"},
      {"USB Mic", false, "\nRecorded from the room, on USB Mic.\n\n"},
      {"USB Mic", true, "\nRecorded from both sides of the call, on USB Mic.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Meeting m = q3_meeting();
    m.device_name = c.device;
    m.both_sides = c.both_sides;
    EXPECT_EQ(notes_markdown(m, Notes{}), "# Q3 planning\n\n" + DATE_LINE + c.want +
                                             "Nothing in this meeting read as a decision or an action item.\n\n"
                                             "---\n\n" + PULLED + "\n");
  }
}

TEST(NotesMarkdown, SectionsPresentOnlyWhenFilled) {
  ZoneGuard zone("UTC0");
  // Appears when decisions and actions are both empty. A summary does not suppress it, so the
  // summary-only case expects both.
  const std::string nothing = "Nothing in this meeting read as a decision or an action item.\n\n";
  struct Case { const char* name; bool summary, decisions, actions; std::string body; std::optional<Side> side = {}; };
  const Case cases[] = {
      {"summary only", true, false, false, "## Summary\n\nWe planned Q3.\n\n" + nothing},
      {"decisions only", false, true, false, "## Decisions\n\n- Ship in May `[1:05]`\n\n"},
      {"actions only", false, false, true, "## Action items\n\n- [ ] Send the deck `[1:02:05]`\n\n"},
      // A meeting with sides says who said each line.
      {"decisions said by you", false, true, false, "## Decisions\n\n- You: Ship in May `[1:05]`\n\n", Side::you},
      {"actions said by the others", false, false, true,
       "## Action items\n\n- [ ] Others: Send the deck `[1:02:05]`\n\n", Side::others},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m = q3_meeting();
    m.device_name.clear();
    Notes n = q3_notes();
    if (!c.summary) n.summary.clear();
    if (!c.decisions) n.decisions.clear();
    if (!c.actions) n.actions.clear();
    for (Note& note : n.decisions) note.side = c.side;
    for (Note& note : n.actions) note.side = c.side;
    // With a backend set, the closing line is compared with provenance() itself, so these cases
    // check where it goes, not how it is worded.
    n.backend = "ollama";
    EXPECT_EQ(notes_markdown(m, n), "# Q3 planning\n\n" + DATE_LINE + "\n\n" + c.body + "---\n\n" + n.provenance() +
                                        "\n");
  }
}

TEST(TranscriptMarkdown, SegmentsTrimmedAfterTheirClock) {
  ZoneGuard zone("UTC0");
  // Clock times drop the fraction, so 65.5 prints as 1:05, and hours appear once the time reaches
  // 3600 seconds. A segment with empty text still keeps its clock and the blank after it.
  const std::vector<Segment> segments = {{0, 2, "  Hello there \n"}, {65.5, 70, ""}, {3600, 3601, "Bye"}};
  EXPECT_EQ(transcript_markdown(q3_meeting(), segments),
            "# Q3 planning: transcript\n\n" + DATE_LINE + "\n\n**0:00** Hello there\n\n**1:05** \n\n**1:00:00** Bye\n");
  EXPECT_EQ(transcript_markdown(q3_meeting(), {}),
            "# Q3 planning: transcript\n\n" + DATE_LINE + "\n\nThis recording has not been transcribed yet.\n");
  // Each side's label after the clock, where the recording kept the sides apart.
  const std::vector<Segment> sided = {{0, 2, " Can you send it? ", 0, Side::others},
                                      {3, 4, "By Friday.", 1, Side::you}};
  EXPECT_EQ(transcript_markdown(q3_meeting(), sided),
            "# Q3 planning: transcript\n\n" + DATE_LINE +
                "\n\n**0:00** Others: Can you send it?\n\n**0:03** You: By Friday.\n");
}

TEST(FullMarkdown, NotesThenTranscriptWithoutItsHeader) {
  ZoneGuard zone("UTC0");
  const std::string notes = notes_markdown(q3_meeting(), q3_notes());
  struct Case { const char* name; std::vector<Segment> segments; std::string transcript; };
  // Trailing blanks are trimmed from the combined document, so a blank last segment ends at its
  // clock, while one in the middle keeps the blank after it.
  const Case cases[] = {
      {"segments", {{0, 2, " Hello "}, {65, 70, ""}, {70, 71, "Bye"}}, "**0:00** Hello\n\n**1:05** \n\n**1:10** Bye"},
      {"blank last segment is trimmed", {{0, 2, "Hello"}, {65, 70, " "}}, "**0:00** Hello\n\n**1:05**"},
      {"never transcribed", {}, "This recording has not been transcribed yet."},
      {"sides",
       {{0, 2, "Hello", 0, Side::you}, {3, 4, "Hi", 1, Side::others}},
       "**0:00** You: Hello\n\n**0:03** Others: Hi"},
      {"a first line with a middle dot goes too", {{0, 2, "Price \u00B7 10"}, {5, 6, "Next"}}, "**0:05** Next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_markdown(q3_meeting(), q3_notes(), c.segments),
              notes.substr(0, notes.size() - 1) + "\n\n## Transcript\n\n" + c.transcript + "\n");
  }
}

TEST(SafeFilename, KeepsLettersDigitsBlanksHyphensUnderscores) {
  ZoneGuard zone("UTC0");
  struct Case { const char* name; std::string title; std::string suffix; std::string want; };
  // Blank runs shrink to one space before the cut at 60 code points. With 59 letters and " bcd",
  // the 60th is the space, and it stays in front of the suffix. A title with nothing left to keep
  // becomes "Meeting", and slashes are removed from the suffix as well as the title.
  const Case cases[] = {
      {"worked example", "Q3 planning: budget/review", ".md", "2024-03-05 Q3 planning budgetreview.md"},
      {"punctuation only", "?!.,;:/", ".md", "2024-03-05 Meeting.md"},
      {"empty", "", ".md", "2024-03-05 Meeting.md"},
      {"80 letters keep 60", std::string(80, 'a'), ".md", "2024-03-05 " + std::string(60, 'a') + ".md"},
      {"blank runs collapse", "  a   b\t\n c  ", ".md", "2024-03-05 a b c.md"},
      {"other scripts stay", "Café Ωμέγα 会議_x-y", ".md", "2024-03-05 Café Ωμέγα 会議_x-y.md"},
      {"cut may end on a blank", std::string(59, 'a') + " bcd", ".md", "2024-03-05 " + std::string(59, 'a') + " .md"},
      {"60 code points, not bytes", repeat("λ", 70), ".md", "2024-03-05 " + repeat("λ", 60) + ".md"},
      {"no way out of the folder", "../../etc/passwd", ".md", "2024-03-05 etcpasswd.md"},
      {"dots alone are not a name", "..", ".md", "2024-03-05 Meeting.md"},
      {"explicit suffix", "Retro", ".txt", "2024-03-05 Retro.txt"},
      {"a suffix cannot add a folder", "Retro", "/../x.md", "2024-03-05 Retro..x.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_filename(c.title, MARCH_5_2024_0907_UTC, c.suffix), c.want);
  }
  EXPECT_EQ(safe_filename("Weekly", MARCH_5_2024_0907_UTC), "2024-03-05 Weekly.md");
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xfeb"
  // would be read as one oversized escape.
  EXPECT_EQ(safe_filename("a\xff\xfe" "b", MARCH_5_2024_0907_UTC), "2024-03-05 ab.md");  // U+FFFD is not a letter
}

TEST(Export, GreekMeetingThroughNotesAndDocuments) {
  ZoneGuard zone("UTC0");
  Meeting m = q3_meeting();
  m.title = "Σύσκεψη: προϋπολογισμός/πλάνο";
  // Without a device name, the summary heading directly follows the date line, as the starts_with
  // check expects.
  m.device_name.clear();
  const std::vector<Segment> segments = {
      {0, 5, "  Καλημέρα σε όλους, ξεκινάμε με τον προϋπολογισμό.  "},
      {5, 9, "We agreed να κρατήσουμε το σχέδιο όπως είναι."},
      {9, 12, "I'll send την αναφορά by friday."},
  };
  const Notes notes = extract_notes(segments);
  // These are ASSERTs, so the test stops here if extraction finds a different number of items,
  // before the document is built from them.
  ASSERT_EQ(notes.decisions.size(), 1u);
  ASSERT_EQ(notes.actions.size(), 1u);
  const std::string doc = full_markdown(m, notes, segments);
  EXPECT_TRUE(doc.starts_with("# Σύσκεψη: προϋπολογισμός/πλάνο\n\n" + DATE_LINE + "\n\n## Summary\n\nΚαλημέρα"));
  EXPECT_NE(doc.find("- We agreed να κρατήσουμε το σχέδιο όπως είναι. `[0:05]`\n"), std::string::npos);
  EXPECT_NE(doc.find("- [ ] I'll send την αναφορά by friday. `[0:09]`\n"), std::string::npos);
  EXPECT_TRUE(doc.ends_with("## Transcript\n\n**0:00** Καλημέρα σε όλους, ξεκινάμε με τον προϋπολογισμό.\n\n"
                            "**0:05** We agreed να κρατήσουμε το σχέδιο όπως είναι.\n\n"
                            "**0:09** I'll send την αναφορά by friday.\n"));
  // The colon and slash that stay in the heading are dropped from the file name, while accented
  // Greek letters are kept.
  EXPECT_EQ(safe_filename(m.title, m.started_at), "2024-03-05 Σύσκεψη προϋπολογισμόςπλάνο.md");
}

TEST(Export, BadBytesBecomeReplacementCharacters) {
  ZoneGuard zone("UTC0");
  Meeting m = q3_meeting();
  // Three kinds of malformed UTF-8: 0xC3 lacks its continuation byte, 0xFF can never occur, and
  // 0xE9 opens a three-byte sequence that the text ends inside. The space after 0xC3 must survive
  // the replacement.
  m.title = "Bad \xc3 title";
  m.device_name = "Mic \xff";
  const std::string doc = full_markdown(m, q3_notes(), {{0, 1, "caf\xe9"}});
  // The device name is covered only by this check on the whole document; the title and segment
  // text are also compared exactly.
  EXPECT_TRUE(unicode::is_valid(doc));
  EXPECT_TRUE(doc.starts_with("# Bad \uFFFD title\n"));
  EXPECT_TRUE(doc.ends_with("**0:00** caf\uFFFD\n"));
}

}  // namespace
}  // namespace qvlf
