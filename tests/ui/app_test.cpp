/*
 * Drives the main window through a test driver and checks what a user would see: the meeting list,
 * the detail pane, the dialogs, the status line, and the course of a recording or a job. A window
 * test puts meetings, settings and files in place first and opens the window afterwards, because
 * recovery and the first selection happen as it opens. Input arrives as Qt events or driver calls,
 * and results are read from widgets, the engine and the requests noted by the fake dialogs. Jobs
 * run on a worker thread and hand their results to the window's queue, so tests wait before they
 * read an outcome.
 */
#include "ui/app.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QFocusEvent>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <sqlite3.h>

#include "core/library/search_index.h"
#include "core/notes/export.h"
#include "core/notes/notes.h"
#include "ui/meeting_model.h"
#include "ui/row_painting.h"
#include "ui/theme.h"
#include "ui/transcript_view.h"
#include "ui/window_rig.h"

namespace qvlf {
namespace {

namespace fs = std::filesystem;
using namespace qvlf::testing;

// Registered during static initialisation, before the tests start, so Qt is set up for the whole
// run. Googletest takes ownership of the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

std::vector<std::string> pane_texts(const WindowDriver& w) { return texts(w.pane_body()); }

std::vector<std::string> pane_buttons(const WindowDriver& w) {
  std::vector<std::string> out;
  // isVisibleTo asks whether the button would show if the window did. It therefore works for a
  // window that was not put on screen and still leaves out hidden buttons.
  for (const QPushButton* b : w.pane_body()->findChildren<QPushButton*>())
    if (b->isVisibleTo(&w.window())) out.push_back(b->text().toStdString());
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Subtitle

TEST(Subtitle, ReadsStartDurationStateAndInput) {
  // Each row is one combination of state, notes and input. The wanted text shows which parts
  // appear and which of them wins when two could.
  struct Case {
    const char* name;
    double started_at;
    MeetingState state;
    bool notes;
    std::string device;
    bool both_sides;
    bool long_form;
    std::string want;
  };
  // 2025-03-03 09:05:00 UTC is a Monday; 2025-06-10 22:05:00 UTC is a Tuesday.
  const double monday = 1740992700.0, tuesday_night = 1749593100.0;
  const Case cases[] = {
      {"notes: no state word", monday, MeetingState::transcribed, true, "", false, false, "Mon 3 Mar, 9:05 AM \u00B7 12:34"},
      {"long form names the input", monday, MeetingState::transcribed, true, "Desk Mic", false, true,
       "Mon 3 Mar, 9:05 AM \u00B7 12:34 \u00B7 Desk Mic"},
      {"long form, both sides", monday, MeetingState::transcribed, true, "BlackHole", true, true,
       "Mon 3 Mar, 9:05 AM \u00B7 12:34 \u00B7 both sides"},
      {"short form never names the input", monday, MeetingState::transcribed, true, "Desk Mic", false, false,
       "Mon 3 Mar, 9:05 AM \u00B7 12:34"},
      {"two-digit day and hour keep their tens", tuesday_night, MeetingState::transcribed, true, "", false, true,
       "Tue 10 Jun, 10:05 PM \u00B7 12:34"},
      {"recording", monday, MeetingState::recording, false, "", false, false, "Mon 3 Mar, 9:05 AM \u00B7 12:34 \u00B7 recording now"},
      {"transcribing wins over notes", monday, MeetingState::transcribing, true, "", false, false,
       "Mon 3 Mar, 9:05 AM \u00B7 12:34 \u00B7 transcribing"},
      {"failed", monday, MeetingState::failed, false, "", false, false, "Mon 3 Mar, 9:05 AM \u00B7 12:34 \u00B7 failed"},
      {"no notes", monday, MeetingState::transcribed, false, "", false, false,
       "Mon 3 Mar, 9:05 AM \u00B7 12:34 \u00B7 not transcribed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.started_at = c.started_at;
    // 754 seconds are 12 minutes and 34 seconds, the 12:34 in the table.
    m.duration = 754;
    m.state = c.state;
    // A summary is what makes a meeting count as having notes. With one, a transcribed meeting
    // shows no state word; without one, it reads "not transcribed".
    if (c.notes) m.summary = "x";
    m.device_name = c.device;
    m.both_sides = c.both_sides;
    EXPECT_EQ(_subtitle(m, c.long_form), c.want);
  }
  // The duration is left at its default, which must read 0:00 and not be dropped. The second
  // argument is left out too, which gives the short form.
  Meeting silent;
  silent.started_at = monday + 60;  // 9:06, minutes keep their zero
  silent.summary = "x";
  EXPECT_EQ(_subtitle(silent), "Mon 3 Mar, 9:06 AM \u00B7 0:00");
}

// ---------------------------------------------------------------------------------------------------------------
// The UI queue

TEST(UiQueue, RunsInOrderAndAThrowingCallableStopsNothing) {
  WindowRig rig;
  auto w = rig.window();
  std::vector<int> order;
  w->post([&] { order.push_back(1); });
  w->post([&] {
    order.push_back(2);
    // The number is pushed before the throw, so the order shows that the callable ran. The queue
    // has to catch the exception, log it and go on with the third.
    throw std::runtime_error("the second callable broke");
  });
  w->post([&] {
    order.push_back(3);
    w->post([&] { order.push_back(5); });  // posted while the drain runs: same drain
  });
  // The thread is joined before the pump, so 4 is surely queued when the drain begins. The nested
  // post happens during the drain and lands behind it, hence 5 comes last.
  std::thread([&] { w->post([&] { order.push_back(4); }); }).join();
  w->pump();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_NE(log_text().find("[UI] the second callable broke"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------------
// Library views

TEST(MainWindow, EmptyLibraryShowsTheEmptyAndReadyStates) {
  WindowRig rig;
  auto w = rig.window();
  EXPECT_EQ(w->window().windowTitle().toStdString(), rig.home.brand.app_name);
  EXPECT_EQ(w->window().size(), QSize(980, 720));
  EXPECT_EQ(w->window().minimumSize(), QSize(840, 600));
  // The list shows the empty-state text and the pane the ready-state text; they are two different
  // strings and both come from the brand.
  EXPECT_TRUE(contains(texts(w->list_body()), rig.home.brand.empty_state));
  EXPECT_EQ(pane_texts(*w), std::vector<std::string>{rig.home.brand.ready_state});
  EXPECT_EQ(w->title_entry()->text(), "");
  EXPECT_EQ(w->meta_label()->text(), "");
  EXPECT_FALSE(w->export_btn()->isEnabled());
  EXPECT_FALSE(w->delete_btn()->isEnabled());
  // No selection is what keeps Export and Delete disabled here.
  EXPECT_FALSE(w->selected());
  EXPECT_EQ(w->record_btn()->text().toStdString(), "\u25CF Record");
  EXPECT_TRUE(w->timer_label()->isHidden());
  EXPECT_TRUE(w->meter()->isHidden());
  EXPECT_TRUE(w->progress()->isHidden());
}

// The fill `id`'s row is drawn on in the window, read from the pixels: the selected fill or the sidebar's.
std::string row_fill(const WindowDriver& w, std::int64_t id) {
  QListView* view = w.list_view();
  // The selection is painted in a rounded box inside the row, so the sample point is taken from
  // that box and not from the row's outer rectangle.
  const QRect box = RowLook::box_of(view->visualRect(w.row_index(id)));
  const QImage image = w.window().grab().toImage();
  // One corner radius to the right and two pixels down is past the rounded corner, inside the fill
  // and close to the top edge, away from the text.
  const QPoint inside = view->viewport()->mapTo(&w.window(), box.topLeft() + QPoint(RowLook::RADIUS, 2));
  // The grabbed image is in device pixels, while the point is in logical ones. At a ratio of 2,
  // the point (20, 10) is pixel (40, 20).
  const QColor got = image.pixelColor(inside * image.devicePixelRatio());
  // An unexpected colour is returned by its own value, so a failed comparison shows what was
  // painted instead.
  if (got.name() == color(SURFACE_HI).name()) return "SURFACE_HI";
  return got.name() == color(SURFACE).name() ? "transparent" : got.name().toStdString();
}

TEST(MainWindow, ListsNewestFirstSelectsItAndAClickSelectsAnother) {
  WindowRig rig;
  // A day older, and added first, so the list order cannot be explained by the order of insertion.
  const auto older = rig.meeting("Older", TUESDAY_1405 - 86400);
  const auto newer = rig.meeting("Newer", TUESDAY_1405);
  rig.notes(newer, "We shipped.", {}, {});
  auto w = rig.window();
  EXPECT_EQ(w->row_order(), (std::vector<std::int64_t>{newer, older}));
  EXPECT_EQ(w->selected(), newer);
  EXPECT_EQ(row_fill(*w, newer), "SURFACE_HI");
  EXPECT_EQ(row_fill(*w, older), "transparent");
  // The view's own highlight is checked beside the window's selection, because the two are kept
  // separately and could drift apart.
  EXPECT_EQ(w->highlighted_rows(), std::vector<std::int64_t>{newer});
  EXPECT_EQ(w->title_entry()->text(), "Newer");
  EXPECT_EQ(w->meta_label()->text().toStdString(), _subtitle(*w->engine().meeting(newer), true));
  EXPECT_TRUE(w->export_btn()->isEnabled());

  click_row(*w, older);
  EXPECT_EQ(w->selected(), older);
  EXPECT_EQ(row_fill(*w, older), "SURFACE_HI");
  EXPECT_EQ(row_fill(*w, newer), "transparent");
  EXPECT_EQ(w->title_entry()->text(), "Older");

  // A refresh keeps the selection and its highlight and leaves the detail area as it was.
  QWidget* pane_before = w->pane_body();
  w->refresh_list();
  EXPECT_EQ(w->selected(), older);
  EXPECT_EQ(row_fill(*w, older), "SURFACE_HI");
  EXPECT_EQ(w->pane_body(), pane_before);

  // The keyboard picks a row as a press does.
  w->list_view()->setFocus();
  // The older meeting is selected in the second row, so one step up reaches the newer one.
  QTest::keyClick(w->list_view(), Qt::Key_Up);
  EXPECT_EQ(w->selected(), newer);
  EXPECT_EQ(w->title_entry()->text(), "Newer");
  // Ctrl+click on the selected row cannot leave the list without its highlight.
  QTest::mouseClick(w->list_view()->viewport(), Qt::LeftButton, Qt::ControlModifier, w->row_center(newer));
  EXPECT_EQ(w->selected(), newer);
  EXPECT_EQ(w->highlighted_rows(), std::vector<std::int64_t>{newer});
}

// Screen readers get the meetings as a list whose items are named by their titles and described by their
// summary lines, the selected one marked, and can select another.
TEST(MainWindow, ScreenReadersReadTheListAndSelectFromIt) {
  WindowRig rig;
  const auto older = rig.meeting("Older", TUESDAY_1405 - 86400);
  const auto newer = rig.meeting("Newer", TUESDAY_1405);
  auto w = rig.window();
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(w->list_view());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->role(), QAccessible::List);
  EXPECT_EQ(list->text(QAccessible::Name).toStdString(), "Meetings");
  // The children below are fetched by index, so the test stops if there are not exactly two.
  ASSERT_EQ(list->childCount(), 2);
  QAccessibleInterface* first = list->child(0);
  QAccessibleInterface* second = list->child(1);
  EXPECT_EQ(first->role(), QAccessible::ListItem);
  EXPECT_EQ(first->text(QAccessible::Name).toStdString(), "Newer");
  // The description is the short subtitle, the one painted in the row, and not the long form used
  // above the pane.
  EXPECT_EQ(first->text(QAccessible::Description).toStdString(), _subtitle(*w->engine().meeting(newer)));
  EXPECT_EQ(second->text(QAccessible::Name).toStdString(), "Older");
  EXPECT_TRUE(first->state().selected);
  EXPECT_FALSE(second->state().selected);

  // Items without actions return null here, and the next line would then dereference it.
  ASSERT_NE(second->actionInterface(), nullptr);
  second->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(w->selected(), older);
  EXPECT_EQ(w->title_entry()->text(), "Older");
  // The children are fetched again after the change, so the states are those of the list as it
  // stands now.
  EXPECT_TRUE(list->child(1)->state().selected);
  EXPECT_FALSE(list->child(0)->state().selected);
}

// The rows on screen, top to bottom, as (title, subtitle).
std::vector<std::pair<std::string, std::string>> list_rows(const WindowDriver& w) {
  // Rows are keyed by their vertical position in the view and sorted by it. The result is the
  // order on screen, which can be compared with the model's order instead of assumed from it.
  std::vector<std::pair<int, std::pair<std::string, std::string>>> placed;
  for (const std::int64_t id : w.row_order()) {
    const QModelIndex index = w.row_index(id);
    placed.push_back({w.list_view()->visualRect(index).top(),
                      {index.data().toString().toStdString(), w.row_subtitle(id)}});
  }
  std::sort(placed.begin(), placed.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [top, row] : placed) out.push_back(row);
  return out;
}

// What a refresh did to the list's rows: each row watched keeps its meeting unless the meeting went, and the
// rows changed, inserted and removed are counted.
struct RowWatch {
  // Takes a persistent index for every row listed at this moment. Qt moves such an index along
  // when rows are inserted or removed around it, and makes it invalid when its own row goes. Rows
  // added later are counted but not watched.
  explicit RowWatch(const WindowDriver& w) : model(w.list_model()) {
    for (int row = 0; row < model->rowCount(); ++row) rows.emplace(model->id_at(row), model->index(row));
    // The signal gives an inclusive range, so rows 2 to 4 count as 3. The context object ties the
    // connection to this watcher's lifetime.
    QObject::connect(model, &QAbstractItemModel::dataChanged, &context,
                     [this](const QModelIndex& from, const QModelIndex& to) { changed += to.row() - from.row() + 1; });
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &context,
                     [this](const QModelIndex&, int from, int to) { inserted += to - from + 1; });
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, &context,
                     [this](const QModelIndex&, int from, int to) { removed += to - from + 1; });
    // A reset would throw away the selection and the scroll position, so it is counted separately
    // from single changes.
    QObject::connect(model, &QAbstractItemModel::modelReset, &context, [this] { ++resets; });
  }
  bool kept(std::int64_t id) const {
    // The id must have been listed when the watcher was made, since at() throws for an unknown
    // one. A valid index alone is not enough: the row must still carry the same meeting.
    const QPersistentModelIndex& index = rows.at(id);
    return index.isValid() && model->id_at(index.row()) == id;
  }
  void clear_counts() { changed = inserted = removed = resets = 0; }

  // Borrowed from the window, so a watcher must not outlive it.
  MeetingListModel* model;
  std::map<std::int64_t, QPersistentModelIndex> rows;
  int changed = 0, inserted = 0, removed = 0, resets = 0;
  // Declared last and therefore destroyed first, which cuts the connections before the counters
  // and the map they write to are gone.
  QObject context;
};

TEST(MainWindow, ARefreshKeepsEachRowAndChangesOnlyWhatChanged) {
  WindowRig rig;
  const auto oldest = rig.meeting("Oldest", TUESDAY_1405 - 7200);
  const auto middle = rig.meeting("Middle", TUESDAY_1405 - 3600);
  const auto newest = rig.meeting("Newest", TUESDAY_1405);
  auto w = rig.window();
  // The middle row is selected so that changes above and below it can both be told from changes to
  // the selection.
  click_row(*w, middle);
  RowWatch watch(*w);
  const auto subtitle = [&](std::int64_t id) { return _subtitle(*w->engine().meeting(id)); };
  const auto highlighted = [&] { return w->highlighted_rows(); };

  // Rename: the same row shows the new title; the others are untouched.
  w->title_entry()->setText("Middle, renamed");
  w->rename();
  QApplication::processEvents();
  for (const std::int64_t id : {oldest, middle, newest}) EXPECT_TRUE(watch.kept(id));
  // One row was changed and the other two were not repainted. The next line rules out that the
  // change was made by taking the row out and putting it back.
  EXPECT_EQ(watch.changed, 1);
  EXPECT_EQ(watch.inserted + watch.removed + watch.resets, 0);
  EXPECT_EQ(list_rows(*w), (std::vector<std::pair<std::string, std::string>>{
                               {"Newest", subtitle(newest)},
                               {"Middle, renamed", subtitle(middle)},
                               {"Oldest", subtitle(oldest)}}));

  // A state change shows in the subtitle of the same row.
  watch.clear_counts();
  // Written straight to the store, which does not tell the window. The row changes at the refresh.
  w->engine().store.set_state(oldest, MeetingState::failed);
  w->refresh_list();
  EXPECT_TRUE(watch.kept(oldest));
  EXPECT_EQ(watch.changed, 1);
  // Makes sure that the wanted subtitle itself says "failed"; otherwise the next comparison could
  // match two stale texts.
  EXPECT_NE(subtitle(oldest).find("failed"), std::string::npos);
  EXPECT_EQ(list_rows(*w).back().second, subtitle(oldest));

  // A new meeting takes its place by start time, above and below the kept rows; the selection stays.
  watch.clear_counts();
  // Half an hour before the newest and half an hour after the middle one, so it belongs in the
  // second place.
  const auto between = rig.meeting("Between", TUESDAY_1405 - 1800);
  w->refresh_list();
  QApplication::processEvents();
  EXPECT_EQ(w->row_order(), (std::vector<std::int64_t>{newest, between, middle, oldest}));
  for (const std::int64_t id : {oldest, middle, newest}) EXPECT_TRUE(watch.kept(id));
  EXPECT_EQ(watch.inserted, 1);
  EXPECT_EQ(watch.changed + watch.removed + watch.resets, 0);
  EXPECT_EQ(list_rows(*w)[1], std::make_pair(std::string("Between"), subtitle(between)));
  // Each row contributes its title and then its subtitle, so index 2 is the title of the second
  // row.
  EXPECT_EQ(texts(w->list_body())[2], "Between");  // the list reads top to bottom too
  EXPECT_EQ(w->selected(), middle);
  EXPECT_EQ(highlighted(), std::vector<std::int64_t>{middle});
  EXPECT_EQ(w->title_entry()->text(), "Middle, renamed");

  // Deleted by other means: its row goes at the next refresh, the others stay.
  watch.clear_counts();
  w->engine().delete_meeting(oldest);
  w->refresh_list();
  // The index is looked at directly, because an invalid one is the sign that the row was really
  // removed and not filled with another meeting.
  EXPECT_FALSE(watch.rows.at(oldest).isValid());
  EXPECT_EQ(watch.removed, 1);
  EXPECT_EQ(w->row_order(), (std::vector<std::int64_t>{newest, between, middle}));
  // The middle meeting is still the selected one here, which is why the Delete button below
  // removes it.
  EXPECT_EQ(list_rows(*w).size(), 3u);

  // Deleting the selected one: its row goes and the newest is selected and highlighted.
  QTest::mouseClick(w->delete_btn(), Qt::LeftButton);
  EXPECT_EQ(w->row_order(), (std::vector<std::int64_t>{newest, between}));
  EXPECT_EQ(w->selected(), newest);
  EXPECT_EQ(highlighted(), std::vector<std::int64_t>{newest});
  EXPECT_TRUE(watch.kept(newest));

  // Empty, then a meeting again: the empty-state text comes and goes.
  w->engine().delete_meeting(newest);
  w->engine().delete_meeting(between);
  w->refresh_list();
  EXPECT_EQ(texts(w->list_body()), std::vector<std::string>{rig.home.brand.empty_state});
  const auto again = rig.meeting("Again", TUESDAY_1405);
  w->refresh_list();
  EXPECT_EQ(texts(w->list_body()), (std::vector<std::string>{"Again", subtitle(again)}));
  // With nothing selected before, the refresh selects the meeting that appeared.
  EXPECT_EQ(w->selected(), again);
}

// A library of years: the list opens with its first page and reads a page more each time it is scrolled to its
// end, until the oldest meeting is listed; a page deep down selects and refreshes as the first one does.
TEST(MainWindow, ScrollingReadsTheLibraryPageByPageDownToTheOldestMeeting) {
  WindowRig rig;
  constexpr int MEETINGS = 2550, PAGE = MeetingListModel::PAGE_SIZE;
  // The ids come back newest first, the same order as the list, so front() is the newest meeting
  // and back() the oldest.
  const std::vector<std::int64_t> ids = rig.many_meetings(MEETINGS, TUESDAY_1405);
  auto w = rig.window();
  MeetingListModel* model = w->list_model();
  QListView* view = w->list_view();
  QApplication::processEvents();
  EXPECT_EQ(model->rowCount(), PAGE);
  // Reads are counted as well as rows, because a page read in vain would not show in the row
  // count.
  EXPECT_EQ(model->pages_read(), 1u);
  EXPECT_EQ(w->selected(), ids.front());

  // Scrolling within what is listed reads nothing.
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
  QApplication::processEvents();
  EXPECT_EQ(model->pages_read(), 1u);

  std::size_t pages = 1;
  QScrollBar* bar = view->verticalScrollBar();
  while (model->canFetchMore({})) {
    // Ends the test if the model keeps offering more without reaching the end.
    ASSERT_LT(pages, 100u);
    // The old end is kept so that the wait below can tell when the new rows have been laid out.
    // Scrolling before that would stop at the old end and ask for nothing.
    const int end = bar->maximum();
    view->scrollToBottom();  // the view asks for the next page when its end comes into view
    ++pages;
    ASSERT_EQ(model->pages_read(), pages);
    // Full pages add PAGE rows each, and the last one is cut off at the total.
    ASSERT_EQ(model->rowCount(), std::min<int>(MEETINGS, static_cast<int>(pages) * PAGE));
    // Laid out, the list reaches further down; the last page adds no room when it holds nothing.
    ASSERT_TRUE(wait_until(w.get(), [&] { return bar->maximum() > end || !model->canFetchMore({}); }));
  }
  // A page shorter than PAGE is what tells the model that it has reached the end. After MEETINGS /
  // PAGE full pages it therefore needs one more read, which would be an empty one if the division
  // came out even.
  EXPECT_EQ(pages, static_cast<std::size_t>(MEETINGS / PAGE + 1));  // the last page, a short one, ends it
  EXPECT_EQ(w->row_order(), ids);
  view->scrollToBottom();
  QApplication::processEvents();
  // A point four pixels above the bottom edge of the viewport falls on the last row when the list
  // is scrolled to its end.
  const QModelIndex bottom = view->indexAt(QPoint(4, view->viewport()->height() - 4));
  ASSERT_TRUE(bottom.isValid());
  // Titles are numbered from the newest, starting at 0, so the oldest of 2550 is "Meeting 2549".
  EXPECT_EQ(bottom.data().toString().toStdString(), "Meeting " + std::to_string(MEETINGS - 1));
  EXPECT_EQ(model->pages_read(), pages);  // nothing is read past the oldest

  // The oldest selects as any row does.
  click_row(*w, ids.back());
  EXPECT_EQ(w->selected(), ids.back());
  EXPECT_EQ(w->title_entry()->text().toStdString(), "Meeting " + std::to_string(MEETINGS - 1));

  // Halfway down, a new meeting at the top and a rename keep the rows in view where they were, the selection too.
  view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
  QApplication::processEvents();
  // The row at the top edge serves as the anchor. Its id and its exact offset are kept, since the
  // row number will change by one.
  const QModelIndex top = view->indexAt(QPoint(4, 4));
  const std::int64_t top_id = model->id_at(top.row());
  const int top_y = view->visualRect(top).top();
  const auto fresh = rig.meeting("Just now", TUESDAY_1405 + 600);
  w->refresh_list();
  QApplication::processEvents();
  // The refresh keeps the pages already read: 2550 rows and the new one, not a return to the first
  // page.
  EXPECT_EQ(model->rowCount(), MEETINGS + 1);
  EXPECT_EQ(model->id_at(0), fresh);
  EXPECT_EQ(model->id_at(view->indexAt(QPoint(4, 4)).row()), top_id);
  // The id alone would still match if the view had slipped by part of a row, so the pixel position
  // is compared too.
  EXPECT_EQ(view->visualRect(w->row_index(top_id)).top(), top_y);
  EXPECT_EQ(w->selected(), ids.back());
  EXPECT_EQ(w->highlighted_rows(), std::vector<std::int64_t>{ids.back()});
  // The renamed meeting is far below the rows in view. Updating it must not scroll to it.
  w->title_entry()->setText("The oldest, renamed");
  w->rename();
  QApplication::processEvents();
  EXPECT_EQ(w->row_index(ids.back()).data().toString().toStdString(), "The oldest, renamed");
  EXPECT_EQ(model->id_at(view->indexAt(QPoint(4, 4)).row()), top_id);
}

// A page that cannot be read while scrolling says why on the status line; the rows listed stay, and nothing more is
// tried until the next refresh.
TEST(MainWindow, APageThatCannotBeReadLeavesTheListAsItWas) {
  WindowRig rig;
  constexpr int PAGE = MeetingListModel::PAGE_SIZE;
  // Three pages' worth, so more is still to be read when the library is closed.
  rig.many_meetings(PAGE * 3, TUESDAY_1405);
  auto w = rig.window();
  QApplication::processEvents();
  ASSERT_EQ(w->list_model()->rowCount(), PAGE);
  // Closing the store makes the next read fail, while the rows already in the model stay
  // available.
  w->engine().store.close();
  w->list_view()->scrollToBottom();
  QApplication::processEvents();
  EXPECT_EQ(status_of(*w), "Something went wrong: The meeting library is closed.");
  EXPECT_EQ(w->list_model()->rowCount(), PAGE);
  // The model stops offering more after a failure. Otherwise the view would ask again at every
  // scroll to the end and the message would return with it.
  EXPECT_FALSE(w->list_model()->canFetchMore({}));
  const std::size_t pages = w->list_model()->pages_read();
  w->list_view()->scrollToTop();
  w->list_view()->scrollToBottom();
  QApplication::processEvents();
  EXPECT_EQ(w->list_model()->pages_read(), pages);
  // A refresh that fails keeps the rows too (the window's own calls report it as any engine call's failure).
  EXPECT_THROW(w->refresh_list(), StoreError);
  EXPECT_EQ(w->list_model()->rowCount(), PAGE);
}

TEST(MainWindow, ALongTranscriptIsMadeAsItIsScrolledAndEveryLineIsReachedInOrder) {
  WindowRig rig;
  std::vector<Segment> transcript;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    // Lines start seven seconds apart. The wanted texts alternate between the clock and the
    // sentence, as the pane shows them.
    transcript.push_back({i * 7.0, i * 7.0 + 6, "Line " + std::to_string(i) + " of the long meeting.", i});
    want.push_back(format_clock(i * 7.0));
    want.push_back(transcript.back().text);
  }
  const auto id = rig.meeting("Long", TUESDAY_1405, MeetingState::transcribed, transcript);
  auto w = rig.window();
  ASSERT_EQ(w->selected(), id);
  QTest::mouseClick(w->view_seg()->segment("Transcript"), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(w->transcript_total(), 1500u);
  EXPECT_GT(w->transcript_lines(), 0u);
  // Part of the transcript is made at first. If all 1500 lines were there at once, the scrolling
  // below would test nothing.
  EXPECT_LT(w->transcript_lines(), 1500u);
  const std::vector<std::string> first = pane_texts(*w);
  // The first batch is compared with as many wanted texts as it has, so the test does not depend
  // on the batch size.
  EXPECT_EQ(first, std::vector<std::string>(want.begin(), want.begin() + static_cast<long>(first.size())));

  // Scrolling down reaches the rest, batch by batch, each appended in order below the last.
  QScrollBar* bar = w->pane_scroll()->verticalScrollBar();
  // Each jump to the end brings in more lines and moves the end further down. The step limit stops
  // the loop if no more lines come.
  for (int step = 0; step < 100 && w->transcript_lines() < 1500; ++step) {
    bar->setValue(bar->maximum());
    QApplication::processEvents();
  }
  EXPECT_EQ(w->transcript_lines(), 1500u);
  EXPECT_EQ(pane_texts(*w), want);
  const QList<TranscriptBlock*> blocks = w->pane_body()->findChildren<TranscriptBlock*>();
  // With a single block, the alignment and stacking checks below would pass without comparing
  // anything.
  ASSERT_GT(blocks.size(), 1);
  for (const TranscriptBlock* block : blocks) {
    // Positions are taken in the pane's coordinates, so blocks can be compared with each other.
    // The clocks get wider along the way, with the last line starting at 10493 seconds, nearly
    // three hours, and the text column must not shift with them.
    EXPECT_EQ(block->mapTo(w->pane_body(), block->text_rect(0).topLeft()).x(),
              blocks[0]->mapTo(w->pane_body(), blocks[0]->text_rect(0).topLeft()).x());  // text starts level
  }
  // QRect::bottom() is the last row of pixels inside the rectangle, so a block that follows
  // directly has a y one greater. Overlapping or reordered blocks fail.
  for (qsizetype i = 1; i < blocks.size(); ++i) EXPECT_GE(blocks[i]->y(), blocks[i - 1]->geometry().bottom());

  // Another render starts from the top again.
  QTest::mouseClick(w->view_seg()->segment("Notes"), Qt::LeftButton);
  QTest::mouseClick(w->view_seg()->segment("Transcript"), Qt::LeftButton);
  EXPECT_LT(w->transcript_lines(), 1500u);
  EXPECT_EQ(bar->value(), 0);
}

TEST(MainWindow, NotesViewForEachKindOfMeeting) {
  WindowRig rig;
  struct Case {
    const char* name;
    MeetingState state;
    bool notes;
    // The full list of texts in the pane, so an extra label fails the comparison as well as a
    // missing one.
    std::vector<std::string> want_texts;
    bool offers_transcribe;
  };
  const Case cases[] = {
      {"recording", MeetingState::recording, false, {"Recording now. The notes appear when you stop."}, false},
      {"transcribing, no notes", MeetingState::transcribing, false, {"This recording has not been transcribed yet."}, true},
      {"recorded, no notes", MeetingState::recorded, false, {"This recording has not been transcribed yet."}, true},
      {"transcribed, no notes", MeetingState::transcribed, false, {"This recording has not been transcribed yet."}, true},
      {"failed, no notes", MeetingState::failed, false, {"Transcribing this recording failed. Try again."}, true},
      {"summary only",
       MeetingState::transcribed,
       true,
       {"Summary", "A short sync.", "Nothing in this meeting read as a decision or an action item.",
        Notes{}.provenance()},
       false},
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) {
    // One second is added for each meeting already made, which gives them distinct start times and
    // a fixed order.
    ids.push_back(rig.meeting(c.name, TUESDAY_1405 + static_cast<double>(ids.size()), c.state));
    if (c.notes) rig.notes(ids.back(), "A short sync.", {}, {});
  }
  auto w = rig.window();
  // The window finishes rows a previous run left "recording" as it opens, so one recording now is marked after.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].state == MeetingState::recording) w->engine().store.set_state(ids[i], MeetingState::recording);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Selecting renders the pane at once, so the texts and buttons can be read without waiting.
    w->select(ids[i]);
    EXPECT_EQ(pane_texts(*w), cases[i].want_texts);
    // The count covers visible buttons only, so a meeting that has notes or is being recorded must
    // offer none.
    EXPECT_EQ(pane_buttons(*w).size(), cases[i].offers_transcribe ? 1u : 0u);
    if (cases[i].offers_transcribe) {
      EXPECT_EQ(pane_buttons(*w)[0], "Transcribe it");
    }
  }
}

TEST(MainWindow, DecisionsAndActionItemsShowTheirTimesAndDueDates) {
  WindowRig rig;
  const std::vector<Segment> transcript = {{5, 9, "We decided to move the launch.", 0},
                                           {20, 24, "I will send the budget by Friday.", 1},
                                           {75, 79, "I will book the room.", 2}};
  const auto id = rig.meeting("Launch", TUESDAY_1405, MeetingState::transcribed, transcript);
  // The notes quote the transcript word for word, and each card is expected to show the start of
  // its line: 20 seconds as 0:20 and 75 as 1:15.
  rig.notes(id, "Launch moved.", {"We decided to move the launch."},
            {"I will send the budget by Friday.", "I will book the room."});
  auto w = rig.window();
  // The due text is worked out with the same function from the engine's notes, so no date is fixed
  // here. The first action names a day and gets one; the second does not, and its footer is the
  // time alone.
  const std::vector<DueNote> due = mark_due_dates(w->engine().notes_for(id).actions);
  // An empty due text would leave "due " with nothing after it in the wanted list and hide a lost
  // date.
  ASSERT_FALSE(due[0].due.empty());
  const std::vector<std::string> want = {"Summary",
                                         "Launch moved.",
                                         "Decisions",
                                         "We decided to move the launch.",
                                         "at 0:05",
                                         "Action items",
                                         "I will send the budget by Friday.",
                                         "at 0:20 \u00B7 due " + due[0].due,
                                         "I will book the room.",
                                         "at 1:15",
                                         Notes{}.provenance()};
  EXPECT_EQ(pane_texts(*w), want);
}

TEST(MainWindow, SwitchingToTheTranscriptAndBack) {
  WindowRig rig;
  // Ten seconds older than the other meeting, so the one with a transcript is selected at the
  // start.
  const auto empty = rig.meeting("Silent", TUESDAY_1405 - 10, MeetingState::recorded);
  const auto id = rig.meeting("Talk", TUESDAY_1405, MeetingState::transcribed, {{0, 3, "Hello there.", 0}, {63, 65, "Bye.", 1}});
  rig.notes(id, "Greetings.", {}, {});
  auto w = rig.window();
  QTest::mouseClick(w->view_seg()->segment("Transcript"), Qt::LeftButton);
  // 63 seconds read as 1:03; each line gives its clock and then its text.
  EXPECT_EQ(pane_texts(*w), (std::vector<std::string>{"0:00", "Hello there.", "1:03", "Bye."}));
  EXPECT_EQ(w->selected(), id);
  w->select(empty);
  // The chosen view outlasts a change of meeting: the second one opens on its transcript, which is
  // empty, and not on its notes.
  EXPECT_EQ(pane_texts(*w), std::vector<std::string>{"No transcript yet."});
  w->select(id);
  QTest::mouseClick(w->view_seg()->segment("Notes"), Qt::LeftButton);
  EXPECT_EQ(pane_texts(*w).front(), "Summary");
  EXPECT_EQ(w->selected(), id);
}

TEST(MainWindow, RenameOnReturnAndOnFocusLossButNeverToBlankOrTheSameTitle) {
  WindowRig rig;
  const auto id = rig.meeting("Weekly", TUESDAY_1405);
  auto w = rig.window();
  // Reads the library anew at each call, so it tells what was saved and not what the field shows.
  const auto title = [&] { return w->engine().meeting(id)->title; };

  w->title_entry()->setText("  Weekly sync  ");
  QTest::keyClick(w->title_entry(), Qt::Key_Return);
  // The blanks at both ends are trimmed before the title is saved.
  EXPECT_EQ(title(), "Weekly sync");
  EXPECT_EQ(texts(w->list_body())[0], "Weekly sync");

  w->title_entry()->setText("Planning");
  // The event is made and sent by hand, so the test needs neither an active window nor a second
  // widget to move the focus to.
  QFocusEvent focus_out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(w->title_entry(), &focus_out);
  EXPECT_EQ(title(), "Planning");

  // Empty, blank after trimming, and unchanged: three texts for which the saved title must stay as
  // it is.
  for (const char* text : {"", "   ", "Planning"}) {
    SCOPED_TRACE(text);
    w->title_entry()->setText(text);
    QTest::keyClick(w->title_entry(), Qt::Key_Return);
    EXPECT_EQ(title(), "Planning");
    EXPECT_EQ(w->title_entry()->text().toStdString(), text);  // what the user typed stays until the next render
  }
}

TEST(MainWindow, DeleteAsksFirstAndNoChangesNothing) {
  WindowRig rig;
  const auto older = rig.meeting("Older", TUESDAY_1405 - 60);
  const auto newer = rig.meeting("Newer", TUESDAY_1405);
  auto w = rig.window();
  // The answer is set before the click because the dialog is answered while the click is still
  // being handled.
  rig.dialogs->answer_yes = false;
  QTest::mouseClick(w->delete_btn(), Qt::LeftButton);
  ASSERT_EQ(rig.dialogs->questions.size(), 1u);
  EXPECT_EQ(rig.dialogs->questions[0].title.toStdString(), rig.home.brand.app_name);
  EXPECT_EQ(rig.dialogs->questions[0].text.toStdString(),
            "Delete \u201CNewer\u201D?\n\nThe recording, the transcript and the notes are all removed from this "
            "computer. This cannot be undone.");
  // After a no, the meeting is still in the library, and the status line does not claim that
  // anything was done.
  EXPECT_TRUE(w->engine().meeting(newer));
  EXPECT_EQ(status_of(*w), "");

  rig.dialogs->answer_yes = true;
  QTest::mouseClick(w->delete_btn(), Qt::LeftButton);
  EXPECT_FALSE(w->engine().meeting(newer));
  EXPECT_FALSE(fs::exists(rig.home.locations.recordings_dir / "Newer.wav"));
  // With the deleted meeting gone, the selection falls to the one that is left.
  EXPECT_EQ(w->selected(), older);
  EXPECT_EQ(status_of(*w), "Deleted.");

  // Deletes the last meeting, which must bring back the same texts and disabled buttons as a
  // library that was empty from the start.
  QTest::mouseClick(w->delete_btn(), Qt::LeftButton);
  EXPECT_FALSE(w->selected());
  EXPECT_TRUE(contains(texts(w->list_body()), rig.home.brand.empty_state));
  EXPECT_EQ(pane_texts(*w), std::vector<std::string>{rig.home.brand.ready_state});
  EXPECT_FALSE(w->delete_btn()->isEnabled());
}

TEST(MainWindow, ExportThroughTheSaveDialog) {
  WindowRig rig;
  const auto id = rig.meeting("Board review", TUESDAY_1405, MeetingState::transcribed, {{0, 2, "We decided to hire.", 0}});
  rig.notes(id, "Hiring.", {"We decided to hire."}, {});
  auto w = rig.window();

  // Cancelled: nothing written, status untouched.
  w->set_status("before");
  QTest::mouseClick(w->export_btn(), Qt::LeftButton);
  ASSERT_EQ(rig.dialogs->save_requests.size(), 1u);
  EXPECT_EQ(rig.dialogs->save_requests[0].title, "Export meeting");
  // The fake dialog joins what it was asked with bars: the suggested name, the default suffix and
  // the filters. The name comes from the same function that the window uses, fed with the title
  // and the start time.
  EXPECT_EQ(rig.dialogs->save_requests[0].text.toStdString(),
            safe_filename("Board review", TUESDAY_1405) + "|.md|Markdown (*.md);All files (*.*)");
  EXPECT_EQ(status_of(*w), "before");

  // Neither of the two folders exists yet, so the export has to create them.
  const fs::path target = rig.dir / "out" / "deeper" / "review.md";
  rig.dialogs->save_answer = QString::fromStdString(target.string());
  QTest::mouseClick(w->export_btn(), Qt::LeftButton);
  EXPECT_NE(read_file(target).find("We decided to hire."), std::string::npos);
  EXPECT_EQ(status_of(*w), "Exported to review.md");
  EXPECT_TRUE(rig.dialogs->errors.empty());

  // A folder where the file should go: the error box, status unchanged.
  fs::create_directories(rig.dir / "taken.md");
  rig.dialogs->save_answer = QString::fromStdString((rig.dir / "taken.md").string());
  QTest::mouseClick(w->export_btn(), Qt::LeftButton);
  ASSERT_EQ(rig.dialogs->errors.size(), 1u);
  EXPECT_EQ(rig.dialogs->errors[0].title.toStdString(), rig.home.brand.app_name);
  EXPECT_TRUE(rig.dialogs->errors[0].text.startsWith("Export failed.\n\n"));
  // The line still tells of the last export that worked; the failure is told in the box alone.
  EXPECT_EQ(status_of(*w), "Exported to review.md");
}

TEST(MainWindow, AFailingEngineCallOnTheMainThreadLeavesTheWindowUp) {
  WindowRig rig;
  const auto older = rig.meeting("Older", TUESDAY_1405 - 60);
  rig.meeting("Newer", TUESDAY_1405);
  auto w = rig.window();
  // From here on, reads of the library throw. The click goes through the window's own handler,
  // which must catch the error inside the event and show it.
  w->engine().store.close();
  click_row(*w, older);
  EXPECT_EQ(status_of(*w), "Something went wrong: The meeting library is closed.");
  EXPECT_NE(log_text().find("[UI] The meeting library is closed."), std::string::npos);
}

void raw_exec(const fs::path& db, const char* sql) {
  // Works on its own connection, past the Store class, so a test can put the file into a state
  // that the program would not write itself. It is called before the window opens.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(raw, 5000);
  EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
}

// A library saved by a newer version: the window lists it, says on the status line that it is read-only, and
// leaves even a killed run's "recording" row for that version to recover; a change is refused with the sentence.
TEST(MainWindow, ALibraryFromANewerVersionIsShownReadOnlyAndSaysSo) {
  WindowRig rig;
  // Under other circumstances the window would finish such a row as it opens, so its state
  // afterwards shows whether recovery was held back.
  const auto killed = rig.meeting("Killed", TUESDAY_1405 - 60, MeetingState::recording);
  const auto kept = rig.meeting("Kept", TUESDAY_1405);
  // Raises the version noted in the file above the one this program knows. The tables themselves
  // stay as they are, so the rows can still be listed.
  raw_exec(rig.home.locations.meetings_db, "UPDATE meta SET value = '3' WHERE key = 'schema_version'");
  auto w = rig.window();
  EXPECT_EQ(status_of(*w), LIBRARY_READ_ONLY);
  EXPECT_EQ(w->row_order().size(), 2u);
  EXPECT_EQ(w->engine().meeting(killed)->state, MeetingState::recording);
  QTest::mouseClick(w->list_view()->viewport(), Qt::LeftButton, {}, w->row_center(kept));
  w->title_entry()->setText("Renamed");
  QTest::keyClick(w->title_entry(), Qt::Key_Return);
  // The refusal reaches the user in the form used for other engine errors, with the read-only
  // sentence as the reason.
  EXPECT_EQ(status_of(*w), std::string("Something went wrong: ") + LIBRARY_READ_ONLY);
  EXPECT_EQ(w->engine().meeting(kept)->title, "Kept");
}

// A library from before the search index gets it once the window is up, and the status line follows the build.
TEST(MainWindow, AnOlderLibraryGetsItsSearchIndexWithProgressOnTheStatusLine) {
  WindowRig rig;
  rig.meeting("Old", TUESDAY_1405, MeetingState::transcribed, {{0, 5, "the quarterly numbers", 0}});
  // Removing the index table and the three triggers that keep it up to date leaves the transcript
  // in place but unindexed, like a library made before the index.
  raw_exec(rig.home.locations.meetings_db,
           "DROP TRIGGER segment_trigrams_insert; DROP TRIGGER segment_trigrams_delete;"
           "DROP TRIGGER segment_trigrams_update; DROP TABLE segment_trigrams");
  auto w = rig.window();
  // The build reports through the window, so the wait both runs it and reads its last message. The
  // status is printed on failure to show how far it got.
  ASSERT_TRUE(wait_until(w.get(), [&] { return status_of(*w) == "The search index is ready."; })) << status_of(*w);
  // A separate builder on the same file finds nothing left to do, so the message on the status
  // line was true.
  EXPECT_TRUE(SearchIndexBuilder(rig.home.locations.meetings_db).step().complete);
}

// ---------------------------------------------------------------------------------------------------------------
// Recording and processing

TEST(RecordFlow, StartFailureShowsTheBoxAndChangesNothing) {
  WindowRig rig;
  // The fake audio input refuses to open with this text, which the box must repeat under its own
  // first sentence.
  rig.audio->open_error = "The input cannot be opened.";
  auto w = rig.window();
  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  ASSERT_EQ(rig.dialogs->errors.size(), 1u);
  EXPECT_EQ(rig.dialogs->errors[0].text.toStdString(), "Recording could not start.\n\nThe input cannot be opened.");
  // A failed start must not leave a meeting without audio behind.
  EXPECT_TRUE(w->engine().meetings().empty());
  EXPECT_EQ(w->record_btn()->text().toStdString(), "\u25CF Record");
  EXPECT_EQ(status_of(*w), "");
}

TEST(RecordFlow, RecordStopProcessAndNotes) {
  WindowRig rig;
  rig.model_on_disk();
  *rig.inputs = {input(0, "Desk Mic")};
  // What the fake model returns for the file: two sentences and a length of six seconds. The first
  // is worded as a decision and the second as a promise, so the notes have something to find.
  rig.model->script = {{{0.0, 3.0, "We decided to ship the beta on Monday."},
                        {3.0, 6.0, "I will write the release notes by Friday."}},
                       6.0};
  auto w = rig.window();
  EXPECT_EQ(w->capture_note()->text().toStdString(), w->engine().capture_warning());

  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  ASSERT_TRUE(w->engine().recording());
  EXPECT_EQ(w->record_btn()->text().toStdString(), "\u25A0 Stop");
  EXPECT_EQ(w->record_btn()->fill().name, std::string("ERROR"));
  EXPECT_EQ(w->record_btn()->hover().name, std::string("ERROR"));
  EXPECT_FALSE(w->timer_label()->isHidden());
  EXPECT_FALSE(w->meter()->isHidden());
  EXPECT_EQ(status_of(*w), "Recording. Everything stays on this computer.");
  // Starting a recording creates its meeting and selects it, so the selection gives the id to
  // follow.
  const std::int64_t id = *w->selected();
  EXPECT_EQ(pane_texts(*w), std::vector<std::string>{"Recording now. The notes appear when you stop."});
  // Index 0 is the title of the first row and index 1 its subtitle.
  EXPECT_NE(texts(w->list_body())[1].find("recording now"), std::string::npos);

  // Six seconds of audio at 0.25: the tick shows what was written and the level.
  const std::vector<float> block(16000, 0.25f);
  // Sound is handed to the recorder directly, as the device would do it. Each block is 16000
  // samples on one channel, one second at this rate, so six blocks make the 0:06 below.
  for (int i = 0; i < 6; ++i) w->engine().recorder._on_audio(block.data(), block.size(), 1);
  // The timer and the meter are updated by the tick and not by the arriving sound, so nothing
  // shows before this call.
  w->tick();
  EXPECT_EQ(w->timer_label()->text(), "0:06");
  EXPECT_GT(w->meter()->value(), 0);

  // Stop: automatic transcription is on by default, so the worker takes it from here.
  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  EXPECT_FALSE(w->engine().recording());
  EXPECT_EQ(w->record_btn()->text().toStdString(), "\u25CF Record");
  EXPECT_TRUE(w->timer_label()->isHidden());
  EXPECT_EQ(w->meter()->value(), 0);
  // The stop hands the meeting to the worker before the click returns. Recording and deleting stay
  // disabled until the job is over.
  EXPECT_TRUE(w->busy());
  EXPECT_FALSE(w->record_btn()->isEnabled());
  EXPECT_FALSE(w->delete_btn()->isEnabled());
  EXPECT_FALSE(w->progress()->isHidden());

  // The result comes through the window's queue, which the wait keeps running; a plain sleep would
  // leave the window busy.
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));
  const std::optional<Meeting> done = w->engine().meeting(id);
  EXPECT_EQ(done->state, MeetingState::transcribed);
  EXPECT_DOUBLE_EQ(done->duration, 6.0);
  const Notes notes = w->engine().notes_for(id);
  // The numbers are taken from the saved notes, so the sentence is checked against what the
  // library holds.
  EXPECT_EQ(status_of(*w), "Done. " + std::to_string(notes.decisions.size()) + " decisions, " +
                               std::to_string(notes.actions.size()) + " action items.");
  EXPECT_EQ(notes.decisions.size(), 1u);
  EXPECT_EQ(pane_texts(*w).front(), "Summary");
  EXPECT_TRUE(contains(pane_texts(*w), "We decided to ship the beta on Monday."));
  EXPECT_TRUE(w->progress()->isHidden());
  EXPECT_TRUE(w->record_btn()->isEnabled());
  EXPECT_TRUE(w->delete_btn()->isEnabled());
}

TEST(RecordFlow, TheTranscriptShowsLinesAsTheyAreDecodedWhileRecordingThenTheSavedOnes) {
  WindowRig rig;
  rig.model_on_disk();
  // Lines for the running recording, one for each second of sound. The leading blanks are trimmed
  // before they are shown. The script below is what the model returns for the finished file, with
  // other wording, so the two sources can be told apart.
  rig.model->live_lines = {{0.0, 1.0, std::string(" We start with the budget.")},
                           {1.0, 2.0, std::string(" Then the launch date.")}};
  rig.model->script = {{{0.0, 2.0, "Budget first, then the launch date."}}, 2.0};
  auto w = rig.window();
  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  ASSERT_TRUE(w->engine().recording());
  QTest::mouseClick(w->view_seg()->segment("Transcript"), Qt::LeftButton);
  // The transcript view can be opened before the first line has been decoded and fills itself from
  // there.
  EXPECT_EQ(pane_texts(*w), std::vector<std::string>{"No transcript yet."});

  const std::vector<float> second(16000, 0.25f);
  w->engine().recorder._on_audio(second.data(), second.size(), 1);
  // Decoding runs beside the recording, so a line may take a moment to appear. The second block is
  // sent only after the first line has shown, which fixes the order.
  ASSERT_TRUE(wait_until(w.get(), [&] { return contains(pane_texts(*w), "We start with the budget."); }));
  w->engine().recorder._on_audio(second.data(), second.size(), 1);
  ASSERT_TRUE(wait_until(w.get(), [&] { return contains(pane_texts(*w), "Then the launch date."); }));
  EXPECT_EQ(pane_texts(*w), (std::vector<std::string>{"0:00", "We start with the budget.", "0:01",
                                                      "Then the launch date."}));
  // The notes still come at Stop.
  QTest::mouseClick(w->view_seg()->segment("Notes"), Qt::LeftButton);
  EXPECT_EQ(pane_texts(*w), std::vector<std::string>{"Recording now. The notes appear when you stop."});
  QTest::mouseClick(w->view_seg()->segment("Transcript"), Qt::LeftButton);
  // The lines seen so far are still there after a visit to the notes.
  EXPECT_TRUE(contains(pane_texts(*w), "Then the launch date."));

  // A short recording is transcribed again from its file at Stop, and its saved lines replace the ones shown.
  QTest::mouseClick(w->record_btn(), Qt::LeftButton);
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));
  QTest::mouseClick(w->view_seg()->segment("Transcript"), Qt::LeftButton);
  EXPECT_EQ(pane_texts(*w), (std::vector<std::string>{"0:00", "Budget first, then the launch date."}));
}

