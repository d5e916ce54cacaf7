#pragma once
// The main window: the meeting list, one meeting's notes or transcript, recording, processing on one worker
// thread, and the settings window's result.
#include <QMainWindow>
#include <QPointer>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frame/paths.h"
#include "base/json.h"
#include "core/meetings.h"
#include "core/player.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace qvlf {

class Dialogs;
class PillSegment;
class SettingsWindow;
class ThemedButton;
class ThemedFrame;
class UiQueue;

// Builds the main window over the given home and runs the event loop until it closes. Returns the exit status.
int run_window(const Home& home, int argc, char** argv);

inline constexpr std::array<std::string_view, 2> VIEWS = {"Notes", "Transcript"};
inline constexpr int PUMP_INTERVAL_MS = 40;
inline constexpr int TICK_INTERVAL_MS = 200;
inline constexpr std::size_t TRANSCRIPT_BATCH = 200;  // transcript lines added at a time while scrolling

// The one-line summary of a meeting: local start time, duration, state word, and in the long form the input.
std::string _subtitle(const Meeting& meeting, bool long_form = false);

// What the window reaches outside itself; empty members mean the real thing. Tests plug in fakes.
struct WindowOptions {
  MeetingsHooks hooks;
  std::shared_ptr<Dialogs> dialogs;      // empty: Qt's message boxes and file dialogs
  std::shared_ptr<AudioSink> audio_out;  // where playback goes; empty: the default output through PortAudio
};

// What the import dialog offers.
inline const char* const IMPORT_FILTER =
    "Audio and video (*.mp3 *.m4a *.aac *.wav *.ogg *.oga *.opus *.flac *.webm *.mp4 *.mov *.mkv *.wma *.aiff *.aif)";

// Thread: every member runs on the main thread except _post. The operations are public so that tests can drive
// them exactly as the widgets do.
class MeetingNotesApp : public QMainWindow {
  Q_OBJECT
 public:
  explicit MeetingNotesApp(const Home& home, WindowOptions options = {});
  ~MeetingNotesApp() override;

  // The UI queue.
  void _post(std::function<void()> callable);
  void _pump();

  // Layout.
  void _build_ui();
  void _build_sidebar();
  void _build_detail();
  void _build_statusbar();

  // List and detail.
  void _refresh_list();
  ThemedFrame* _row(int index, const Meeting& meeting);
  void _highlight();
  void _select(std::int64_t meeting_id);
  void _on_view(const std::string& value);
  void _render();
  void _render_notes(const Meeting& meeting);
  void _render_transcript(const Meeting& meeting);
  // Appends up to `count` more transcript lines to the pane.
  void _more_transcript(std::size_t count);
  // The pane scrolled or changed height: near the end of a transcript, its next lines.
  void _on_pane_scroll();
  int _section(int row, const std::string& title);
  int _message(int row, const std::string& text);
  // With `at`, the card's time plays the selected meeting's recording from that second when clicked.
  int _note_card(int row, const std::string& text, const std::string& timestamp, const std::string& due = "",
                 std::optional<double> at = std::nullopt);
  void _rename();
  void _delete();
  void _export();
  void _status(const std::string& text);

  // Recording and processing.
  void _toggle_record();
  void _start_record();
  void _stop_record();
  void _tick();
  void _process(std::int64_t meeting_id);
  void _on_progress(const Progress& progress);
  void _done(std::int64_t meeting_id, const Notes& notes);
  void _fail(const std::string& message);
  void _set_busy(bool busy);
  // True when the window may close; the engine is closed by then.
  bool _on_close();

  // Playback: a click on a time plays the meeting's recording from there.
  void _play_at(std::int64_t meeting_id, double at);
  void _toggle_play();
  void _stop_play();
  void _update_player_strip();  // from the player's state; on every tick while the strip shows

