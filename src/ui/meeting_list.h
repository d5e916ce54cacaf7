#pragma once
// The sidebar's list of meetings, newest first: one row per meeting, kept across refreshes while its meeting is
// listed, the selected one highlighted. A press on a row asks the owner to select it; the list selects nothing
// by itself. While a search stands the list shows what it found instead, and the meetings come back when it ends.
#include <QScrollArea>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/search.h"
#include "core/library/store.h"

class QLabel;
class QVBoxLayout;

namespace qvlf {

class SearchHitList;
class ThemedFrame;
class WindowDriver;

// The one-line summary of a meeting: local start time, duration, state word, and in the long form the input.
std::string _subtitle(const Meeting& meeting, bool long_form = false);

class MeetingList : public QScrollArea {  // Thread: main thread only.
  Q_OBJECT
 public:
  // `empty_state` shows while the library is empty; `on_select` runs when a row is pressed, `on_hit` when a
  // search hit is, with its meeting and the ordinal of the line it shows (absent when only the title matched).
  MeetingList(QWidget* parent, std::string empty_state, std::function<void(std::int64_t)> on_select,
              std::function<void(std::int64_t, std::optional<std::int64_t>)> on_hit = {});
  ~MeetingList() override;

  // Shows `meetings` in the given order: rows of meetings no longer listed go, new ones are made, the others
  // change only the texts that changed.
  void show_meetings(const std::vector<Meeting>& meetings);
  // Highlights the row of `meeting_id` alone (none when absent or not listed).
  void highlight(std::optional<std::int64_t> meeting_id);

  // A search's answer in place of the meetings, in its order, all its rows drawn by one widget; no matches shows
  // `nothing` instead.
  void show_hits(const std::vector<MeetingMatch>& matches, const std::string& nothing);
  // The meetings again, as show_meetings last had them.
  void end_search();
  bool searching() const { return _searching; }
  // The rows of the answer shown, top to bottom.
  SearchHitList* hit_list() const { return _hit_list; }

 private:
  friend class WindowDriver;
  ThemedFrame* _row(const Meeting& meeting);
  void _clear_nothing();
  void _show_body(QWidget* body);  // shows `body`, hiding the other

  const std::string _empty_state;
  const std::function<void(std::int64_t)> _on_select;
  std::optional<std::int64_t> _highlighted;
  QWidget* _body = nullptr;
  QVBoxLayout* _rows_layout = nullptr;  // the rows in list order, then a stretch
  QLabel* _empty_label = nullptr;       // the empty-state text while the library is empty
  std::map<std::int64_t, ThemedFrame*> _rows;  // kept across refreshes while their meeting is listed
  std::vector<std::int64_t> _order;            // _rows' ids in list order

  const std::function<void(std::int64_t, std::optional<std::int64_t>)> _on_hit;
  bool _searching = false;
  QWidget* _hits_body = nullptr;  // the search's rows, shown in place of _body while a search stands
  QVBoxLayout* _hits_layout = nullptr;
  SearchHitList* _hit_list = nullptr;
  QLabel* _nothing_label = nullptr;  // the sentence shown for an answer without matches
  std::uint64_t _hits_round = 0;     // answers shown and searches ended, counted
};

}  // namespace qvlf