TEST(RecordFlow, TheFinishedJobShowsTheNotesItMadeWithoutReadingThemBack) {
  WindowRig rig;
  rig.model_on_disk();
  rig.model->script = {{{0.0, 3.0, "We decided to ship the beta on Monday."}}, 3.0};
  const auto id = rig.meeting("Beta", TUESDAY_1405, MeetingState::recorded);
  auto w = rig.window();
  w->process(id);
  // The job ends and hands its notes to the queue; nothing has run them yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop sleeps without running the window's queue. The worker can then be done while its
  // result is still waiting to be delivered, which is the moment this test needs.
  while (!w->worker_idle() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(w->worker_idle());
  // Notes changed in the library meanwhile are not what the finished job shows.
  rig.notes(id, "Changed in the library.", {}, {});
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));
  EXPECT_FALSE(contains(pane_texts(*w), "Changed in the library."));
  EXPECT_TRUE(contains(pane_texts(*w), "We decided to ship the beta on Monday."));
}

TEST(RecordFlow, StopWithoutAutomaticTranscriptionSavesOnly) {
  WindowRig rig;
  write_file(rig.home.locations.settings_path, R"({"auto_transcribe": false})");
  auto w = rig.window();
  // Called directly instead of through the button; the first call starts the recording and the
  // second stops it.
  w->toggle_record();
  // Two and a half seconds, so a recorder that saved nothing cannot pass for one that saved them.
  const std::vector<float> block(40000, 0.1f);
  w->engine().recorder._on_audio(block.data(), block.size(), 1);
  w->toggle_record();
  // No job was started, so the outcome can be read at once without a wait.
  EXPECT_FALSE(w->busy());
  EXPECT_EQ(status_of(*w), "Saved. 0:02 of audio, not transcribed yet.");
  EXPECT_DOUBLE_EQ(w->engine().meeting(*w->selected())->duration, 2.5);
  EXPECT_NE(texts(w->list_body())[1].find("not transcribed"), std::string::npos);
  EXPECT_EQ(pane_buttons(*w), std::vector<std::string>{"Transcribe it"});
}

