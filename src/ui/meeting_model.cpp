/*
 * Keeps a vector of prepared rows in step with the library in two ways: fetchMore() appends the
 * page after the last row, and refresh() reads the listed stretch again and has merge() turn the
 * old rows into the new ones. Both depend on the order newer() defines, since the last row's key
 * is the cursor for the next page and merge() walks two lists sorted that way. _at_end and
 * _fetch_failed decide whether the view may ask for more.
 */
#include "ui/meeting_model.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ui/meeting_list.h"

namespace qvlf {
namespace {

// True when `a` lists above `b`.
bool newer(const MeetingKey& a, const MeetingKey& b) {
  // The id breaks ties between meetings that started at the same moment, so two different meetings
  // never compare as equal and merge() can take "neither is newer" to mean the same meeting.
  return a.started_at != b.started_at ? a.started_at > b.started_at : a.id > b.id;
}

}  // namespace

MeetingListModel::MeetingListModel(PageReader read, std::function<void(const std::string&)> on_fetch_error,
                                   QObject* parent)
    : QAbstractListModel(parent), _read(std::move(read)), _on_fetch_error(std::move(on_fetch_error)) {}

int MeetingListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant MeetingListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& row = _rows[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
    case Qt::ToolTipRole:  // a title too long for the row shows whole here
      return row.title;
    case Qt::AccessibleDescriptionRole:
    case SubtitleRole:
      return row.subtitle;
    case IdRole:
      return QVariant::fromValue<qint64>(row.key.id);
    default:
      return {};
  }
}

bool MeetingListModel::canFetchMore(const QModelIndex& parent) const {
  return !parent.isValid() && !_at_end && !_fetch_failed;
}

MeetingListModel::Row MeetingListModel::Row::of(const Meeting& meeting) {
  Row row;
  row.key = MeetingKey::of(meeting);
  row.title = QString::fromStdString(meeting.title);
  row.subtitle = QString::fromStdString(_subtitle(meeting));
  row.title_text = meeting.title;
  row.duration = meeting.duration;
  row.state = meeting.state;
  row.notes = meeting.has_notes();
  return row;
}

bool MeetingListModel::Row::shows(const Meeting& meeting) const {
  // The start time is not compared because merge() asks this only for rows whose key, start time
  // included, already matches.
  return title_text == meeting.title && duration == meeting.duration && state == meeting.state &&
         notes == meeting.has_notes();
}

std::vector<Meeting> MeetingListModel::read_page(std::optional<MeetingKey> after) {
  std::vector<Meeting> page = _read(after, PAGE_SIZE);
  // Counted after the read returns, so a read that throws adds nothing.
  ++_pages_read;
  return page;
}

void MeetingListModel::fetchMore(const QModelIndex& parent) {
  if (!canFetchMore(parent)) return;
  std::vector<Meeting> page;
  try {
    page = read_page(_rows.empty() ? std::nullopt : std::optional(_rows.back().key));
  } catch (const std::exception& error) {
    // Called from the view's layout and scrolling, where nothing may throw: said once, then no more tries.
    _fetch_failed = true;
    if (_on_fetch_error) _on_fetch_error(error.what());
    return;
  }
  // A full page cannot tell whether more follows: with 250 meetings the third page holds 50 and
  // ends the list, with 300 a fourth, empty page does. Set before the rows go in, so views told of
  // the insertion already see the right canFetchMore().
  _at_end = page.size() < static_cast<std::size_t>(PAGE_SIZE);
  if (page.empty()) return;
  const int first = rowCount();
  // Qt takes the last row inclusively: 50 meetings added to 100 rows are announced as 100 to 149.
  // An empty page has returned by now, as it would give a last row before the first.
  beginInsertRows({}, first, first + static_cast<int>(page.size()) - 1);
  _rows.reserve(_rows.size() + page.size());
  for (const Meeting& meeting : page) _rows.push_back(Row::of(meeting));
  endInsertRows();
}

