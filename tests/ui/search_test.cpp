#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>

#include "core/store.h"
#include "support/temp_dir.h"
#include "ui/search_view.h"
#include "ui/ui_queue.h"
#include "window_rig.h"

namespace qvlf {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::QtEnvironment;
using testing::TempDir;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Runs Qt's events and `pump` until `done` holds; false after `timeout_ms`.
template <class Done>
bool settle(Done done, const std::function<void()>& pump = {}, int timeout_ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (pump) pump();
  }
  return true;
}

void drain(UiQueue& queue) {
  while (auto callable = queue.take()) (*callable)();
}

// --- highlighting ----------------------------------------------------------------------------------------------

TEST(SearchHighlightTest, MarksRangesAndEscapesEverythingElse) {
  const std::string accent = color(ACCENT).name().toStdString();
  auto html = [](std::string_view text, const std::vector<TextRange>& ranges) {
    return highlighted_html(text, ranges).toStdString();
  };
  EXPECT_EQ(html("<b>we agreed</b> & on \"April\"", {{3, 5}, {23, 28}}),
            "&lt;b&gt;<b style=\"color:" + accent + "\">we</b> agreed&lt;/b&gt; &amp; on &quot;<b style=\"color:" +
                accent + "\">April</b>&quot;");
  EXPECT_EQ(html("Καλημέρα σας", {{0, 16}}), "<b style=\"color:" + accent + "\">Καλημέρα</b> σας");
  // Ranges that cannot belong to this text are left out rather than cutting it wrongly.
  EXPECT_EQ(html("short", {{2, 40}}), "short");
  EXPECT_EQ(html("", {}), "");
}

// --- the field -------------------------------------------------------------------------------------------------

TEST(SearchFieldTest, WaitsForAPauseThenSearchesAndEscapeClears) {
  std::vector<std::string> queries;
  SearchField field(nullptr, [&](const std::string& q) { queries.push_back(q); });
  EXPECT_EQ(field.placeholderText(), "Search meetings");
  field.show();
  QTest::keyClicks(&field, "bud");
  EXPECT_TRUE(queries.empty());  // still typing
  ASSERT_TRUE(settle([&] { return !queries.empty(); }));
  EXPECT_THAT(queries, ElementsAre("bud"));
  QTest::keyClicks(&field, "get");
  QTest::keyClick(&field, Qt::Key_Return);  // no need to wait
  EXPECT_THAT(queries, ElementsAre("bud", "budget"));
  QTest::keyClick(&field, Qt::Key_Escape);
  EXPECT_TRUE(field.text().isEmpty());
  EXPECT_THAT(queries, ElementsAre("bud", "budget", ""));
  QTest::keyClicks(&field, "   ");  // blanks are no query, and the full list is already back
  EXPECT_THAT(queries, ElementsAre("bud", "budget", ""));
  QTest::keyClicks(&field, "x");
  QTest::keyClick(&field, Qt::Key_Backspace);
  QTest::keyClick(&field, Qt::Key_Backspace);  // the field ends empty before the pause: nothing was searched
  EXPECT_THAT(queries, ElementsAre("bud", "budget", ""));
  QTest::qWait(SEARCH_DEBOUNCE_MS * 2);  // the pause passes with nothing to search
  EXPECT_THAT(queries, ElementsAre("bud", "budget", ""));
}

// --- rows ------------------------------------------------------------------------------------------------------

TEST(SearchHitRowTest, ShowsTitleClockAndLineWithMarkupEscaped) {
  MeetingMatch match;
  match.meeting.id = 42;
  match.meeting.title = "<i>Launch</i> review";
  match.title_ranges = {{3, 9}};
  match.line = MatchedLine{7, 125.0, "the launch is <script>", {{4, 10}}};
  int pressed = 0;
  SearchHitRow row(nullptr, match, "Tue 3 Mar, 9:05 AM", [&] { ++pressed; });
  EXPECT_EQ(row.meeting_id(), 42);
  EXPECT_THAT(row.title_label()->text().toStdString(), HasSubstr("&lt;i&gt;"));
  EXPECT_THAT(row.title_label()->text().toStdString(), HasSubstr(">Launch</b>"));
  ASSERT_NE(row.line_label(), nullptr);
  EXPECT_THAT(row.line_label()->text().toStdString(), HasSubstr("2:05"));
  EXPECT_THAT(row.line_label()->text().toStdString(), HasSubstr("&lt;script&gt;"));
  EXPECT_THAT(row.line_label()->text().toStdString(), Not(HasSubstr("<script>")));
  row.show();
  QTest::mouseClick(row.line_label(), Qt::LeftButton);  // labels pass the press to the row
  EXPECT_EQ(pressed, 1);

  match.line.reset();
  SearchHitRow title_only(nullptr, match, "", [] {});
  EXPECT_EQ(title_only.line_label(), nullptr);
}

// --- the link to the search thread -----------------------------------------------------------------------------

class MeetingSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Store store(db);
    const std::int64_t id = store.create_meeting("Planning", 100, "p.wav");
    store.replace_segments(id, {Segment{0, 5, "the budget is set"}, Segment{5, 9, "Καλημέρα"}});
  }
  TempDir dir{"qvlf-ui-search"};
  std::filesystem::path db = dir / "meetings.sqlite3";
  std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
  std::vector<SearchOutcome> shown;
};

TEST_F(MeetingSearchTest, OnlyTheStandingQueryIsShown) {
  MeetingSearch search(db, queue, [&](const SearchOutcome& o) { shown.push_back(o); });
  EXPECT_FALSE(search.active());
  search.set_query("budget");
  ASSERT_TRUE(settle([&] { return !queue->empty(); }));  // its answer waits in the queue...
  search.set_query("  Καλημέρα ");                        // ...when the field already says something else
  EXPECT_TRUE(search.active());
  EXPECT_EQ(search.query(), "Καλημέρα");
  ASSERT_TRUE(settle([&] { return !shown.empty(); }, [&] { drain(*queue); }));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].query, "Καλημέρα");
  ASSERT_EQ(shown[0].matches.size(), 1u);
  EXPECT_EQ(shown[0].matches[0].line->text, "Καλημέρα");

  // Cleared while an answer waits: the answer is dropped.
  search.set_query("budget");
  ASSERT_TRUE(settle([&] { return !queue->empty(); }));
  search.set_query("");
  EXPECT_FALSE(search.active());
  drain(*queue);
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(MeetingSearchTest, AnswersQueuedAfterTheSearchIsGoneAreDropped) {
  {
    MeetingSearch search(db, queue, [&](const SearchOutcome& o) { shown.push_back(o); });
    search.set_query("budget");
    ASSERT_TRUE(settle([&] { return !queue->empty(); }));
  }
  drain(*queue);
  EXPECT_TRUE(shown.empty());
}

}  // namespace
}  // namespace qvlf