// A headset unplugged mid-meeting: the tick finds the input gone, keeps what was recorded and says so.
TEST(RecordFlow, AnInputThatGoesAwayStopsTheRecordingAndKeepsIt) {
  WindowRig rig;
  write_file(rig.home.locations.settings_path, R"({"auto_transcribe": false})");
  auto w = rig.window();
  w->toggle_record();
  const std::int64_t id = *w->selected();
  const std::vector<float> block(32000, 0.1f);
  w->engine().recorder._on_audio(block.data(), block.size(), 1);
  // A tick with the input still present must leave the recording running; otherwise the stop after
  // the next tick would prove nothing.
  w->tick();
  ASSERT_TRUE(w->engine().recording());
  // Tells the recorder that its input is gone. The window learns of it at the following tick and
  // stops the recording from there.
  w->engine().recorder._on_input_gone();
  w->tick();
  EXPECT_FALSE(w->engine().recording());
  EXPECT_EQ(w->record_btn()->text().toStdString(), "\u25CF Record");
  EXPECT_TRUE(w->timer_label()->isHidden());
  EXPECT_EQ(status_of(*w), "The input went away, so the recording stopped. It was saved.");
  const std::optional<Meeting> kept = w->engine().meeting(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->state, MeetingState::recorded);
  // 32000 samples are two seconds, and they are kept in full although the stop did not come from
  // the user.
  EXPECT_DOUBLE_EQ(kept->duration, 2.0);
}

