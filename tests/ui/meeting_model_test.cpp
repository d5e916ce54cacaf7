// The meeting list's model over a library held in memory: pages read as asked for, and a refresh that changes
// only the rows whose meetings changed.
#include "ui/meeting_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPersistentModelIndex>
#include <algorithm>
#include <map>

#include "window_rig.h"

namespace qvlf {
namespace {

using ::testing::ElementsAreArray;
using testing::QtEnvironment;

// This runs at static initialisation, before the tests start, and googletest owns and deletes the
// environment afterwards.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

constexpr int PAGE = MeetingListModel::PAGE_SIZE;

// A library in memory, read as the store reads it: newest first by start, then id.
struct Library {
  // Kept in the order they were added; page() sorts a copy, so a case may add meetings anywhere.
  std::vector<Meeting> meetings;
  // Counts failed reads too, since page() adds to it before it throws.
  int reads = 0;
  bool broken = false;

  // The returned reference lasts only until the next add or remove, as the vector may move its
  // elements.
  Meeting& add(std::int64_t id, double started_at, std::string title = "") {
    Meeting m;
    m.id = id;
    m.started_at = started_at;
    m.title = title.empty() ? "Meeting " + std::to_string(id) : std::move(title);
    meetings.push_back(m);
    return meetings.back();
  }
  void remove(std::int64_t id) {
    std::erase_if(meetings, [&](const Meeting& m) { return m.id == id; });
  }
  // The id must be in the library: the search result is dereferenced without a check for the end.
  Meeting& get(std::int64_t id) {
    return *std::find_if(meetings.begin(), meetings.end(), [&](const Meeting& m) { return m.id == id; });
  }
  std::vector<Meeting> page(std::optional<MeetingKey> after, int limit) {
    ++reads;
    if (broken) throw StoreError(1, "The meeting library is closed.");
    std::vector<Meeting> sorted = meetings;
    const auto newer = [](const Meeting& a, const Meeting& b) {
      // Equal starts fall back to the larger id, so the order is total and a key marks exactly one
      // place in it.
      return a.started_at != b.started_at ? a.started_at > b.started_at : a.id > b.id;
    };
    std::sort(sorted.begin(), sorted.end(), newer);
    std::vector<Meeting> out;
    for (const Meeting& m : sorted) {
      // The key itself is excluded, so the last row of one page is not repeated on the next. After
      // start 100 and id 7, a meeting at start 100 with id 6 is kept, while id 7 or 8 at that
      // start is skipped.
      if (after && !(m.started_at < after->started_at || (m.started_at == after->started_at && m.id < after->id)))
        continue;
      if (static_cast<int>(out.size()) == limit) break;
      out.push_back(m);
    }
    return out;
  }
};

struct Fixture {
  Library library;
  std::vector<std::string> errors;
  // Library and errors are declared before the model, so they exist before its callbacks can run
  // and outlive it. The callbacks hold this, so a Fixture must stay where it was built.
  MeetingListModel model{[this](std::optional<MeetingKey> after, int limit) { return library.page(after, limit); },
                         [this](const std::string& message) { errors.push_back(message); }};
  int changed = 0, inserted = 0, removed = 0, resets = 0;

