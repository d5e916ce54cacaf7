// The library read a page at a time, newest first, as the window's list scrolls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/library/store.h"
#include "support/temp_dir.h"

namespace qvlf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TempDir;

class StorePaging : public ::testing::Test {
 protected:
  std::int64_t add(const std::string& title, double started_at) {
    return store.create_meeting(title, started_at, (dir / (title + ".wav")).string());
  }

  // Every meeting, read `size` at a time; each page continues the last one's final meeting.
  std::vector<std::int64_t> read_all(std::int64_t size, int* pages = nullptr) {
    std::vector<std::int64_t> ids;
    std::optional<MeetingKey> after;
    for (int read = 1;; ++read) {
      const std::vector<Meeting> page = store.meetings_page(after, size);
      EXPECT_LE(static_cast<std::int64_t>(page.size()), size);
      for (const Meeting& m : page) ids.push_back(m.id);
      if (pages) *pages = read;
      if (static_cast<std::int64_t>(page.size()) < size) return ids;
      after = MeetingKey::of(page.back());
    }
  }

  TempDir dir{"qvlf-store-paging"};
  Store store{dir / "meetings.sqlite3"};
};

TEST_F(StorePaging, PagesReadEveryMeetingOnceNewestFirstWithEqualStartsByIdDescending) {
  EXPECT_TRUE(store.meetings_page(std::nullopt, 10).empty());
  // Several meetings share a start: a page boundary between them must neither repeat nor skip one.
  std::vector<std::int64_t> want;
  for (int i = 0; i < 23; ++i) want.push_back(add("m" + std::to_string(i), 1000.0 + (i / 4)));
  std::reverse(want.begin(), want.end());
  for (const std::int64_t size : {1, 3, 4, 5, 23, 100}) {
    SCOPED_TRACE(size);
    int pages = 0;
    EXPECT_THAT(read_all(size, &pages), ElementsAreArray(want));
    EXPECT_EQ(pages, 23 / size + 1);  // the last page is the short (or empty) one
  }
}

TEST_F(StorePaging, APageContinuesFromItsKeyWhateverChangedSince) {
  const std::int64_t a = add("a", 500), b = add("b", 400), c = add("c", 300), d = add("d", 200);
  const std::vector<Meeting> first = store.meetings_page(std::nullopt, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].id, b);
  const MeetingKey after = MeetingKey::of(first[1]);

  // The page's last meeting deleted, one newer and one older added: the next page starts just past the key.
  store.delete_meeting(b);
  const std::int64_t newest = add("newest", 900), older = add("older", 250);
  std::vector<std::int64_t> next;
  for (const Meeting& m : store.meetings_page(after, 10)) next.push_back(m.id);
  EXPECT_THAT(next, ElementsAre(c, older, d));
  std::vector<std::int64_t> top;
  for (const Meeting& m : store.meetings_page(std::nullopt, 2)) top.push_back(m.id);
  EXPECT_THAT(top, ElementsAre(newest, a));

  store.close();
  EXPECT_THROW(store.meetings_page(std::nullopt, 2), StoreError);
}

}  // namespace
}  // namespace qvlf