TEST(RecordFlow, ProgressReportsAndTheBusyRules) {
  WindowRig rig;
  rig.model_on_disk();
  const auto first = rig.meeting("First", TUESDAY_1405 - 60, MeetingState::recorded);
  const auto second = rig.meeting("Second", TUESDAY_1405, MeetingState::recorded);
  auto w = rig.window();

  // Progress is reported by hand with no job running, so the texts and the bar can be checked
  // without timing.
  w->on_progress(Progress{Progress::Phase::loading, 0, 0, ""});
  EXPECT_EQ(status_of(*w), "Loading the speech model\u2026");
  EXPECT_EQ(w->progress()->maximum(), 0);  // indeterminate
  w->on_progress(Progress{Progress::Phase::transcribing, 30, 120, ""});
  EXPECT_EQ(status_of(*w), "Transcribing\u2026 0:30 of 2:00");
  // 30 of 120 seconds is a quarter, whatever the bar's maximum is.
  EXPECT_EQ(w->progress()->value(), w->progress()->maximum() / 4);

  // A job that never gets past its first segment until the gate opens.
  rig.model->gate = std::make_shared<Gate>();
  rig.model->script = {{{0.0, 2.0, "Hello."}}, 2.0};
  w->select(first);
  w->process(first);
  EXPECT_TRUE(w->busy());
  // Waits until the model has really been entered. Before that, a count of 1 below could mean a
  // job that was still about to start.
  ASSERT_TRUE(wait_until(w.get(), [&] { return *rig.model->reached > 0; }));
  w->process(second);  // one job at a time
  w->select(second);
  // The pane of the second meeting offers its button even while the first one is processed, so the
  // refusal has to come from the click's handler.
  QTest::mouseClick(w->pane_body()->findChildren<QPushButton*>().front(), Qt::LeftButton);
  // The count stayed at 1: neither the direct call nor the button reached the model again.
  EXPECT_EQ(*rig.model->reached, 1);
  EXPECT_EQ(w->engine().meeting(second)->state, MeetingState::recorded);
  EXPECT_FALSE(w->export_btn()->isEnabled());  // a render while busy
  rig.model->gate->open();
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));
  // The finished job leaves the other meeting's detail area alone.
  EXPECT_EQ(w->selected(), second);
  // The second meeting still waits for its transcription, so its pane must not have been replaced
  // by the notes of the first.
  EXPECT_EQ(pane_buttons(*w), std::vector<std::string>{"Transcribe it"});
  EXPECT_EQ(w->engine().meeting(first)->state, MeetingState::transcribed);
}

