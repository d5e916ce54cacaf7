// Searching the library from the window: the field over the meeting list, the rows of what it found, and a hit
// opening its meeting on the transcript at the line it found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>

#include "ui/meeting_list.h"
#include "ui/search_view.h"
#include "ui/transcript_view.h"
#include "ui/window_rig.h"

namespace qvlf {
namespace {

using namespace qvlf::testing;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Key presses carrying the text, one character at a time, as a keyboard sends them (QTest's own key clicks know
// only ASCII).
void type_into(QWidget* field, const std::string& typed) {
  const QString text = QString::fromStdString(typed);
  for (qsizetype i = 0; i < text.size(); ++i) {
    const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, text.mid(i, n));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, text.mid(i, n));
    QApplication::sendEvent(field, &press);
    QApplication::sendEvent(field, &release);
    i += n - 1;
  }
}

// A small library whose meetings say things the cases below tell apart; newest first: planning, retro, sync,
// launch.
struct Seeded {
  WindowRig rig;
  std::int64_t launch = 0, sync = 0, retro = 0, planning = 0;
  std::unique_ptr<WindowDriver> w;

  Seeded() {
    launch = rig.meeting("Launch review", TUESDAY_1405 - 4 * 86400, MeetingState::transcribed,
                         {{0, 4, "Good morning everyone.", 0},
                          {65, 70, "We agreed the April launch is on.", 1},
                          {80, 84, "The budget stays as it is.", 2}});
    sync = rig.meeting("Weekly sync", TUESDAY_1405 - 3 * 86400, MeetingState::transcribed,
                       {{0, 3, "Καλημέρα σε όλους.", 0},
                        {12, 15, "The café on the corner opens at nine.", 1},
                        {20, 24, "Our Zürich office joins later.", 2}});
    // Both words, but never in one line: found by the words, not by the phrase.
    retro = rig.meeting("Retro", TUESDAY_1405 - 2 * 86400, MeetingState::transcribed,
                        {{0, 5, "April was a long month.", 0}, {9, 12, "The launch party was fun.", 1}});
    // A long transcript whose one hit lies far past the lines the pane makes at first.
    std::vector<Segment> long_talk;
    for (int i = 0; i < 1200; ++i)
      long_talk.push_back({i * 5.0, i * 5.0 + 4, "Line " + std::to_string(i) + " of the planning talk.", i});
    long_talk[900].text = "Then someone mentioned the zanzibar offsite.";
    planning = rig.meeting("Planning", TUESDAY_1405 - 86400, MeetingState::transcribed, long_talk);
    w = rig.window();
  }

  // Types `typed` into the field (after emptying it) and waits for the list to show its answer.
  void search(const std::string& typed) {
    SearchField* field = w->search_field();
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    const std::uint64_t before = w->answers_shown();
    type_into(field, typed);
    ASSERT_TRUE(wait_until(w.get(), [&] { return w->answers_shown() > before; })) << typed;
  }

  // The meetings the list shows for the search, top to bottom, once every row is made.
  std::vector<std::int64_t> found() {
    MeetingList* list = w->list();
    EXPECT_TRUE(wait_until(w.get(), [&] { return list->hit_rows().size() == list->hits_total(); }));
    std::vector<std::int64_t> ids;
    for (const SearchHitRow* row : list->hit_rows()) ids.push_back(row->meeting_id());
    return ids;
  }

  SearchHitRow* row_of(std::int64_t id) {
    for (SearchHitRow* row : w->list()->hit_rows())
      if (row->meeting_id() == id) return row;
    return nullptr;
  }
};

TEST(SearchWindow, TheFieldSitsAtTheTopOfTheListAndFindsAsYouType) {
  Seeded s;
  SearchField* field = s.w->search_field();
  ASSERT_TRUE(field->isVisible());
  EXPECT_EQ(field->placeholderText().toStdString(), "Search meetings");
  EXPECT_LT(field->mapTo(&s.w->window(), QPoint(0, 0)).y(), s.w->list()->mapTo(&s.w->window(), QPoint(0, 0)).y());

  // Typing without pressing anything: the answer comes after a pause.
  const std::uint64_t before = s.w->answers_shown();
  field->setFocus();
  QTest::keyClicks(field, "budg");
  ASSERT_TRUE(wait_until(s.w.get(), [&] { return s.w->answers_shown() > before; }));
  EXPECT_TRUE(s.w->list()->searching());
  EXPECT_THAT(s.found(), ElementsAreArray({s.launch}));
}

// Which meetings each query finds, newest first, under the store's rule: ASCII letters in any case, everything
// else (accents, other scripts) only as written.
TEST(SearchWindow, FindsMeetingsHoldingEveryWordOrThePhrase) {
  Seeded s;
  const struct {
    std::string typed;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"budget", {s.launch}},
      {"BUDGET", {s.launch}},
      {"launch april", {s.retro, s.launch}},    // every word, in any order, in any lines
      {"april launch", {s.retro, s.launch}},
      {"\"April launch\"", {s.launch}},         // the phrase is in one line of the launch review only
      {"\u201Capril launch\u201D", {s.launch}},  // typographic quotes too
      {"april zebra", {}},                      // one word missing rules the meeting out
      {"Καλημέρα", {s.sync}},
      {"ΚΑΛΗΜΕΡΑ", {}},  // beyond ASCII, letters match only as written
      {"café", {s.sync}},
      {"cafe", {}},
      {"Zürich", {s.sync}},
      {"zürich", {s.sync}},
      {"review", {s.launch}},      // the title counts
      {"zanzibar", {s.planning}},  // far down a long transcript
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    s.search(c.typed);
    EXPECT_THAT(s.found(), ElementsAreArray(c.want));
  }
}

