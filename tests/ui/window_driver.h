#pragma once
// The window under test: the engine it borrows, the window, and the handles tests drive it by. A friend of the
// window's classes, so the window itself keeps its parts private.
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <map>
#include <memory>

#include "core/meetings.h"
#include "ui/app.h"
#include "ui/meeting_list.h"
#include "ui/meeting_model.h"
#include "ui/meeting_pane.h"
#include "ui/player_strip.h"
#include "ui/search_view.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

namespace qvlf {

class WindowDriver {
 public:
  // The engine is made first and goes last, as in the program.
  WindowDriver(const Home& home, const Settings& settings, MeetingsHooks hooks, WindowOptions options)
      : _engine(std::make_unique<Meetings>(home.locations, settings, std::move(hooks))),
        _window(std::make_unique<MeetingNotesApp>(home, *_engine, settings, std::move(options))) {}
  ~WindowDriver() { _window.reset(); }

  MeetingNotesApp& window() const { return *_window; }
  Meetings& engine() const { return *_engine; }
  // Destroys the window alone; returns once its worker has been joined.
  void destroy_window() { _window.reset(); }

  // The window as a whole.
  bool close() { return _window->close(); }
  void show() { _window->show(); }
  bool on_close() { return _window->_on_close(); }
  void post(std::function<void()> callable) { _window->_post(std::move(callable)); }
  void pump() { _window->_drain(); }  // runs what was posted now, without waiting for the queue's own wake-up
  std::string status() const { return _window->_status_label->text().toStdString(); }
  void set_status(const std::string& text) { _window->_status(text); }
  bool busy() const { return _window->_busy; }
  bool importing() const { return _window->_importing(); }
  bool worker_idle() const { return _window->_worker.idle(); }

  // The sidebar.
  ThemedButton* record_btn() const { return _window->_record_btn; }
  QLabel* timer_label() const { return _window->_timer; }
  QProgressBar* meter() const { return _window->_meter; }
  QLabel* capture_note() const { return _window->_capture_note; }
  ThemedButton* import_btn() const { return _window->_import_btn; }
  void toggle_record() { _window->_toggle_record(); }
  void tick() { _window->_tick(); }
  bool ticking() const { return _window->_ticker->isActive(); }
  void process(std::int64_t id) { _window->_process(id); }
  void on_progress(const Progress& report) { _window->_on_progress(report); }

  // The list.
  MeetingList* list() const { return _window->_list; }
  QWidget* list_body() const { return _window->_list->_body; }  // the meetings' view, or the empty-state text
  QListView* list_view() const { return _window->_list->_view; }
  MeetingListModel* list_model() const { return _window->_list->_model; }
  QWidget* hits_body() const { return _window->_list->_hits_body; }
  // The meetings listed so far, top to bottom.
  std::vector<std::int64_t> row_order() const {
    std::vector<std::int64_t> ids;
    for (int row = 0; row < list_model()->rowCount(); ++row) ids.push_back(list_model()->id_at(row));
    return ids;
  }
  // The meetings whose rows are drawn selected.
  std::vector<std::int64_t> highlighted_rows() const {
    std::vector<std::int64_t> ids;
    for (const QModelIndex& index : list_view()->selectionModel()->selectedIndexes())
      ids.push_back(list_model()->id_at(index.row()));
    return ids;
  }
  QModelIndex row_index(std::int64_t id) const {
    const std::optional<int> row = list_model()->row_of(id);
    return row ? list_model()->index(*row) : QModelIndex();
  }
  // The summary line of `id`'s row ("" when not listed).
  std::string row_subtitle(std::int64_t id) const {
    return row_index(id).data(MeetingListModel::SubtitleRole).toString().toStdString();
  }
  // Where `id`'s row is in the view's viewport, scrolled into view first.
  QPoint row_center(std::int64_t id) const {
    list_view()->scrollTo(row_index(id));
    return list_view()->visualRect(row_index(id)).center();
  }
  void refresh_list() { _window->_refresh_list(); }
  // Empties the list as a window that has listed nothing yet has it, so the next refresh makes every row.
  void forget_list_rows() {
    list_model()->merge(std::vector<Meeting>{});
    list_model()->_at_end = false;
  }
  std::optional<std::int64_t> selected() const { return _window->_selected; }
  void select(std::int64_t id) { _window->_select(id); }

  // Searching.
  SearchField* search_field() const { return _window->_search_field; }
  std::uint64_t answers_shown() const { return _window->_list->_hits_round; }  // answers and ends of searches

  // The pane.
  MeetingPane* pane() const { return _window->_pane; }
  QLineEdit* title_entry() const { return _window->_pane->_title; }
  QLabel* meta_label() const { return _window->_pane->_meta; }
  ThemedButton* export_btn() const { return _window->_pane->_export_btn; }
  ThemedButton* delete_btn() const { return _window->_pane->_delete_btn; }
  PillSegment* view_seg() const { return _window->_pane->_views; }
  QProgressBar* progress() const { return _window->_pane->_progress; }
  QScrollArea* pane_scroll() const { return _window->_pane->_scroll; }
  QWidget* pane_body() const { return _window->_pane->_body; }
  void render() { _window->_render(); }
  void rename() { _window->_rename(title_entry()->text().toStdString()); }
  std::size_t transcript_lines() const { return _window->_pane->_transcript_lines(); }
  std::size_t transcript_total() const { return _window->_pane->_transcript_total(); }
  void more_transcript(std::size_t count) { _window->_pane->_more_transcript(count); }

  // The player strip.
  PlayerStrip* player_strip() const { return _window->_strip; }
  Player* player() const { return _window->_strip->_player.get(); }
  std::optional<std::int64_t> playing() const { return _window->_strip->playing(); }
  ThemedButton* play_btn() const { return _window->_strip->_play_btn; }
  QLabel* play_position() const { return _window->_strip->_position; }
  QLabel* play_duration() const { return _window->_strip->_duration; }
  ThemedButton* play_stop_btn() const { return _window->_strip->_stop_btn; }

  // Settings
  const Settings& config() const { return _window->_config; }
  void open_settings() { _window->_open_settings(); }
  SettingsWindow* settings_window() const { return _window->_settings_win; }

 private:
  std::unique_ptr<Meetings> _engine;
  std::unique_ptr<MeetingNotesApp> _window;
};

}  // namespace qvlf