  Fixture() {
    // The counters add up rows, not signals: both ends are inclusive, so a signal for rows 3 to 5
    // adds 3, however the model groups its changes.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &model,
                     [this](const QModelIndex& from, const QModelIndex& to) { changed += to.row() - from.row() + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &model,
                     [this](const QModelIndex&, int from, int to) { inserted += to - from + 1; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &model,
                     [this](const QModelIndex&, int from, int to) { removed += to - from + 1; });
    QObject::connect(&model, &QAbstractItemModel::modelReset, &model, [this] { ++resets; });
  }
  std::vector<std::int64_t> ids() const {
    std::vector<std::int64_t> out;
    for (int row = 0; row < model.rowCount(); ++row) out.push_back(model.id_at(row));
    return out;
  }
  void clear_counts() { changed = inserted = removed = resets = 0; }
};

TEST(MeetingListModel, ReadsAPageAtATimeNewestFirstUntilTheOldest) {
  Fixture f;
  // The division is between integers, so ids 3, 4 and 5 all start at 1001. With a page of 100, the
  // first page ends at id 106 and the next begins at 105, both starting at 1035: only the id in
  // the key keeps 105 from being lost.
  for (int i = 1; i <= 2 * PAGE + 5; ++i) f.library.add(i, 1000.0 + i / 3);  // starts shared by three
  f.model.refresh();
  EXPECT_EQ(f.model.rowCount(), PAGE);
  EXPECT_EQ(f.library.reads, 1);
  ASSERT_TRUE(f.model.canFetchMore({}));
  f.model.fetchMore({});
  f.model.fetchMore({});
  EXPECT_EQ(f.library.reads, 3);
  // The third read brings just 5 rows, and that must be enough to know the end, without a fourth
  // read that finds nothing.
  EXPECT_FALSE(f.model.canFetchMore({}));
  f.model.fetchMore({});  // nothing more to read
  EXPECT_EQ(f.library.reads, 3);
  std::vector<std::int64_t> want;
  for (int i = 2 * PAGE + 5; i >= 1; --i) want.push_back(i);
  EXPECT_THAT(f.ids(), ElementsAreArray(want));

  // What the view and assistive tools read of a row.
  const QModelIndex first = f.model.index(0);
  EXPECT_EQ(first.data(Qt::DisplayRole).toString().toStdString(), "Meeting " + std::to_string(2 * PAGE + 5));
  EXPECT_EQ(first.data(Qt::AccessibleTextRole), first.data(Qt::DisplayRole));
  EXPECT_EQ(first.data(Qt::AccessibleDescriptionRole).toString().toStdString(),
            _subtitle(f.library.get(2 * PAGE + 5)));
  EXPECT_EQ(first.data(MeetingListModel::IdRole).toLongLong(), 2 * PAGE + 5);
}

// Each change to the library, then a refresh: which rows change, come and go, and that the others keep their
// place (their persistent indexes still point at their meetings).
TEST(MeetingListModel, ARefreshChangesOnlyTheRowsOfMeetingsThatChanged) {
  // With a page of 100, one page lists ids 200 down to 101 and two list them all. The three
  // numbers are the rows the refresh alone may report, not what later scrolling adds.
  const struct {
    const char* name;
    int pages_listed;  // before the change
    std::function<void(Library&)> change;
    int changed, inserted, removed;
  } cases[] = {
      {"nothing", 1, [](Library&) {}, 0, 0, 0},
      {"a rename", 1, [](Library& l) { l.get(150).title = "Renamed"; }, 1, 0, 0},
      {"a state word", 2, [](Library& l) { l.get(20).state = MeetingState::failed; }, 1, 0, 0},
      {"a new newest", 1, [](Library& l) { l.add(1000, 9999); }, 0, 1, 0},
      {"two new, between", 2, [](Library& l) {
         // Both fall between ids 101 and 100, which is where the first page meets the second.
         l.add(1000, 100.5);
         l.add(1001, 100.25);
       }, 0, 2, 0},
      {"a deletion", 1, [](Library& l) { l.remove(199); }, 0, 0, 1},
      {"the last listed deleted", 1, [](Library& l) { l.remove(101); }, 0, 0, 1},
      {"new past the last listed", 1, [](Library& l) { l.add(1000, 50.5); }, 0, 0, 0},  // for scrolling to read
      {"new past the oldest, all listed", 3, [](Library& l) { l.add(1000, 0.5); }, 0, 1, 0},
      {"many new at the top", 1,
       [](Library& l) {
         // More newcomers than one page holds, so a refresh that read a single page would not
         // reach the rows already listed.
         for (int i = 0; i < PAGE + 10; ++i) l.add(1000 + i, 5000.0 + i);
       },
       0, PAGE + 10, 0},
      {"all gone", 3, [](Library& l) { l.meetings.clear(); }, 0, 0, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 1; i <= 200; ++i) f.library.add(i, static_cast<double>(i));
    f.model.refresh();
    // The refresh above has read page one, so the count starts at 1. A third page over 200
    // meetings finds nothing more, which tells the model it has reached the oldest.
    for (int p = 1; p < c.pages_listed; ++p) f.model.fetchMore({});
    // Qt moves a persistent index along with its row and makes it invalid when the row is removed,
    // so these show whether a row was kept or taken out and put back.
    std::map<std::int64_t, QPersistentModelIndex> kept;
    for (int row = 0; row < f.model.rowCount(); ++row) kept.emplace(f.model.id_at(row), f.model.index(row));
    // Drops the insertions counted while the list was first filled.
    f.clear_counts();

    c.change(f.library);
    f.model.refresh();
    EXPECT_EQ(f.changed, c.changed);
    EXPECT_EQ(f.inserted, c.inserted);
    EXPECT_EQ(f.removed, c.removed);
    EXPECT_EQ(f.resets, 0);
    for (const auto& [id, index] : kept) {
      const bool listed = std::any_of(f.library.meetings.begin(), f.library.meetings.end(),
                                      [&](const Meeting& m) { return m.id == id; });
      if (!listed) {
        EXPECT_FALSE(index.isValid()) << id;
      } else {
        ASSERT_TRUE(index.isValid()) << id;
        EXPECT_EQ(f.model.id_at(index.row()), id);
        EXPECT_EQ(index.data().toString().toStdString(), f.library.get(id).title);
        EXPECT_EQ(index.data(MeetingListModel::SubtitleRole).toString().toStdString(),
                  _subtitle(f.library.get(id)));
      }
    }
    // The rows are what reading the same length afresh gives, and scrolling reads the rest.
    while (f.model.canFetchMore({})) f.model.fetchMore({});
    std::vector<std::int64_t> want;
    // The limit is far above the largest library here, about 310 meetings, so one read gives the
    // whole expected order.
    for (const Meeting& m : f.library.page(std::nullopt, 100000)) want.push_back(m.id);
    EXPECT_THAT(f.ids(), ElementsAreArray(want));
  }
}

TEST(MeetingListModel, AFailedReadKeepsTheRowsAndIsSaidOnce) {
  Fixture f;
  // Three pages, so there is still something to fetch after the first and the failure comes from a
  // real read.
  for (int i = 1; i <= 3 * PAGE; ++i) f.library.add(i, static_cast<double>(i));
  f.model.refresh();
  f.library.broken = true;
  f.model.fetchMore({});
  EXPECT_EQ(f.errors, std::vector<std::string>{"The meeting library is closed."});
  EXPECT_EQ(f.model.rowCount(), PAGE);
  // After a failure the model stops offering more, or a view would ask again and again and repeat
  // the message.
  EXPECT_FALSE(f.model.canFetchMore({}));
  // A refresh throws to its caller instead of using the error callback, so the count of errors
  // stays at one.
  EXPECT_THROW(f.model.refresh(), StoreError);
  EXPECT_EQ(f.model.rowCount(), PAGE);
  EXPECT_EQ(f.errors.size(), 1u);

  // Once the library reads again, a refresh lets scrolling go on.
  f.library.broken = false;
  f.model.refresh();
  ASSERT_TRUE(f.model.canFetchMore({}));
  f.model.fetchMore({});
  EXPECT_EQ(f.model.rowCount(), 2 * PAGE);
}

}  // namespace
}  // namespace qvlf