void MeetingListModel::refresh() {
  // The meetings down to the last one listed; all of them when the list had reached the oldest (or was empty).
  const bool bounded = !_rows.empty() && !_at_end;
  // Used only when `bounded` is set, so the default key for an empty list is never compared.
  const MeetingKey last = _rows.empty() ? MeetingKey{} : _rows.back().key;
  std::vector<Meeting> fresh;
  bool end = false;
  for (;;) {
    std::vector<Meeting> page =
        read_page(fresh.empty() ? std::nullopt : std::optional(MeetingKey::of(fresh.back())));
    const bool short_page = page.size() < static_cast<std::size_t>(PAGE_SIZE);
    fresh.insert(fresh.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (short_page) {
      end = true;
      break;
    }
    // An empty list needs just one page. A bounded one reads until it reaches or passes `last`:
    // with 200 rows and one new meeting, two pages stop one short of the old last row, so a third
    // is read and its surplus cut off below.
    if (_rows.empty() || (bounded && !newer(MeetingKey::of(fresh.back()), last))) break;
  }
  if (bounded && !end) {
    // Past the last meeting listed is for scrolling to read.
    fresh.erase(std::find_if(fresh.begin(), fresh.end(),
                             [&](const Meeting& meeting) { return newer(last, MeetingKey::of(meeting)); }),
                fresh.end());
  }
  // Members change only from here on, after the last read that could throw; this is what leaves
  // the rows as they were on failure.
  _at_end = end;
  _fetch_failed = false;
  merge(fresh);
}

void MeetingListModel::merge(const std::vector<Meeting>& fresh) {
  const auto key = [&](std::size_t i) { return MeetingKey::of(fresh[i]); };
  std::size_t at = 0, next = 0;  // the model's row being compared, and the fresh meeting it is compared with
  while (at < _rows.size() || next < fresh.size()) {
    if (next == fresh.size() || (at < _rows.size() && newer(_rows[at].key, key(next)))) {
      // Rows listed above the next fresh meeting are gone from the library: removed together.
      std::size_t end = at;
      while (end < _rows.size() && (next == fresh.size() || newer(_rows[end].key, key(next)))) ++end;
      // The removed run is at to end - 1, and `at` stays put, since the row after the run now
      // stands there. Example: rows 9, 7, 5 against fresh 10, 9, 5 insert 10, keep 9, remove 7 and
      // keep 5.
      beginRemoveRows({}, static_cast<int>(at), static_cast<int>(end) - 1);
      _rows.erase(_rows.begin() + static_cast<std::ptrdiff_t>(at), _rows.begin() + static_cast<std::ptrdiff_t>(end));
      endRemoveRows();
    } else if (at == _rows.size() || newer(key(next), _rows[at].key)) {
      // Fresh meetings above the next listed one are new: inserted together.
      std::size_t end = next;
      while (end < fresh.size() && (at == _rows.size() || newer(key(end), _rows[at].key))) ++end;
      std::vector<Row> added;
      added.reserve(end - next);
      for (std::size_t i = next; i < end; ++i) added.push_back(Row::of(fresh[i]));
      beginInsertRows({}, static_cast<int>(at), static_cast<int>(at + added.size()) - 1);
      _rows.insert(_rows.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
      endInsertRows();
      // Steps past the rows just inserted, so `at` is again the listed row that was compared
      // before.
      at += added.size();
      next = end;
    } else {
      if (!_rows[at].shows(fresh[next])) {
        Row row = Row::of(fresh[next]);
        const bool changed = row.title != _rows[at].title || row.subtitle != _rows[at].subtitle;
        // Stored even when the visible texts are equal, so the next shows() compares with the
        // current values; views hear of it only if a text changed.
        _rows[at] = std::move(row);
        const QModelIndex index_at = index(static_cast<int>(at));
        if (changed) emit dataChanged(index_at, index_at);
      }
      ++at;
      ++next;
    }
  }
}

std::optional<int> MeetingListModel::row_of(std::int64_t meeting_id) const {
  for (std::size_t i = 0; i < _rows.size(); ++i)
    if (_rows[i].key.id == meeting_id) return static_cast<int>(i);
  // Absent can also mean that the meeting lies on a page not read yet.
  return std::nullopt;
}

}  // namespace qvlf
