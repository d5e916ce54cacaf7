#pragma once
// The library's meetings as a list model, newest first (by MeetingKey), read from the library a page at a time as
// the view showing it scrolls: the list opens with one page however large the library is, and each page after it
// costs what the first did.
#include <QAbstractListModel>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/library/store.h"

namespace qvlf {

class WindowDriver;

class MeetingListModel : public QAbstractListModel {  // Thread: main thread only.
  Q_OBJECT
 public:
  // Reads up to `limit` meetings just older than `after` (from the newest when absent), newest first; may throw.
  using PageReader = std::function<std::vector<Meeting>(std::optional<MeetingKey> after, int limit)>;

  static constexpr int PAGE_SIZE = 100;
  // What a row holds besides its title (Qt::DisplayRole, also its accessible name and tooltip) and summary line
  // (Qt::AccessibleDescriptionRole).
  enum Role { IdRole = Qt::UserRole + 1, SubtitleRole };

  // `on_fetch_error` hears why a page read for scrolling failed; the list then stops growing until refresh().
  MeetingListModel(PageReader read, std::function<void(const std::string&)> on_fetch_error, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

  // Reads again every meeting listed so far (the first page at least), and the whole library when it was all
  // listed. Rows of meetings that stayed keep their place in the model (so a view keeps its selection and scroll
  // position) and change only when their texts did; rows of meetings that went are removed and new ones inserted
  // where they belong. A failing read throws and leaves the rows as they were.
  void refresh();

  std::optional<int> row_of(std::int64_t meeting_id) const;
  std::int64_t id_at(int row) const { return _rows.at(static_cast<std::size_t>(row)).key.id; }
  bool at_end() const { return _at_end; }
  // Pages read from the library so far, by refresh() and fetchMore() alike.
  std::size_t pages_read() const { return _pages_read; }

 private:
  friend class WindowDriver;
  struct Row {
    MeetingKey key;
    QString title, subtitle;
    // What the texts were made from: a refresh makes them again only when one of these changed.
    std::string title_text;
    double duration = 0;
    MeetingState state = MeetingState::recorded;
    bool notes = false;

    static Row of(const Meeting& meeting);
    bool shows(const Meeting& meeting) const;
  };
  std::vector<Meeting> read_page(std::optional<MeetingKey> after);
  // Changes the rows into `fresh` (ordered as they are) with the fewest removals and insertions.
  void merge(const std::vector<Meeting>& fresh);

  const PageReader _read;
  const std::function<void(const std::string&)> _on_fetch_error;
  std::vector<Row> _rows;
  bool _at_end = false;         // the last page read was short: every meeting older than the rows is listed
  bool _fetch_failed = false;   // set when a page read for scrolling failed, until the next refresh
  std::size_t _pages_read = 0;
};

}  // namespace qvlf
