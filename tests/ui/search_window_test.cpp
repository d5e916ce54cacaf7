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

  // The meetings the list shows for the search, top to bottom.
  std::vector<std::int64_t> found() {
    std::vector<std::int64_t> ids;
    for (const HitRow& hit : w->list()->hit_list()->hits()) ids.push_back(hit.meeting_id);
    return ids;
  }

  const HitRow* hit_of(std::int64_t id) {
    for (const HitRow& hit : w->list()->hit_list()->hits())
      if (hit.meeting_id == id) return &hit;
    return nullptr;
  }

  // Clicks the middle of the row of `id` once the list has laid the rows out.
  void click_hit(std::int64_t id) {
    SearchHitList* list = w->list()->hit_list();
    const std::vector<std::int64_t> ids = found();
    const auto at = std::find(ids.begin(), ids.end(), id);
    ASSERT_NE(at, ids.end());
    const auto index = static_cast<std::size_t>(at - ids.begin());
    ASSERT_TRUE(wait_until(w.get(), [&] {
      return list->isVisible() && list->rows_shown() > index && list->height() >= list->hit_rect(index).bottom();
    }));
    QTest::mouseClick(list, Qt::LeftButton, {}, list->hit_rect(index).center());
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
  const HitRow* hit = s.hit_of(s.launch);
  EXPECT_EQ(hit->title.text.toStdString(), "Launch review");
  EXPECT_TRUE(hit->title.marks.empty());
  EXPECT_EQ(hit->clock.toStdString(), "1:05");
  EXPECT_EQ(hit->line.text.toStdString(), "We agreed the April launch is on.");
  EXPECT_EQ(hit->line.marked(), QStringList({"agreed", "April"}));
  EXPECT_EQ(hit->line_ordinal, 1);

  s.search("Καλημέρα");
  hit = s.hit_of(s.sync);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->line.text.toStdString(), "Καλημέρα σε όλους.");
  EXPECT_EQ(hit->line.marks, (std::vector<std::pair<int, int>>{{0, 8}}));

  // Only the title holds it: the title is marked and no line is shown.
  s.search("weekly");
  hit = s.hit_of(s.sync);
  ASSERT_NE(hit, nullptr);
  EXPECT_TRUE(hit->clock.isEmpty());
  EXPECT_FALSE(hit->line_ordinal);
  EXPECT_EQ(hit->title.marked(), QStringList({"Weekly"}));
}

// A call's line shows its side before the text, as the transcript does, and the searched word stays marked.
TEST(SearchWindow, ACallsLineShowsItsSideBeforeTheMarkedWords) {
  WindowRig rig;
  const std::int64_t call = rig.meeting("Call", TUESDAY_1405, MeetingState::transcribed,
                                        {{5, 6, "Can you send the budget?", 0, Side::others}});
  const std::unique_ptr<WindowDriver> w = rig.window();
  SearchField* field = w->search_field();
  field->setFocus();
  const std::uint64_t before = w->answers_shown();
  type_into(field, "budget");
  ASSERT_TRUE(wait_until(w.get(), [&] { return w->answers_shown() > before; }));
  const std::vector<HitRow>& hits = w->list()->hit_list()->hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].meeting_id, call);
  EXPECT_EQ(hits[0].line.text.toStdString(), "Others: Can you send the budget?");
  EXPECT_EQ(hits[0].line.marked(), QStringList({"budget"}));
}

// What the rows draw: the marked words in the accent colour, the selected meeting's row on its fill, and the
// rows each in its own box, top to bottom.
TEST(SearchWindow, RowsDrawTheMarkedWordsInTheAccentColourAndTheSelectedRowFilled) {
  Seeded s;
  s.search("april");
  ASSERT_THAT(s.found(), ElementsAreArray({s.retro, s.launch}));
  SearchHitList* list = s.w->list()->hit_list();
  ASSERT_TRUE(wait_until(s.w.get(), [&] {
    return list->isVisible() && list->rows_shown() == 2 && list->height() >= list->hit_rect(1).bottom();
  }));
  const QRect first = list->hit_rect(0), second = list->hit_rect(1);
  EXPECT_GT(first.height(), 0);
  EXPECT_GT(second.top(), first.bottom());
  EXPECT_FALSE(list->hit_at(QPoint(first.center().x(), first.bottom() + 2)));  // the gap between rows
  EXPECT_EQ(list->hit_at(second.center()), 1u);

  // Pixels near a colour, given the smoothing of glyph and corner edges.
  auto has_color = [](const QImage& image, const QRect& area, const QColor& want) {
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor got = image.pixelColor(x, y);
        if (std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                std::abs(got.blue() - want.blue()) < 24)
          return true;
      }
    return false;
  };
  QImage image = list->grab().toImage();
  EXPECT_TRUE(has_color(image, first, color(ACCENT)));   // "April was a long month."
  EXPECT_TRUE(has_color(image, second, color(ACCENT)));  // "We agreed the April launch is on."

  s.w->select(s.launch);
  EXPECT_EQ(list->highlighted(), s.launch);
  image = list->grab().toImage();
  const QPoint inside = second.topLeft() + QPoint(SearchHitList::RADIUS, 2);
  EXPECT_EQ(image.pixelColor(inside).name(), color(SURFACE_HI).name());
  EXPECT_NE(image.pixelColor(first.topLeft() + QPoint(SearchHitList::RADIUS, 2)).name(), color(SURFACE_HI).name());
}