TEST(SearchWindow, RowsShowTheFirstMatchingLineWithItsClockAndTheWordsMarked) {
  Seeded s;
  s.search("agreed april");
  ASSERT_THAT(s.found(), ElementsAreArray({s.launch}));
  SearchHitRow* row = s.row_of(s.launch);
  ASSERT_NE(row->line_label(), nullptr);
  const std::string line = row->line_label()->text().toStdString();
  EXPECT_THAT(line, HasSubstr("1:05"));
  EXPECT_THAT(line, HasSubstr(">agreed</b>"));
  EXPECT_THAT(line, HasSubstr(">April</b>"));

  s.search("Καλημέρα");
  row = s.row_of(s.sync);
  ASSERT_NE(row, nullptr);
  ASSERT_NE(row->line_label(), nullptr);
  EXPECT_THAT(row->line_label()->text().toStdString(), HasSubstr(">Καλημέρα</b> σε όλους."));

  // Only the title holds it: the title is marked and no line is shown.
  s.search("weekly");
  row = s.row_of(s.sync);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->line_label(), nullptr);
  EXPECT_THAT(row->title_label()->text().toStdString(), HasSubstr(">Weekly</b> sync"));
}

TEST(SearchWindow, NoHitsSaysSoAndEscapeOrClearingBringsTheListBack) {
  Seeded s;
  MeetingList* list = s.w->list();
  s.search("xylophone");
  EXPECT_TRUE(s.found().empty());
  EXPECT_TRUE(contains(texts(list->widget()), "Nothing in any meeting matches \u201Cxylophone\u201D."));
  EXPECT_FALSE(s.w->list_body()->isVisible());
  s.search("zebra");  // the found rows already show: the new sentence shows in their place
  EXPECT_EQ(texts(list->widget()), std::vector<std::string>{"Nothing in any meeting matches \u201Czebra\u201D."});

  QTest::keyClick(s.w->search_field(), Qt::Key_Escape);
  EXPECT_TRUE(s.w->search_field()->text().isEmpty());
  EXPECT_FALSE(list->searching());
  EXPECT_TRUE(s.w->list_body()->isVisible());
  EXPECT_THAT(s.w->row_order(), ElementsAreArray({s.planning, s.retro, s.sync, s.launch}));
  EXPECT_TRUE(s.w->rows().at(s.launch)->isVisible());

  // Emptied by hand: the same.
  s.search("budget");
  EXPECT_TRUE(list->searching());
  s.w->search_field()->selectAll();
  QTest::keyClick(s.w->search_field(), Qt::Key_Backspace);
  EXPECT_FALSE(list->searching());
  EXPECT_TRUE(s.w->list_body()->isVisible());
  // An answer still on its way is not shown over the list.
  EXPECT_FALSE(wait_until(s.w.get(), [&] { return list->searching(); }, 500));
}