TEST(RecordFlow, TranscribeItWaitsWhileARecordingRunsSoStopStaysAvailable) {
  WindowRig rig;
  rig.model_on_disk();
  const auto earlier = rig.meeting("Earlier", TUESDAY_1405, MeetingState::recorded);
  auto w = rig.window();
  w->toggle_record();
  ASSERT_TRUE(w->engine().recording());
  w->select(earlier);
  // The test clicks the first button it finds in the pane, so this makes sure that it is the right
  // one and the only one shown.
  ASSERT_EQ(pane_buttons(*w), std::vector<std::string>{"Transcribe it"});
  QTest::mouseClick(w->pane_body()->findChildren<QPushButton*>().front(), Qt::LeftButton);
  EXPECT_EQ(status_of(*w), "Transcription waits until the recording stops.");
  EXPECT_FALSE(w->busy());
  // A job would disable the Record button, which is also the Stop button. This is why the
  // transcription has to wait.
  EXPECT_TRUE(w->record_btn()->isEnabled());
  // The model was not entered, so the request was turned down and not merely put off behind the
  // message.
  EXPECT_EQ(*rig.model->reached, 0);
  EXPECT_EQ(w->engine().meeting(earlier)->state, MeetingState::recorded);
  w->toggle_record();
  EXPECT_FALSE(w->engine().recording());
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));  // the stopped recording's own job
}

