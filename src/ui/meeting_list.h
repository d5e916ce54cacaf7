#pragma once
// The sidebar's list of meetings, newest first: one row per meeting, kept across refreshes while its meeting is
// listed, the selected one highlighted. A press on a row asks the owner to select it; the list selects nothing
// by itself.
#include <QScrollArea>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/store.h"

class QLabel;
class QVBoxLayout;

namespace qvlf {

class ThemedFrame;
class WindowDriver;

// The one-line summary of a meeting: local start time, duration, state word, and in the long form the input.
std::string _subtitle(const Meeting& meeting, bool long_form = false);

class MeetingList : public QScrollArea {  // Thread: main thread only.
  Q_OBJECT
 public:
  // `empty_state` shows while the library is empty; `on_select` runs when a row is pressed.
  MeetingList(QWidget* parent, std::string empty_state, std::function<void(std::int64_t)> on_select);

  // Shows `meetings` in the given order: rows of meetings no longer listed go, new ones are made, the others
  // change only the texts that changed.
  void show_meetings(const std::vector<Meeting>& meetings);
  // Highlights the row of `meeting_id` alone (none when absent or not listed).
  void highlight(std::optional<std::int64_t> meeting_id);

 private:
  friend class WindowDriver;
  ThemedFrame* _row(const Meeting& meeting);

  const std::string _empty_state;
  const std::function<void(std::int64_t)> _on_select;
  std::optional<std::int64_t> _highlighted;
  QWidget* _body = nullptr;
  QVBoxLayout* _rows_layout = nullptr;  // the rows in list order, then a stretch
  QLabel* _empty_label = nullptr;       // the empty-state text while the library is empty
  std::map<std::int64_t, ThemedFrame*> _rows;  // kept across refreshes while their meeting is listed
  std::vector<std::int64_t> _order;            // _rows' ids in list order
};

}  // namespace qvlf
