/*
 * Checks how transcript segments become notes, from the small text helpers up to whole results.
 * Lines are cleaned, ranked for keywords and scored to build a summary, while cue patterns pick
 * out decisions and actions; mark_due_dates then takes the resulting notes and finds a deadline in
 * their text. Most tests build their input with transcript(), so expected times follow from a
 * line's position, and tables of cases use SCOPED_TRACE to name the failing row. Non-ASCII text
 * appears throughout because lengths and cuts are expected in code points, not bytes.
 */
#include "core/notes/notes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/unicode.h"
#include "core/notes/pattern.h"

namespace qvlf {

// GoogleTest finds this overload by argument-dependent lookup in DueNote's namespace. Inside the
// unnamed namespace below, that lookup would miss it and failures would be printed some other way.
void PrintTo(const DueNote& d, std::ostream* os) { *os << "{" << d.text << " | " << d.at << " | " << d.due << "}"; }

namespace {

std::vector<Segment> transcript(const std::vector<std::string>& lines, double step = 10) {
  std::vector<Segment> segments;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    segments.push_back(Segment{step * static_cast<double>(i), step * static_cast<double>(i + 1), lines[i],
                               static_cast<std::int64_t>(i)});
  }
  return segments;
}

std::vector<std::string> texts(const std::vector<Note>& notes) {
  std::vector<std::string> out;
  for (const Note& n : notes) out.push_back(n.text);
  return out;
}

// n counts units, not bytes: 395 copies of a Greek letter are 395 code points but 790 bytes. The
// length tests depend on that difference.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Compared as an exact string, so a change to the user-visible wording has to be made here as
// well.
const char* const NOTHING = "Nothing was transcribed from this recording.";
const char* const PULLED =
    "Pulled straight from the transcript. Every line here is something that was actually said, at the time it was "
    "said.";

// The cases fix the combined result: filler goes, the punctuation left at the edges goes with it,
// and the first remaining letter is upper-cased. "Hmm, mm-hmm okay, sort of fine;" thus ends as
// "Okay, fine", with the inner comma kept. Filler counts only as a whole word, so "summer" and
// "umbrella" survive, and so does the "um" in "éum".
TEST(Clean, RemovesFillerCollapsesBlanksAndCapitalises) {
  struct Case { const char* name; std::string in, want; };
  const Case cases[] = {
      {"filler at the start", "um, so we'll go with the blue one", "So we'll go with the blue one"},
      {"several fillers and edge punctuation", "Hmm, mm-hmm okay, sort of fine;", "Okay, fine"},
      {"long filler runs", "ummm uhh I mean we ship it", "We ship it"},
      {"filler inside a word stays", "the summer umbrella", "The summer umbrella"},
      {"Unicode whitespace collapses", "a\u00A0\u2003 b\t\nc", "A b c"},
      {"only filler", " um, uh; ", ""},
      {"empty", "", ""},
      {"first letter upper-cased by Unicode", "élan vital", "Élan vital"},
      {"Greek", "  αύριο στέλνω την αναφορά ", "Αύριο στέλνω την αναφορά"},
      {"filler needs a word boundary in any script", "éum ok", "Éum ok"},
      {"bad bytes become U+FFFD", "\xff ok", "\xEF\xBF\xBD ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_clean(c.in), c.want);
  }
}

TEST(Keywords, RankByCountThenWordAndKeepRepeatedOnes) {
  // "budget", "review" and "follow-up" each occur twice, so alphabetical order settles the tie.
  // Both uses of "follow-up" are in one line, which shows that occurrences are counted rather than
  // lines. "the" occurs more often but is a stopword.
  const auto segments = transcript({"The budget review is Friday.", "Budget numbers look fine, the review went well.",
                                    "Don't forget the follow-up on the follow-up"});
  EXPECT_EQ(_keywords(segments), (std::vector<std::string>{"budget", "follow-up", "review"}));
  // Only the top `limit` of the ranking are considered before the twice-seen filter.
  EXPECT_EQ(_keywords(segments, 2), (std::vector<std::string>{"budget", "follow-up"}));
}

TEST(Keywords, WordsAreAsciiRunsOfLowerCasedText) {
  // Curly apostrophes join words, non-ASCII letters end them, stopwords and short words never count.
  const auto segments = transcript({"DON\u2019T café café", "don\u2019t stop caféine", "that that that", "abc abc abc"});
  EXPECT_EQ(_keywords(segments), (std::vector<std::string>{"don\u2019t"}));
  EXPECT_TRUE(_keywords(transcript({"Ωραία μέρα", "Ωραία μέρα"})).empty());
}

// The base is keywords found divided by keywords given, matched as substrings: "Planning" contains
// "plan", so with "BUDGET" it scores 2/2. Length then scales it: 400 code points give 0.5 * 0.85 =
// 0.425, while 200 still give the full 0.5. The Greek line is 795 bytes, yet must score like the
// 400-byte one.
TEST(Score, FractionOfKeywordsTimesBrevity) {
  const std::vector<std::string> keywords = {"budget", "plan"};
  struct Case { const char* name; std::string line; double want; };
  const Case cases[] = {
      {"no hit", "nothing relevant here", 0.0},
      {"substring hit, short line", "Planning the BUDGET", 1.0},
      {"one of two", "the plan", 0.5},
      {"each keyword counts once", "plan plan plan", 0.5},
      {"400 characters", "plan " + repeat("x", 395), 0.5 * 0.85},
      {"400 Greek code points", "plan " + repeat("λ", 395), 0.5 * 0.85},
      {"200 characters keep the full factor", "plan " + repeat("x", 195), 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(_score(c.line, keywords), c.want);
  }
  // With no keywords the fraction would be 0/0, so the expected result is a plain zero instead of
  // NaN.
  EXPECT_DOUBLE_EQ(_score("anything", {}), 0.0);
}

// Both patterns run on each line, so a row also proves that the other kind of cue stays silent. A
// cue may sit anywhere in the line, as in "so we are not doing that", provided it has word
// boundaries around it.
TEST(CuePatterns, MatchUnicodeAwareAndCaseInsensitive) {
  struct Case { const char* line; bool decision, action; };
  const Case cases[] = {
      {"OK we're going with the blue one", true, false},
      {"WE AGREED on the price", true, false},
      {"let's ship it tomorrow", true, false},
      {"decision:ship", true, false},
      {"decision: ship", false, false},  // \b after the colon needs a word character next
      {"so we are not doing that", true, false},
      {"i'll send the deck", false, true},
      {"could you review it", false, true},
      {"please set up the room", false, true},
      {"todo:slides for friday", false, true},
      {"who owns this one", false, true},
      {"éwe agreed", false, false},     // é is a word character, so there is no boundary before "we"
      {"we agreedé", false, false},
      {"— we agreed —", true, false},
      {"ᵹwill", false, false},
      {"I\u2019ll ask Maria", false, false},  // a curly apostrophe is not the cue's apostrophe
      {"nothing to see", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(_decision_re().matches(c.line), c.decision);
    EXPECT_EQ(_action_re().matches(c.line), c.action);
  }
}

TEST(CuePatterns, NoiseIsAnchoredAtTheStart) {
  struct Case { const char* line; bool noise; };
  const Case cases[] = {
      {"I'll be honest, I'll send it", true},
      {"Can you hear me now? I'll send it", true},
      {"  ...ill tell you what", true},
      {"So can you hear me", false},
      {"I'll send it, I'll be honest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(_action_noise().matches(c.line), c.noise);
  }
}

TEST(Pattern, RejectsABadExpressionWithItsReason) {
  try {
    Pattern bad("(unclosed");
    FAIL() << "compiled";
  } catch (const InvalidArgumentError& e) {
    // The expression has 9 characters, so offset 9 is its end, the point where the closing
    // parenthesis is found to be absent.
    EXPECT_NE(std::string(e.what()).find("offset 9"), std::string::npos) << e.what();
  }
}

TEST(Matches, CueLinesAreCleanedDeduplicatedAndLimited) {
  const auto segments = transcript({
      "I'll send it.",                            // 13 characters: too short
      "So can you hear me",                       // exactly 18
      "I'll be honest, I'll send it",             // noise
      "um, I'll send the deck to Maria tonight",
      "I'll send the DECK to Maria tonight",      // same key ignoring case and filler: dropped
      "   Could you review the draft?   ",
  });
  // Items must have at least 18 code points, must not match the noise pattern, and must not repeat
  // an earlier key. They come back in spoken order with cleaned text, so the "um," line loses its
  // filler.
  const std::vector<Note> notes = _matches(segments, _action_re(), &_action_noise());
  EXPECT_EQ(texts(notes), (std::vector<std::string>{"So can you hear me", "I'll send the deck to Maria tonight",
                                                    "Could you review the draft?"}));
  // A fatal check, because the lines below index notes[1] and would read past the end of a shorter
  // result.
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[1].at, 30.0);  // the earlier of the duplicates keeps its time
  EXPECT_EQ(notes[1].confidence, "quoted");
  EXPECT_EQ(_matches(segments, _action_re(), nullptr).size(), 4u);  // without noise the honest line counts
  EXPECT_EQ(_matches(segments, _action_re(), &_action_noise(), 1).size(), 1u);
}

TEST(Matches, DuplicateKeyIsTheFirstSixtyCodePoints) {
  const std::string shared = repeat("α", 55);
  // Same first 60 code points (the difference is beyond them) -> one item; a difference at code point 41 -> two.
  const auto same = transcript({"I'll " + shared + "βγ", "I'll " + shared + "δε"});
  EXPECT_EQ(_matches(same, _action_re()).size(), 1u);
  const auto differ = transcript({"I'll " + repeat("α", 36) + "β" + repeat("α", 20),
                                  "I'll " + repeat("α", 36) + "γ" + repeat("α", 20)});
  EXPECT_EQ(_matches(differ, _action_re()).size(), 2u);
  // 14 code points but 22 bytes: too short.
  EXPECT_TRUE(_matches(transcript({"I'll send 資料です"}), _action_re()).empty());
}

TEST(ExtractNotes, NothingTranscribed) {
  // Covers both an empty list and segments whose text is blank, including the Unicode blanks
  // U+3000 and U+2028. Both must give the fixed sentence rather than an empty summary.
  for (const auto& segments : {std::vector<Segment>{}, transcript({"", "  \t", "\u3000\u2028"})}) {
    const Notes notes = extract_notes(segments);
    EXPECT_EQ(notes.summary, NOTHING);
    EXPECT_TRUE(notes.decisions.empty());
    EXPECT_TRUE(notes.actions.empty());
    EXPECT_EQ(notes.backend, "extractive");
    EXPECT_EQ(notes.provenance(), PULLED);
  }
}

TEST(ExtractNotes, DecisionsStopAtTenAndActionsAtTwelve) {
  std::vector<std::string> lines;
  for (int i = 0; i < 15; ++i) lines.push_back("We agreed on option number " + std::to_string(i));
  for (int i = 0; i < 15; ++i) lines.push_back("I'll send report number " + std::to_string(i));
  const Notes notes = extract_notes(transcript(lines));
  ASSERT_EQ(notes.decisions.size(), 10u);
  EXPECT_EQ(notes.decisions.back().text, "We agreed on option number 9");
  ASSERT_EQ(notes.actions.size(), 12u);
  EXPECT_EQ(notes.actions.front().text, "I'll send report number 0");
  EXPECT_EQ(notes.actions.front().at, 150.0);
  EXPECT_EQ(notes.actions.back().text, "I'll send report number 11");
}

TEST(ExtractNotes, SummaryTakesTopScoredLinesInSpokenOrder) {
  // Keywords: launch, pricing, budget. Scores: 0, 1/3, 2/3, 1, short, 1/3, 1/3, 2/3.
  const auto segments = transcript({
      "An opening greeting that mentions nothing of interest at all.",
      "Launch timing came up first in the discussion this morning.",
      "The budget covers the launch, as Maria explained in detail.",
      "Budget, launch and pricing all hinge on one single contract.",
      "Pricing aside.",
      "Another pricing point follows, quite similar to an earlier one.",
      "Then a launch note, said later, loses its place on equal scores.",
      "Pricing and budget were reviewed together by finance.",
  });
  // Five lines are kept: the 1, the two at 2/3, and two of the three at 1/3, where the earlier
  // ones win the tie. They are then put back in spoken order. "Pricing aside." would win that tie
  // by position but is too short to compete.
  const Notes notes = extract_notes(segments);
  EXPECT_EQ(notes.summary,
            "Launch timing came up first in the discussion this morning. "
            "The budget covers the launch, as Maria explained in detail. "
            "Budget, launch and pricing all hinge on one single contract. "
            "Another pricing point follows, quite similar to an earlier one. "
            "Pricing and budget were reviewed together by finance.");
  EXPECT_TRUE(notes.decisions.empty());
  EXPECT_TRUE(notes.actions.empty());
}

TEST(ExtractNotes, WithoutKeywordsTheSummaryIsTheOpeningCutTo600CodePoints) {
  const std::string greek = "um " + repeat("λόγος ", 120);  // 720 code points, no ASCII keyword
  const Notes notes = extract_notes(transcript({"", greek, "second", "third", "fourth"}));
  // The 600th code point is the space after the hundredth "λόγος ", so this exact length also
  // shows that the text is not trimmed again after the cut.
  EXPECT_EQ(unicode::length(notes.summary), 600u);
  EXPECT_TRUE(notes.summary.starts_with("Λόγος λόγος"));
  // Blank lines do not use up one of the three opening places: the third spoken line still gets in
  // and the fourth does not.
  const Notes short_one = extract_notes(transcript({"uh, first line", "", "second line", "third", "fourth"}));
  EXPECT_EQ(short_one.summary, "First line second line third");
}

TEST(ExtractNotes, ForeignScriptTranscriptCountsCodePoints) {
  const auto segments = transcript({
      "会議を始めます。今日は予算について話します。",                // 22 code points, 66 bytes
      "We agreed 予算は来月に決めます",                                // 19 code points: a decision
      "I'll send 資料です",                                             // 14 code points: too short
      "Could you review 資料を金曜日までに送ってください。お願いします。",
  });
  const Notes notes = extract_notes(segments);
  EXPECT_EQ(texts(notes.decisions), std::vector<std::string>{"We agreed 予算は来月に決めます"});
  EXPECT_EQ(texts(notes.actions),
            std::vector<std::string>{"Could you review 資料を金曜日までに送ってください。お願いします。"});
  // No keyword: the opening three lines, cleaned, are the summary.
  EXPECT_EQ(notes.summary, "会議を始めます。今日は予算について話します。 We agreed 予算は来月に決めます I'll send 資料です");
}

TEST(ExtractNotes, InvalidUtf8NeverLeaksOrCrashes) {
  // The bytes cover several kinds of damage: values that never occur in UTF-8, a lead byte with no
  // continuation, and an encoded surrogate. The cues and the deadline around them must still be
  // recognised.
  const auto segments = transcript({"\xff\xfe I'll send the \xc3 budget by friday", "\xed\xa0\x80 we agreed budget \xf8"});
  const Notes notes = extract_notes(segments);
  ASSERT_EQ(notes.actions.size(), 1u);
  ASSERT_EQ(notes.decisions.size(), 1u);
  for (const std::string& s : {notes.summary, notes.actions[0].text, notes.decisions[0].text}) {
    EXPECT_TRUE(unicode::is_valid(s)) << s;
  }
  EXPECT_NE(notes.actions[0].text.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(mark_due_dates(notes.actions).at(0).due, "by friday");
}

TEST(ExtractNotes, SameResultFromTwoThreadsAtOnce) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back("We agreed the budget item " + std::to_string(i) + " is fine; I'll send it by friday");
  }
  // Both threads read this one vector and write only to their own results, so whatever else they
  // share lies inside the functions under test.
  const auto segments = transcript(lines);
  Notes a, b;
  std::vector<DueNote> due_a, due_b;
  {
    // The jthreads join at the closing brace of this block. Without that scope the comparisons
    // below would read a and b while they are still being written.
    std::jthread one([&] { a = extract_notes(segments); due_a = mark_due_dates(a.actions); });
    std::jthread two([&] { b = extract_notes(segments); due_b = mark_due_dates(b.actions); });
  }
  EXPECT_EQ(a.summary, b.summary);
  EXPECT_EQ(texts(a.actions), texts(b.actions));
  EXPECT_EQ(due_a, due_b);
  EXPECT_EQ(a.decisions.size(), 10u);
}

// The earliest deadline in the text wins, so "by friday next week" gives "by friday". The due text
// is lower-cased while the item text keeps its case, and a cue inside a longer word such as
// "todayish" does not count.
TEST(MarkDueDates, LeftmostFirstDeadline) {
  struct Case { const char* text; const char* due; };
  const Case cases[] = {
      {"Can you send it by Friday?", "by friday"},
      {"I'll do it by the end of the week", "by the end of the week"},
      {"Send it by friday next week", "by friday"},
      {"We need to fix this today", "today"},
      {"within three weeks ok", "within three weeks"},
      {"by the 3rd please", "by the 3rd"},
      {"I'll take this on", ""},
      {"BEFORE THE DEMO, please", "before the demo"},
      {"within ٣ days", "within ٣ days"},  // \d is any decimal digit
      {"todayish", ""},
  };
  std::vector<Note> notes;
  // 3725.4 seconds is 1 hour, 2 minutes and 5.4 seconds; the fraction is dropped, giving
  // "1:02:05".
  for (const Case& c : cases) notes.push_back(Note{c.text, 3725.4, "quoted"});
  const std::vector<DueNote> marked = mark_due_dates(notes);
  // Items without a deadline stay in the list with an empty due text, so results line up with the
  // cases by index.
  ASSERT_EQ(marked.size(), std::size(cases));
  for (std::size_t i = 0; i < marked.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(marked[i], (DueNote{cases[i].text, "1:02:05", cases[i].due}));
  }
  // An item said on one side of a call names the side.
  EXPECT_EQ(mark_due_dates({Note{"Can you send it by Friday?", 5, "quoted", Side::others}}),
            (std::vector<DueNote>{{"Others: Can you send it by Friday?", "0:05", "by friday"}}));
}

// Each quoted item keeps the side of the line it was taken from.
TEST(ExtractNotes, ItemsKeepTheirLinesSide) {
  const std::vector<Segment> call = {{1, 2, "We agreed on the spring launch", 0, Side::you},
                                     {3, 4, "I'll send the revised budget by Friday", 1, Side::others}};
  const Notes notes = extract_notes(call);
  ASSERT_EQ(notes.decisions.size(), 1u);
  EXPECT_EQ(notes.decisions[0].side, Side::you);
  ASSERT_EQ(notes.actions.size(), 1u);
  EXPECT_EQ(notes.actions[0].side, Side::others);
}

// An empty backend name is treated like "extractive": not written, with the quoted-transcript
// wording. The two written cases differ in whether the text stayed on this computer.
TEST(NotesRecord, ProvenanceAndIsWritten) {
  struct Case { const char* backend; bool written; std::string provenance; };
  const Case cases[] = {
      {"extractive", false, PULLED},
      {"", false, PULLED},
      {"ollama", true, "Written by ollama on this computer, from the transcript. Timestamps link back to the original words."},
      {"openrouter", true,
       "Written by OpenRouter from the transcript, off this computer. Timestamps link back to the original words."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend);
    Notes notes;
    notes.backend = c.backend;
    EXPECT_EQ(notes.is_written(), c.written);
    EXPECT_EQ(notes.provenance(), c.provenance);
  }
  // Seconds are cut, not rounded, so 59.9 stays "0:59" instead of becoming a minute. The hour
  // field appears once 3600 is reached.
  EXPECT_EQ((Note{"x", 59.9}.timestamp()), "0:59");
  EXPECT_EQ((Note{"x", 3600}.timestamp()), "1:00:00");
}

}  // namespace
}  // namespace qvlf