TEST(RecordFlow, ASilentRecordingFailsWithTheEnginesMessage) {
  WindowRig rig;
  rig.model_on_disk();
  const auto id = rig.meeting("Quiet", TUESDAY_1405, MeetingState::recorded);
  // Five seconds of sound with no sentence in them: the transcription itself succeeds, and the
  // error comes from the notes, which need a transcript.
  rig.model->script = {{}, 5.0};
  auto w = rig.window();
  w->process(id);
  ASSERT_TRUE(wait_until(w.get(), [&] { return !w->busy(); }));
  EXPECT_EQ(status_of(*w), "Something went wrong: This meeting has no transcript yet.");
  EXPECT_NE(log_text().find("[Process] This meeting has no transcript yet."), std::string::npos);
  EXPECT_TRUE(w->progress()->isHidden());
  // The failure ends the job as a success does, with the bar hidden and recording possible again.
  EXPECT_TRUE(w->record_btn()->isEnabled());
}

TEST(CloseWindow, DuringARecordingAsksAndNoKeepsItRunning) {
  WindowRig rig;
  auto w = rig.window();
  w->show();
  w->toggle_record();
  const std::int64_t id = *w->selected();
  // Set after the recording has started, so the no applies to the question asked on closing.
  rig.dialogs->answer_yes = false;
  EXPECT_FALSE(w->close());
  EXPECT_TRUE(w->engine().recording());
  EXPECT_EQ(rig.dialogs->questions.back().text.toStdString(),
            "A recording is still running.\n\nQuit anyway? The audio recorded so far is kept.");
  rig.dialogs->answer_yes = true;
  // The engine belongs to the driver and outlives the closed window. The reference is good until
  // the reset below.
  Meetings& engine = w->engine();
  EXPECT_TRUE(w->close());
  EXPECT_FALSE(engine.recording());
  // Everything is taken down before the library is opened again, so the state read next is the one
  // on disk.
  w.reset();
  Store store(rig.home.locations.meetings_db);
  EXPECT_EQ(store.meeting(id)->state, MeetingState::recorded);
}