  // Import: a file made elsewhere becomes a meeting on the worker, then is processed like a stopped recording.
  void _import();
  void _on_import_progress(double fraction);
  void _imported(const Meeting& meeting);
  void _import_failed(const std::string& message);

  // Settings.
  void _open_settings();
  void _on_settings(const Json& config);

  // Runs an engine call made on the main thread: an error is logged and shown on the status line, never
  // allowed to take the window down.
  void _edge(const std::function<void()>& action);

  // Jobs still running on a worker; shared so it can be read after the window is gone.
  std::shared_ptr<std::atomic<int>> workers() const { return _workers; }

  // State, in the order the constructor sets it.
  const Home _home;
  Json _config;
  std::shared_ptr<Meetings> meetings;  // shared with the worker, which may outlive the window
  bool _busy = false;
  std::optional<std::int64_t> _selected;
  std::map<std::int64_t, ThemedFrame*> _rows;  // kept across refreshes while their meeting is listed
  std::vector<std::int64_t> _row_order;  // _rows' ids in list order
  QPointer<SettingsWindow> _settings_win;

  // Widgets.
  ThemedButton* record_btn = nullptr;
  QLabel* timer_label = nullptr;
  QProgressBar* meter = nullptr;
  QLabel* capture_note = nullptr;
  QScrollArea* list_frame = nullptr;
  QWidget* detail = nullptr;
  QLineEdit* title_entry = nullptr;
  QLabel* meta_label = nullptr;
  ThemedButton* export_btn = nullptr;
  ThemedButton* delete_btn = nullptr;
  PillSegment* view_seg = nullptr;
  QProgressBar* progress = nullptr;
  QScrollArea* pane = nullptr;
  QLabel* status_label = nullptr;
  ThemedButton* import_btn = nullptr;
  QWidget* player_strip = nullptr;  // hidden until something plays
  ThemedButton* play_btn = nullptr;
  QLabel* play_position = nullptr;
  QLabel* play_duration = nullptr;
  ThemedButton* play_stop_btn = nullptr;

  // The player, made at the first play; the meeting it plays.
  Player* player() const { return _player.get(); }
  std::optional<std::int64_t> _playing;
  bool importing() const { return static_cast<bool>(_import_cancel); }

  // The content widgets the list and the pane are rebuilt into.
  QWidget* list_body() const { return _list_body; }
  QWidget* pane_body() const { return _pane_body; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_list_body();
  QGridLayout* _fresh_pane();

  std::shared_ptr<Dialogs> _dialogs;
  std::shared_ptr<UiQueue> _ui_queue;  // shared with the worker, so a late post after close lands safely
  std::shared_ptr<std::atomic<int>> _workers = std::make_shared<std::atomic<int>>(0);
  QWidget* _list_body = nullptr;
  QVBoxLayout* _list_rows = nullptr;  // the rows in list order, then a stretch
  QLabel* _empty_label = nullptr;     // the empty-state text while the library is empty
  QWidget* _pane_body = nullptr;
  QGridLayout* _pane_grid = nullptr;
  QWidget* _record_area = nullptr;
  bool _closed = false;
  std::shared_ptr<AudioSink> _audio_out;
  std::unique_ptr<Player> _player;
  std::shared_ptr<std::atomic<bool>> _import_cancel;  // set while an import runs

  // The transcript shown in the pane and how far its lines are made.
  struct TranscriptFeed {
    std::int64_t meeting = 0;
    std::vector<Segment> segments;
    std::size_t next = 0;  // the first segment without a line yet
    int batches = 0;       // pane rows used
    int clock_width = 0;
  };
  std::unique_ptr<TranscriptFeed> _transcript;

 public:
  // Transcript lines made so far, and in all (tests and the benchmark read them).
  std::size_t transcript_lines() const { return _transcript ? _transcript->next : 0; }
  std::size_t transcript_total() const { return _transcript ? _transcript->segments.size() : 0; }
};

}  // namespace qvlf
