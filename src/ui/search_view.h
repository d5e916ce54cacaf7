#pragma once
// The meeting list's search: the field at the top of the list, the rows of what it found, and the link to the
// search thread whose newest answer alone reaches the list.
#include <QFont>
#include <QLineEdit>
#include <QStringList>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/library/search.h"
#include "ui/row_painting.h"
#include "ui/theme.h"

namespace qvlf {

class UiQueue;

inline constexpr const char* SEARCH_PLACEHOLDER = "Search meetings";
inline constexpr int SEARCH_DEBOUNCE_MS = 150;  // a pause in typing this long starts a search

// A text as the window draws it with the parts a search matched marked.
struct MarkedText {
  QString text;
  std::vector<std::pair<int, int>> marks;  // start and length of each marked part in `text`'s UTF-16 units, in order

  QStringList marked() const;  // the marked parts themselves
};

// `text` with the byte ranges the store found marked. Ranges that cannot belong to `text` (past its end, empty,
// overlapping the one before) are left out rather than cutting it wrongly.
MarkedText marked_text(std::string_view text, const std::vector<TextRange>& ranges);

// What one found meeting shows: its title and summary line as a meeting row has them, then the matching line
// with its time. Plain text throughout, so markup in a title or in what was said shows as typed.
struct HitRow {
  std::int64_t meeting_id = 0;
  std::optional<std::int64_t> line_ordinal;  // the line to open at; absent when only the title matched
  MarkedText title;
  QString subtitle;
  QString clock;  // the line's start; empty without a line
  MarkedText line;
};

// The search field. Thread: main thread only.
class SearchField : public QLineEdit {
  Q_OBJECT
 public:
  // `on_query` runs with the text (blanks around it dropped) once typing pauses for SEARCH_DEBOUNCE_MS, and at once
  // with "" when a search stood and the field is emptied or holds only blanks (Escape empties it).
  SearchField(QWidget* parent, std::function<void(const std::string&)> on_query);

  // Runs a pending query now instead of at the end of the pause (tests, and Return).
  void flush();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _edited();
  void _report(const std::string& query);

  std::function<void(const std::string&)> _on_query;
  std::string _reported;  // the query last handed on, "" for none
  QTimer _pause;
};

// Rows not yet laid out are prepared a few at a time, and no more once this time is spent in one turn of the event
// loop: laying out a row's text costs a few tens of microseconds, two hundred of them on a busy machine well over a
// frame.
inline constexpr int SEARCH_ROW_BUDGET_MS = 4;

// Every hit of an answer drawn by one widget, top to bottom: each hit's title, its summary line and the matching
// line with its time, the searched words in the accent colour. Each row's text is shaped once and its height
// kept per width; painting draws only the rows in view. A press on a row runs `on_press` with its index.
// Screen readers see a list with an item per shown row (its title as name, the rest as description) that can
// be pressed.
// Thread: main thread only.
class SearchHitList : public QWidget {
  Q_OBJECT
 public:
  SearchHitList(QWidget* parent, std::function<void(std::size_t)> on_press);
  ~SearchHitList() override;

  // Shows `hits` in their order in place of any shown before: the first rows at once, the rest over the next
  // turns of the event loop, SEARCH_ROW_BUDGET_MS at a time.
  void set_hits(std::vector<HitRow> hits);
  const std::vector<HitRow>& hits() const { return _hits; }
  // How many of the hits have their row laid out and shown, the first ones first.
  std::size_t rows_shown() const { return _rows.size(); }
  // Draws the rows of `meeting_id` on the selected fill (none when absent).
  void set_highlighted(std::optional<std::int64_t> meeting_id);
  std::optional<std::int64_t> highlighted() const { return _highlighted; }

  // Runs what a press on shown row `index` runs (assistive tools press rows this way).
  void press(std::size_t index);

  // Shown row `index`'s filled box at the current width, and the row under `point` (none in the gaps).
  QRect hit_rect(std::size_t index) const;
  std::optional<std::size_t> hit_at(const QPoint& point) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // Text sizes and the gaps around them: a meeting row's (RowLook).
  static constexpr int TITLE_SIZE = RowLook::TITLE_SIZE, SUBTITLE_SIZE = RowLook::SUBTITLE_SIZE,
                       LINE_SIZE = RowLook::LINE_SIZE;
  static constexpr int PAD_X = RowLook::PAD_X, PAD_Y = RowLook::PAD_Y, SPACING = RowLook::SPACING,
                       ROW_GAP = RowLook::ROW_GAP, RADIUS = RowLook::RADIUS;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Row;  // one hit's texts, shaped, and laid out at the width last asked for
  // Row tops (and the total height last) for one width, over the rows prepared so far.
  struct Placement {
    int width = -1;
    std::vector<int> tops;
  };
  const Placement& placement(int width) const;
  int row_height(std::size_t index, int width) const;
  void prepare();  // prepares rows for a turn's budget, and asks for the next turn while some are left

  std::function<void(std::size_t)> _on_press;
  std::vector<HitRow> _hits;
  std::vector<std::unique_ptr<Row>> _rows;  // the first _rows.size() hits, prepared
  std::uint64_t _round = 0;                 // bumped by set_hits, so a turn for older hits does nothing
  std::optional<std::int64_t> _highlighted;
  RowLook _look;  // fonts at the widget's font, as the meeting rows draw them
  mutable int _last_width = 0;                  // the width rows are prepared at: the newest asked for
  mutable std::vector<Placement> _placements;  // the last few widths asked for, newest last
};

// The window's side of searching: queries go to a SearchWorker (made at the first query, so a window that never
// searches never opens a second connection); its answers come back through the UI queue, and only the answer to
// the query standing now is shown. Thread: main thread only (the worker's own thread aside).
class MeetingSearch {
 public:
  // `wake`, when given, runs on the search thread after each answer is queued, so the owner can run the queue
  // sooner than its next regular pass; it must be safe to call from another thread.
  MeetingSearch(std::filesystem::path database, std::shared_ptr<UiQueue> queue,
                std::function<void(const SearchOutcome&)> show, std::function<void()> wake = {});
  ~MeetingSearch();  // stops the search thread; answers still queued are dropped
  MeetingSearch(const MeetingSearch&) = delete;
  MeetingSearch& operator=(const MeetingSearch&) = delete;

  // What the field holds now. Blank ends the search: nothing more is shown for earlier queries.
  void set_query(const std::string& typed);
  bool active() const { return !_query.empty(); }
  const std::string& query() const { return _query; }

 private:
  struct Wanted {
    std::uint64_t generation = 0;  // the only answer shown; 0 for none
    std::function<void(const SearchOutcome&)> show;
  };

  std::filesystem::path _database;
  std::shared_ptr<UiQueue> _queue;
  std::function<void()> _wake;
  std::shared_ptr<Wanted> _wanted;  // answers in the queue hold it weakly
  std::string _query;
  std::unique_ptr<SearchWorker> _worker;
};

}  // namespace qvlf