TEST(SearchWindow, AHitOpensItsMeetingOnTheTranscriptWithTheLineInViewAndMarked) {
  Seeded s;
  s.rig.model_on_disk();
  write_wav(s.w->engine().meeting(s.planning)->audio_path, 5000);
  ASSERT_EQ(s.w->selected(), s.planning);
  s.w->select(s.launch);  // another meeting, on its notes
  ASSERT_EQ(s.w->view_seg()->get(), "Notes");

  s.search("zanzibar");
  ASSERT_THAT(s.found(), ElementsAreArray({s.planning}));
  QTest::mouseClick(s.row_of(s.planning), Qt::LeftButton);
  EXPECT_EQ(s.w->selected(), s.planning);
  EXPECT_EQ(s.w->view_seg()->get(), "Transcript");
  EXPECT_GT(s.w->transcript_lines(), 900u);

  TranscriptBlock* marked = nullptr;
  for (TranscriptBlock* block : s.w->pane_body()->findChildren<TranscriptBlock*>())
    if (block->marked()) marked = block;
  ASSERT_NE(marked, nullptr);
  const std::size_t index = *marked->marked();
  EXPECT_EQ(marked->lines()[index].text.toStdString(), "Then someone mentioned the zanzibar offsite.");
  EXPECT_EQ(marked->lines()[index].clock.toStdString(), "1:15:00");

  // In view once the pane is laid out.
  QScrollArea* scroll = s.w->pane_scroll();
  auto in_view = [&] {
    const QRect line = marked->line_rect(index);
    const QPoint top = marked->mapTo(scroll->viewport(), line.topLeft());
    return top.y() >= 0 && top.y() + line.height() <= scroll->viewport()->height();
  };
  ASSERT_TRUE(wait_until(s.w.get(), in_view, 5000));
  EXPECT_GT(scroll->verticalScrollBar()->value(), 0);

  // Its time still plays from that moment.
  const QPoint clock = marked->clock_rect(index).center();
  QTest::mouseClick(marked, Qt::LeftButton, {}, clock);
  ASSERT_TRUE(s.w->player());
  EXPECT_EQ(s.w->playing(), s.planning);
  EXPECT_DOUBLE_EQ(s.w->player()->position(), 4500);

  // Searching on leaves the meeting as it is; Escape brings back the list with it selected.
  QTest::keyClick(s.w->search_field(), Qt::Key_Escape);
  EXPECT_EQ(s.w->selected(), s.planning);
  EXPECT_TRUE(s.w->list_body()->isVisible());
}

TEST(SearchWindow, AHitInTheTitleAloneOpensTheMeetingAsItIs) {
  Seeded s;
  s.search("weekly");
  ASSERT_THAT(s.found(), ElementsAreArray({s.sync}));
  QTest::mouseClick(s.row_of(s.sync), Qt::LeftButton);
  EXPECT_EQ(s.w->selected(), s.sync);
  EXPECT_EQ(s.w->view_seg()->get(), "Notes");
}

// A library change while a search stands is searched again: a deleted meeting leaves the hits.
TEST(SearchWindow, TheHitsFollowTheLibrary) {
  Seeded s;
  s.search("april");
  ASSERT_THAT(s.found(), ElementsAreArray({s.retro, s.launch}));
  QTest::mouseClick(s.row_of(s.retro), Qt::LeftButton);
  const std::uint64_t before = s.w->answers_shown();
  QTest::mouseClick(s.w->delete_btn(), Qt::LeftButton);
  ASSERT_TRUE(wait_until(s.w.get(), [&] { return s.w->answers_shown() > before; }));
  EXPECT_THAT(s.found(), ElementsAreArray({s.launch}));
}

// A common word over a large library: rows are made a few at a time, so the window keeps answering while they
// come; a newer answer stops the rows of an older one.
TEST(SearchWindow, HitRowsAreMadeInBatches) {
  Seeded s;
  MeetingList* list = s.w->list();
  std::vector<MeetingMatch> many;
  for (int i = 0; i < 50; ++i) {
    MeetingMatch match;
    match.meeting = *s.w->engine().meeting(s.launch);
    match.meeting.id = 1000 + i;
    match.line = MatchedLine{1, 65, "We agreed the April launch is on.", {{3, 9}}};
    many.push_back(match);
  }
  list->show_hits(many, "");
  const std::size_t first = list->hit_rows().size();
  EXPECT_GE(first, 1u);
  EXPECT_LE(first, SEARCH_ROW_BATCH);
  QApplication::processEvents();
  EXPECT_GT(list->hit_rows().size(), first);
  EXPECT_LT(list->hit_rows().size(), many.size());

  list->show_hits({many.begin(), many.begin() + 2}, "");
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(list->hit_rows().size(), 2u);

  list->show_hits(many, "");
  ASSERT_TRUE(wait_until(s.w.get(), [&] { return list->hit_rows().size() == many.size(); }));
  for (std::size_t i = 0; i < many.size(); ++i) EXPECT_EQ(list->hit_rows()[i]->meeting_id(), many[i].meeting.id);
  list->end_search();
  EXPECT_TRUE(list->hit_rows().empty());
}

}  // namespace
}  // namespace qvlf
