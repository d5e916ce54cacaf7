#pragma once
// The meeting list's search: the field at the top of the list, the rows of what it found, and the link to the
// search thread whose newest answer alone reaches the list.
#include <QLineEdit>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/search.h"
#include "ui/theme.h"

class QLabel;

namespace qvlf {

class UiQueue;

inline constexpr const char* SEARCH_PLACEHOLDER = "Search meetings";
inline constexpr int SEARCH_DEBOUNCE_MS = 150;  // a pause in typing this long starts a search

// Rich text showing `text` with the byte ranges emphasised. Everything else is escaped, so markup in a title or
// in what was said shows as typed.
QString highlighted_html(std::string_view text, const std::vector<TextRange>& ranges);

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

// A found meeting in the list: its title and summary line as a meeting row has them, then the matching line with
// its time, the searched words emphasised in both. Pressing it runs `on_press`. Thread: main thread only.
class SearchHitRow : public ThemedFrame {
  Q_OBJECT
 public:
  SearchHitRow(QWidget* parent, const MeetingMatch& match, const QString& subtitle, std::function<void()> on_press);

  std::int64_t meeting_id() const { return _meeting_id; }
  QLabel* title_label() const { return _title; }
  QLabel* line_label() const { return _line; }  // null when only the title matched

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::int64_t _meeting_id;
  std::function<void()> _on_press;
  QLabel* _title = nullptr;
  QLabel* _line = nullptr;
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