TEST(CloseWindow, DuringProcessingCancelsAndTheWindowGoesOnlyOnceItsWorkerHasLetGoOfTheEngine) {
  WindowRig rig;
  rig.model_on_disk();
  const auto id = rig.meeting("Long", TUESDAY_1405, MeetingState::recorded);
  // Holds the job inside the model, so the close meets a worker that is busy for certain.
  rig.model->gate = std::make_shared<Gate>();
  rig.model->script = {{{0.0, 2.0, "One."}, {2.0, 4.0, "Two."}, {4.0, 6.0, "Three."}}, 6.0};
  auto w = rig.window();
  w->process(id);
  ASSERT_TRUE(wait_until(w.get(), [&] { return *rig.model->reached > 0; }));
  EXPECT_FALSE(w->worker_idle());
  // Closing returns at once with the job still held; it asks for the cancel and does not wait for
  // it. The waiting is left to the destruction of the window.
  EXPECT_TRUE(w->close());
  // The job is held inside the transcription and let go only a while after the window started going: a window
  // that did not wait for its worker would be gone with the job still running on the engine.
  std::thread opener([gate = rig.model->gate] {
    // The delay makes the window start going first. The thread has its own share of the gate, so
    // the gate lives until it has been opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate->open();
  });
  // Has to block until the worker is done. The gate opens on another thread, since this one cannot
  // reach a later line before the call returns.
  w->destroy_window();
  EXPECT_EQ(*rig.model->streams, 0);  // the job has returned and dropped what it held
  opener.join();
  // The opener is joined by now, and the worker has ended, so no thread is left that could touch
  // the engine.
  w.reset();  // the engine goes last, as in the program
  // Cut off by the close: the meeting is not "transcribed", and it can be processed again.
  Store store(rig.home.locations.meetings_db);
  // The exact state is left open; what matters is that a job cut short does not pass for a
  // finished one.
  EXPECT_NE(store.meeting(id)->state, MeetingState::transcribed);
  store.close();
  // The second run goes through the same fake model, now without a gate to hold it.
  rig.model->gate.reset();
  // A new window on the same library, as after a restart. It has to take up the interrupted
  // meeting and finish it.
  auto again = rig.window();
  again->process(id);
  ASSERT_TRUE(wait_until(again.get(), [&] { return !again->busy(); }));
  EXPECT_EQ(again->engine().meeting(id)->state, MeetingState::transcribed);
}

}  // namespace
}  // namespace qvlf