TEST(SearchWindow, NoHitsSaysSoAndEscapeOrClearingBringsTheListBack) {
  Seeded s;
  MeetingList* list = s.w->list();
  s.search("xylophone");
  EXPECT_TRUE(s.found().empty());
  EXPECT_TRUE(contains(texts(s.w->hits_body()), "Nothing in any meeting matches \u201Cxylophone\u201D."));
  EXPECT_FALSE(s.w->list_body()->isVisible());
  s.search("zebra");  // the found rows already show: the new sentence shows in their place
  EXPECT_EQ(texts(s.w->hits_body()), std::vector<std::string>{"Nothing in any meeting matches \u201Czebra\u201D."});

  QTest::keyClick(s.w->search_field(), Qt::Key_Escape);
  EXPECT_TRUE(s.w->search_field()->text().isEmpty());
  EXPECT_FALSE(list->searching());
  EXPECT_TRUE(s.w->list_body()->isVisible());
  EXPECT_THAT(s.w->row_order(), ElementsAreArray({s.planning, s.retro, s.sync, s.launch}));
  EXPECT_TRUE(s.w->list_view()->isVisible());
  EXPECT_TRUE(s.w->list_view()->visualRect(s.w->row_index(s.launch)).intersects(s.w->list_view()->viewport()->rect()));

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
  s.click_hit(s.planning);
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
  s.click_hit(s.sync);
  EXPECT_EQ(s.w->selected(), s.sync);
  EXPECT_EQ(s.w->view_seg()->get(), "Notes");
}

// A library change while a search stands is searched again: a deleted meeting leaves the hits.
TEST(SearchWindow, TheHitsFollowTheLibrary) {
  Seeded s;
  s.search("april");
  ASSERT_THAT(s.found(), ElementsAreArray({s.retro, s.launch}));
  s.click_hit(s.retro);
  const std::uint64_t before = s.w->answers_shown();
  QTest::mouseClick(s.w->delete_btn(), Qt::LeftButton);
  ASSERT_TRUE(wait_until(s.w.get(), [&] { return s.w->answers_shown() > before; }));
  EXPECT_THAT(s.found(), ElementsAreArray({s.launch}));
}

// A common word over a large library: the rows are laid out a few at a time, so the window keeps answering while
// they come; an answer replaces the rows before it, in its order, and stops the laying out of the older ones.
TEST(SearchWindow, EachAnswerReplacesTheRowsBeforeIt) {
  Seeded s;
  MeetingList* list = s.w->list();
  SearchHitList* rows = list->hit_list();
  std::vector<MeetingMatch> many;
  for (int i = 0; i < 200; ++i) {
    MeetingMatch match;
    match.meeting = *s.w->engine().meeting(s.launch);
    match.meeting.id = 1000 + i;
    match.line = MatchedLine{1, 65, std::string(30, 'x') + " We agreed the April launch is on.", {{34, 40}}};
    many.push_back(match);
  }
  auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const HitRow& hit : rows->hits()) out.push_back(hit.meeting_id);
    return out;
  };
  std::vector<std::int64_t> want;
  for (const MeetingMatch& match : many) want.push_back(match.meeting.id);
  list->show_hits(many, "");
  EXPECT_EQ(ids(), want);
  EXPECT_GE(rows->rows_shown(), 1u);
  list->show_hits({many.begin(), many.begin() + 2}, "");
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1000, 1001}));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(rows->rows_shown(), 2u);  // no turn left over from the longer answer adds rows to this one

  list->show_hits(many, "");
  EXPECT_EQ(ids(), want);
  // Every row laid out below the one before, the list as tall as they are.
  ASSERT_TRUE(wait_until(s.w.get(), [&] {
    return rows->rows_shown() == many.size() && rows->height() == rows->heightForWidth(rows->width());
  }));
  for (std::size_t i = 1; i < many.size(); ++i) EXPECT_GT(rows->hit_rect(i).top(), rows->hit_rect(i - 1).bottom());
  list->end_search();
  EXPECT_TRUE(rows->hits().empty());
  EXPECT_EQ(rows->rows_shown(), 0u);
}

}  // namespace
}  // namespace qvlf
