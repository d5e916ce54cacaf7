#pragma once
// The sidebar's list of meetings, newest first: one view over the library's meetings, read a page at a time as it
// scrolls, so the oldest of thousands is reached by scrolling. The selected meeting's row is highlighted; picking a
// row (a press, the arrow keys, a screen reader's select) asks the owner to select its meeting, and the highlight
// follows what the owner then selects. While a search stands the list shows what it found instead, and the
// meetings come back, where they were, when it ends.
#include <QItemSelection>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/search.h"
#include "core/library/store.h"
#include "ui/meeting_model.h"

class QLabel;
class QListView;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace qvlf {

class SearchHitList;
class WindowDriver;

// The one-line summary of a meeting: local start time, duration, state word, and in the long form the input.
std::string _subtitle(const Meeting& meeting, bool long_form = false);

class MeetingList : public QWidget {  // Thread: main thread only.
  Q_OBJECT
 public:
  // `read` reads the library's pages (MeetingListModel); `on_error` hears why a page read while scrolling failed.
  // `empty_state` shows while the library is empty; `on_select` runs when a row is picked, `on_hit` when a
  // search hit is, with its meeting and the ordinal of the line it shows (absent when only the title matched).
  MeetingList(QWidget* parent, std::string empty_state, MeetingListModel::PageReader read,
              std::function<void(const std::string&)> on_error, std::function<void(std::int64_t)> on_select,
              std::function<void(std::int64_t, std::optional<std::int64_t>)> on_hit = {});
  ~MeetingList() override;

  // Reads the listed meetings again (MeetingListModel::refresh): rows that stay keep their place, the selection
  // and the scroll position stay. Throws what the read throws, the rows left as they were.
  void refresh();
  // The newest meeting listed; none while the library is empty.
  std::optional<std::int64_t> newest() const;
  // Highlights the row of `meeting_id` alone, now or once scrolling reads its page (none when absent).
  void highlight(std::optional<std::int64_t> meeting_id);

  // A search's answer in place of the meetings, in its order, all its rows drawn by one widget; no matches shows
  // `nothing` instead.
  void show_hits(const std::vector<MeetingMatch>& matches, const std::string& nothing);
  // The meetings again, as they were left.
  void end_search();
  bool searching() const { return _searching; }
  // The rows of the answer shown, top to bottom.
  SearchHitList* hit_list() const { return _hit_list; }

 private:
  friend class WindowDriver;
  void _apply_highlight();  // selects _highlighted's row in the view, when listed
  void _picked(const QItemSelection& chosen);  // the user changed the view's selection
  void _show_empty();       // the empty-state text in place of the view while nothing is listed
  void _clear_nothing();

  const std::string _empty_state;
  const std::function<void(std::int64_t)> _on_select;
  std::optional<std::int64_t> _highlighted;
  QStackedLayout* _pages = nullptr;  // the meetings, or the search's rows
  QWidget* _body = nullptr;          // the meetings' page: the view, or the empty-state text
  QListView* _view = nullptr;
  MeetingListModel* _model = nullptr;
  QLabel* _empty_label = nullptr;
  bool _applying = false;  // the view's selection is being set from _highlighted, not by the user

  const std::function<void(std::int64_t, std::optional<std::int64_t>)> _on_hit;
  bool _searching = false;
  QScrollArea* _hits_scroll = nullptr;
  QWidget* _hits_body = nullptr;  // the search's rows, shown in place of _body while a search stands
  QVBoxLayout* _hits_layout = nullptr;
  SearchHitList* _hit_list = nullptr;
  QLabel* _nothing_label = nullptr;  // the sentence shown for an answer without matches
  std::uint64_t _hits_round = 0;     // answers shown and searches ended, counted
};

}  // namespace qvlf
