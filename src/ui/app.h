#pragma once
// The main window: the sidebar (the brand, Record/Stop with its timer and level, the meeting list, Settings and
// Import), the selected meeting in the pane beside it, the status line, and the jobs its one worker runs.
#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/meetings.h"
#include "core/audio/player.h"
#include "frame/paths.h"
#include "ui/ui_queue.h"
#include "ui/worker.h"

class QLabel;
class QProgressBar;
class QTimer;

namespace qvlf {

class Dialogs;
class MeetingList;
class MeetingPane;
class MeetingSearch;
class SearchField;
class SearchIndexBuild;
struct IndexReport;
struct SearchOutcome;
class PlayerStrip;
class SettingsWindow;
class ThemedButton;
class WindowDriver;

// Runs the main window over `engine`, which `config` was read for, until it closes; returns the exit status.
// The window and its worker are gone when this returns, so the caller may destroy the engine. Qt is given the
// program's name alone: the command line is ours, and Qt's options there (-platform, -style, -reverse) are not.
int run_window(const Home& home, Meetings& engine, Settings settings, const std::string& program_name);

// How often the recorder's time and level, and the playing position, are shown again; nothing ticks otherwise.
inline constexpr int TICK_INTERVAL_MS = 200;

// What the window reaches outside itself besides the engine; empty members mean the real thing.
struct WindowOptions {
  std::shared_ptr<Dialogs> dialogs;      // empty: Qt's message boxes and file dialogs
  std::shared_ptr<AudioSink> audio_out;  // where playback goes; empty: the desktop's default output
};

// What the import dialog offers.
inline const char* const IMPORT_FILTER =
    "Audio and video (*.mp3 *.m4a *.aac *.wav *.ogg *.oga *.opus *.flac *.webm *.mp4 *.mov *.mkv *.wma *.aiff *.aif)";

// Thread: main thread only, except _post, which the worker's jobs call. `engine` must outlive the window; the
// window's destructor waits for its worker's job to return.
class MeetingNotesApp : public QMainWindow {
  Q_OBJECT
 public:
  MeetingNotesApp(const Home& home, Meetings& engine, Settings settings, WindowOptions options = {});
  ~MeetingNotesApp() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  friend class WindowDriver;

  // The UI queue: any thread posts, and a post to an empty queue schedules a drain on the main thread.
  void _post(std::function<void()> callable);
  void _drain();  // runs what was posted until the queue is empty
  // Runs an engine call made on the main thread: an error is logged and shown on the status line, never
  // allowed to take the window down.
  void _edge(const std::function<void()>& action);

  void _build_sidebar(QWidget* root);

  // The list and the selected meeting.
  void _refresh_list();
  void _select(std::int64_t meeting_id);
  void _render(const Notes* notes = nullptr);
  void _rename(const std::string& typed);
  void _delete();
  void _export();
  void _status(const std::string& text);

  // Searching the library from the list's field; a hit opens its meeting at the line it found.
  void _on_query(const std::string& typed);
  void _show_found(const SearchOutcome& outcome);
  void _open_hit(std::int64_t meeting_id, std::optional<std::int64_t> line);
  // The search index's build, which a library from before the index gets: its progress on the status line while
  // nothing else is said there.
  void _on_index(const IndexReport& report);

  // Recording and processing.
  void _toggle_record();
  void _start_record();
  void _stop_record();
  // While a recording runs or something plays: the recorder's counters and the player's position. Stops itself
  // once neither is so.
  void _tick();
  void _start_ticking();
  void _process(std::int64_t meeting_id);
  // While a meeting records with automatic transcription on, the model is fetched (when it is not on disk yet),
  // so that Stop does not wait for it; the engine loads it as the recording starts.
  void _fetch_model_while_recording();
  // A line decoded while `meeting_id` records: kept for its transcript view, shown at once when that is on screen.
  void _on_live_line(std::int64_t meeting_id, const Segment& line);
  std::vector<Segment> _segments_of(std::int64_t meeting_id);
  void _on_progress(const Progress& progress);
  void _on_download(const DownloadProgress& progress);
  void _done(std::int64_t meeting_id, const Notes& notes);
  void _fail(const std::string& message);
  void _set_busy(bool busy);
  // True when the window may close; the engine is closed and the worker told to stop by then.
  bool _on_close();

  // Playback: a click on a time plays the meeting's recording from there.
  void _play_at(std::int64_t meeting_id, double at);

  // Import: a file made elsewhere becomes a meeting on the worker, then is processed like a stopped recording.
  void _import();
  void _on_import_progress(double fraction);
  void _imported(const Meeting& meeting);
  void _import_failed(const std::string& message);
  bool _importing() const { return static_cast<bool>(_import_cancel); }

  // Settings.
  void _open_settings();
  void _on_settings(const Settings& settings);

  const Home _home;
  Meetings& _engine;
  Settings _config;
  const std::shared_ptr<Dialogs> _dialogs;
  const std::shared_ptr<UiQueue> _queue;
  bool _busy = false;
  bool _closed = false;
  std::optional<std::int64_t> _selected;
  std::shared_ptr<std::atomic<bool>> _import_cancel;  // set while an import runs; the job holds it too
  QPointer<SettingsWindow> _settings_win;

  // Widgets, owned by Qt's parent chain.
  ThemedButton* _record_btn = nullptr;
  QLabel* _capture_note = nullptr;
  QLabel* _timer = nullptr;
  QProgressBar* _meter = nullptr;
  SearchField* _search_field = nullptr;
  MeetingList* _list = nullptr;
  ThemedButton* _import_btn = nullptr;
  PlayerStrip* _strip = nullptr;
  MeetingPane* _pane = nullptr;
  QLabel* _status_label = nullptr;
  QTimer* _ticker = nullptr;

  // Joined before the widgets its answers reach go.
  std::unique_ptr<MeetingSearch> _search;
  std::unique_ptr<SearchIndexBuild> _index_build;  // empty for a library open read-only
  std::string _index_note;  // what the build last put on the status line
  // Last: joined before anything its jobs post to or read goes.
  Worker _worker;
};

}  // namespace qvlf
