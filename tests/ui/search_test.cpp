#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>

#include "core/library/store.h"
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

// Byte ranges from the store become marks on the drawn text; the text itself is never read as markup.
TEST(SearchHighlightTest, MarksRangesAndKeepsTheTextAsTyped) {
  const struct {
    std::string text;
    std::vector<TextRange> ranges;
    std::string want_text;
    std::vector<std::pair<int, int>> want_marks;
  } cases[] = {
      {"<b>we agreed</b> & on \"April\"", {{3, 5}, {23, 28}}, "<b>we agreed</b> & on \"April\"", {{3, 2}, {23, 5}}},
      // Offsets count UTF-16 units, not bytes: each Greek letter is two bytes and one unit.
      {"Καλημέρα σας", {{0, 16}}, "Καλημέρα σας", {{0, 8}}},
      {"σας Καλημέρα", {{7, 23}}, "σας Καλημέρα", {{4, 8}}},
      // Beyond the basic plane a character is two units.
      {"\U0001F600 launch", {{5, 11}}, "\U0001F600 launch", {{3, 6}}},
      // Ranges that cannot belong to this text are left out rather than cutting it wrongly.
      {"short", {{2, 40}}, "short", {}},
      {"short", {{3, 3}, {1, 2}, {0, 4}}, "short", {{1, 1}}},
      {"", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const MarkedText marked = marked_text(c.text, c.ranges);
    EXPECT_EQ(marked.text.toStdString(), c.want_text);
    EXPECT_EQ(marked.marks, c.want_marks);
  }
  EXPECT_EQ(marked_text("we agreed on April", {{3, 9}, {13, 18}}).marked(), QStringList({"agreed", "April"}));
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

// One widget draws every hit; a press maps to the row under it, and the gaps between rows are no row.
TEST(SearchHitListTest, APressOpensTheRowUnderItAndRowsFollowTheWidth) {
  std::vector<HitRow> hits(3);
  hits[0] = {1, 7, marked_text("<i>Launch</i> review", {{3, 9}}), "Tue 3 Mar, 9:05 AM", "2:05",
             marked_text("the launch is <script>", {{4, 10}})};
  hits[1] = {2, std::nullopt, marked_text("Weekly sync", {{0, 6}}), "Mon 2 Mar, 9:00 AM", "", {}};
  hits[2] = {3, 2, marked_text("Retro", {}), "Sun 1 Mar, 9:00 AM", "0:09",
             marked_text(std::string(400, 'x') + " launch", {{401, 407}})};  // one long word
  std::vector<std::size_t> pressed;
  SearchHitList list(nullptr, [&](std::size_t index) { pressed.push_back(index); });
  list.set_hits(hits);
  ASSERT_TRUE(settle([&] { return list.rows_shown() == hits.size(); }));
  list.resize(280, list.heightForWidth(280));
  list.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));

  // Rows stack top to bottom with a gap between them; a title alone makes a shorter row.
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GT(list.hit_rect(i).top(), list.hit_rect(i - 1).bottom());
  EXPECT_LT(list.hit_rect(1).height(), list.hit_rect(0).height());
  EXPECT_EQ(list.hit_rect(2).bottom() + 1 + SearchHitList::ROW_GAP, list.height());
  // The long word wraps inside the row instead of running past it: narrower means taller.
  EXPECT_GT(list.heightForWidth(140), list.heightForWidth(280));
  EXPECT_GT(list.hit_rect(2).height(), list.hit_rect(0).height());

  for (std::size_t i = 0; i < hits.size(); ++i) QTest::mouseClick(&list, Qt::LeftButton, {}, list.hit_rect(i).center());
  QTest::mouseClick(&list, Qt::LeftButton, {}, QPoint(20, list.hit_rect(1).bottom() + 2));  // a gap
  QTest::mouseClick(&list, Qt::RightButton, {}, list.hit_rect(0).center());
  EXPECT_EQ(pressed, (std::vector<std::size_t>{0, 1, 2}));

  // Screen readers see each row as an item named by its title, the rest as its description, and can press it.
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(&list);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->role(), QAccessible::List);
  EXPECT_EQ(reader->text(QAccessible::Name).toStdString(), "Search results");
  ASSERT_EQ(reader->childCount(), 3);
  QAccessibleInterface* first = reader->child(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->role(), QAccessible::ListItem);
  EXPECT_EQ(first->text(QAccessible::Name).toStdString(), "<i>Launch</i> review");
  EXPECT_EQ(first->text(QAccessible::Description).toStdString(), "Tue 3 Mar, 9:05 AM, 2:05 the launch is <script>");
  EXPECT_EQ(reader->child(1)->text(QAccessible::Description).toStdString(), "Mon 2 Mar, 9:00 AM");
  EXPECT_EQ(reader->indexOfChild(reader->child(2)), 2);
  EXPECT_EQ(first->parent(), reader);
  EXPECT_EQ(first->rect().topLeft(), list.mapToGlobal(list.hit_rect(0).topLeft()));
  EXPECT_EQ(reader->childAt(first->rect().center().x(), first->rect().center().y()), first);
  ASSERT_NE(reader->child(1)->actionInterface(), nullptr);
  reader->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(pressed, (std::vector<std::size_t>{0, 1, 2, 1}));

  list.set_hits({});
  EXPECT_EQ(reader->childCount(), 0);
  EXPECT_FALSE(first->isValid());  // the row it described is gone
  EXPECT_EQ(list.heightForWidth(280), 0);
  EXPECT_FALSE(list.hit_at(QPoint(20, 10)));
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
