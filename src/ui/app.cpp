#include "ui/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <stop_token>

#include "base/log.h"
#include "base/unicode.h"
#include "core/audio/audio_import.h"
#include "core/library/search_index.h"
#include "core/notes/export.h"
#include "frame/brand.h"
#include "frame/config.h"
#include "ui/app_icon.h"
#include "ui/dialogs.h"
#include "ui/meeting_list.h"
#include "ui/meeting_pane.h"
#include "ui/placement.h"
#include "ui/platform_words.h"
#include "ui/player_strip.h"
#include "ui/search_view.h"
#include "ui/settings_window.h"
#include "ui/theme.h"

namespace qvlf {
namespace {

constexpr const char* RECORD_TEXT = "\u25CF Record";
constexpr const char* STOP_TEXT = "\u25A0 Stop";
constexpr int METER_STEPS = 1000;
constexpr const char* IMPORT_TEXT = "Import\u2026";
constexpr const char* CANCEL_IMPORT_TEXT = "Cancel import";

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

MeetingNotesApp::MeetingNotesApp(const Home& home, Meetings& engine, Settings settings, WindowOptions options)
    : _home(home),
      _engine(engine),
      _config(std::move(settings)),
      _dialogs(options.dialogs ? options.dialogs : qt_dialogs()),
      _queue(std::make_shared<UiQueue>(
          [this] { QMetaObject::invokeMethod(this, [this] { _drain(); }, Qt::QueuedConnection); })) {
  setAttribute(Qt::WA_StyledBackground);
  setProperty("qvlfRole", "bg");
  setWindowTitle(qs(_home.brand.app_name));
  resize(980, 720);
  setMinimumSize(840, 600);
  set_appearance(_config.appearance);
  // Meetings a crashed or killed run left "recording" are finished before anything can record again. The window
  // exists only in window mode, which holds the single-instance lock. A library from a newer version is left as
  // it is: that version recovers them.
  std::size_t recovered = 0;
  std::string recovery_error;
  try {
    if (!_engine.store.read_only()) recovered = _engine.recover_interrupted().recovered.size();
  } catch (...) {
    recovery_error = message_of(std::current_exception());
    log("[UI] " + recovery_error);
  }

  auto* root = new QWidget(this);
  setCentralWidget(root);
  QGridLayout* layout = grid_layout(root);
  layout->setColumnStretch(1, 1);
  layout->setRowStretch(1, 1);
  _build_sidebar(root);
  _strip = new PlayerStrip(nullptr, this, options.audio_out,
                           [this](const std::function<void()>& action) { _edge(action); });
  PaneActions actions;
  actions.rename = [this](const std::string& typed) {
    if (!_closed) _edge([this, typed] { _rename(typed); });
  };
  actions.export_meeting = [this] { _edge([this] { _export(); }); };
  actions.delete_meeting = [this] { _edge([this] { _delete(); }); };
  actions.view_changed = [this] { _edge([this] { _render(); }); };
  actions.transcribe = [this](std::int64_t id) { _edge([this, id] { _process(id); }); };
  actions.play = [this](std::int64_t id, double at) { _edge([this, id, at] { _play_at(id, at); }); };
  actions.notes = [this](std::int64_t id) { return _engine.notes_for(id); };
  actions.segments = [this](std::int64_t id) { return _segments_of(id); };
  _pane = new MeetingPane(root, _home.brand.ready_state, _strip, std::move(actions));
  grid(layout, _pane, 0, 1, {}, {}, 2, 1);
  _status_label = body(root, "", 12);
  grid(layout, _status_label, 2, 0, {24, 24, 0, 10}, {}, 1, 2);

  if (!recovery_error.empty()) {
    _status("Something went wrong: " + recovery_error);
  } else if (recovered == 1) {
    _status("Recovered an interrupted recording.");
  } else if (recovered > 1) {
    _status("Recovered " + std::to_string(recovered) + " interrupted recordings.");
  }
  if (_engine.store.read_only()) {
    _status(LIBRARY_READ_ONLY);
  } else {
    // Built off this thread, a bounded transaction at a time; the search reads every line until it is done.
    _index_build = std::make_unique<SearchIndexBuild>(
        _home.locations.meetings_db,
        [queue = _queue, this](const IndexReport& report) { queue->post([this, report] { _on_index(report); }); });
  }
  // Lines decoded while recording come from the engine's transcription job; the destructor unhooks this before
  // anything it reaches goes.
  _engine.set_live_listener([queue = _queue, this](std::int64_t id, const Segment& line) {
    queue->post([this, id, line] { _on_live_line(id, line); });
  });
  // The capture note follows what the engine says of the inputs, on its watch's thread; hooked before the first
  // reading, so no change falls between the two.
  _engine.set_input_listener([queue = _queue, this](const InputChoice& choice) {
    queue->post([this, warning = choice.warning] { _capture_note->setText(qs(warning)); });
  });
  _edge([this] { _capture_note->setText(qs(_engine.capture_warning())); });
  _ticker = new QTimer(this);
  _ticker->setInterval(TICK_INTERVAL_MS);
  connect(_ticker, &QTimer::timeout, this, [this] { _tick(); });
  _edge([this] { _refresh_list(); });
}

MeetingNotesApp::~MeetingNotesApp() {
  _engine.set_live_listener({});  // waits for a line being handed over; none comes after
  _engine.set_input_listener({});
  // A window destroyed without the close request still lets a running job stop early; the worker, the last
  // member, then waits for it.
  if (!_closed) {
    _worker.request_stop();
    try {
      _engine.cancel();
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The UI queue

void MeetingNotesApp::_post(std::function<void()> callable) { _queue->post(std::move(callable)); }

void MeetingNotesApp::_drain() {
  while (std::optional<std::function<void()>> callable = _queue->take()) {
    try {
      (*callable)();
    } catch (...) {
      log("[UI] " + message_of(std::current_exception()));
    }
  }
}

void MeetingNotesApp::_edge(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    const std::string message = message_of(std::current_exception());
    log("[UI] " + message);
    _status("Something went wrong: " + message);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Layout

void MeetingNotesApp::_build_sidebar(QWidget* root) {
  auto* layout = static_cast<QGridLayout*>(root->layout());
  auto* sidebar = new ThemedFrame(root, SURFACE, 0);
  sidebar->setFixedWidth(300);
  grid(layout, sidebar, 0, 0, {}, {}, 2, 1);
  QGridLayout* side = grid_layout(sidebar);
  side->setRowStretch(3, 1);

  auto* header = new QWidget(sidebar);
  QVBoxLayout* header_stack = stack_layout(header);
  stack(header_stack, heading(header, qs(_home.brand.app_name), 15, {.wrap = 250}));
  stack(header_stack, body(header, qs(_home.brand.tagline), 11, MUTED, {.wrap = 250}), {0, 0, 2, 0});
  grid(side, header, 0, 0, {18, 18, 18, 6});

  auto* record_area = new QWidget(sidebar);
  QVBoxLayout* record_stack = stack_layout(record_area);
  _record_btn = primary_button(record_area, RECORD_TEXT, [this] { _edge([this] { _toggle_record(); }); },
                               {.height = 44});
  stack(record_stack, _record_btn);
  _capture_note = body(record_area, "", 11, MUTED, {.wrap = 250});
  stack(record_stack, _capture_note, {0, 0, 8, 0});
  _timer = heading(record_area, "", 22);
  stack(record_stack, _timer, {0, 0, 10, 2});
  _timer->hide();
  _meter = new QProgressBar(record_area);
  _meter->setProperty("qvlfRole", "meter");
  _meter->setRange(0, METER_STEPS);
  _meter->setValue(0);
  _meter->setTextVisible(false);
  _meter->setFixedHeight(6);
  stack(record_stack, _meter, {0, 0, 0, 4});
  _meter->hide();
  grid(side, record_area, 1, 0, {18, 18, 10, 6});

  _search_field = new SearchField(sidebar, [this](const std::string& typed) { _edge([this, typed] { _on_query(typed); }); });
  grid(side, _search_field, 2, 0, {18, 18, 6, 2});
  _list = new MeetingList(
      sidebar, _home.brand.empty_state,
      [this](std::optional<MeetingKey> after, int limit) { return _engine.meetings_page(after, limit); },
      [this](const std::string& message) {
        log("[UI] " + message);
        _status("Something went wrong: " + message);
      },
      [this](std::int64_t id) { _edge([this, id] { _select(id); }); },
      [this](std::int64_t id, std::optional<std::int64_t> line) { _edge([this, id, line] { _open_hit(id, line); }); });
  grid(side, _list, 3, 0, {10, 10, 6, 6});

  auto* footer = new QWidget(sidebar);
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(0, 0, 0, 0);
  footer_row->setSpacing(0);
  footer_row->addWidget(quiet_button(footer, "Settings", [this] { _edge([this] { _open_settings(); }); },
                                     {.width = 100, .height = 30}));
  footer_row->addSpacing(6);
  _import_btn =
      quiet_button(footer, IMPORT_TEXT, [this] { _edge([this] { _import(); }); }, {.width = 100, .height = 30});
  footer_row->addWidget(_import_btn);
  footer_row->addStretch(1);
  footer_row->addWidget(body(footer, qs(std::string("v") + VERSION), 11));
  grid(side, footer, 4, 0, {18, 18, 0, 16});
}

// ---------------------------------------------------------------------------------------------------------------
// The list and the selected meeting

void MeetingNotesApp::_refresh_list() {
  _list->refresh();
  // What the search found may have changed with the library (a rename, a deletion, a new transcript).
  if (_search && _search->active()) _search->set_query(_search->query());
  const std::optional<std::int64_t> newest = _list->newest();
  if (!newest) {
    _render();
    return;
  }
  if (!_selected || !_engine.meeting(*_selected)) {
    _select(*newest);
  } else {
    _list->highlight(_selected);
  }
}

void MeetingNotesApp::_select(std::int64_t meeting_id) {
  if (_strip->playing() && *_strip->playing() != meeting_id) _strip->stop();
  _selected = meeting_id;
  _list->highlight(_selected);
  _render();
}

void MeetingNotesApp::_render(const Notes* notes) {
  const std::optional<Meeting> meeting = _selected ? _engine.meeting(*_selected) : std::nullopt;
  if (meeting) {
    _pane->show_meeting(*meeting, _busy, notes);
  } else {
    _pane->show_none();
  }
}

void MeetingNotesApp::_rename(const std::string& typed) {
  if (!_selected) return;
  const std::string text = unicode::strip(typed);
  const std::optional<Meeting> meeting = _engine.meeting(*_selected);
  if (!meeting || text.empty() || text == meeting->title) return;
  _engine.rename(meeting->id, text);
  _refresh_list();
}

void MeetingNotesApp::_delete() {
  if (!_selected) return;
  const std::optional<Meeting> meeting = _engine.meeting(*_selected);
  if (!meeting) return;
  const QString question = qs("Delete \u201C" + meeting->title +
                              "\u201D?\n\n" + std::string(words::DELETE_REMOVES_ALL) + "This cannot be undone.");
  if (!_dialogs->ask_yes_no(this, qs(_home.brand.app_name), question)) return;
  if (_strip->playing() == meeting->id) _strip->stop();  // before its file goes
  _engine.delete_meeting(meeting->id);
  _selected.reset();
  _refresh_list();
  _status("Deleted.");
}

void MeetingNotesApp::_export() {
  if (!_selected) return;
  const std::optional<Meeting> meeting = _engine.meeting(*_selected);
  if (!meeting) return;
  const std::optional<QString> chosen =
      _dialogs->save_file(this, "Export meeting", qs(safe_filename(meeting->title, meeting->started_at)), ".md",
                          {"Markdown (*.md)", "All files (*.*)"});
  if (!chosen || chosen->isEmpty()) return;
  std::filesystem::path written;
  try {
    written = _engine.export_markdown(meeting->id, std::filesystem::path(chosen->toStdString()));
  } catch (...) {
    _dialogs->show_error(this, qs(_home.brand.app_name),
                         qs("Export failed.\n\n" + message_of(std::current_exception())));
    return;
  }
  _status("Exported to " + written.filename().string());
}

void MeetingNotesApp::_status(const std::string& text) { _status_label->setText(qs(text)); }

void MeetingNotesApp::_on_index(const IndexReport& report) {
  if (report.progress.complete && _index_note.empty()) return;  // it was there already: nothing to tell
  std::string note;
  if (report.error) {
    log("[UI] search index: " + *report.error);
    note = "The search index could not be built (" + *report.error + "). Search still works, more slowly.";
  } else if (report.progress.complete) {
    note = "The search index is ready.";
  } else {
    note = "Preparing the search index: " + std::to_string(static_cast<int>(report.progress.fraction() * 100)) +
           "%. Search works meanwhile, more slowly.";
  }
  // The line is the build's only while nothing else was said there since.
  const std::string shown = _status_label->text().toStdString();
  if (shown.empty() || shown == _index_note) _status(note);
  _index_note = note;
}

// ---------------------------------------------------------------------------------------------------------------
// Search

void MeetingNotesApp::_on_query(const std::string& typed) {
  if (_closed) return;
  if (!_search) {
    // The answer is queued from the search thread; the queue wakes this thread for it.
    _search = std::make_unique<MeetingSearch>(_home.locations.meetings_db, _queue,
                                              [this](const SearchOutcome& outcome) { _show_found(outcome); });
  }
  _search->set_query(typed);
  if (!_search->active()) _list->end_search();
}

void MeetingNotesApp::_show_found(const SearchOutcome& outcome) {
  if (outcome.error) {
    _list->show_hits({}, "The search failed: " + *outcome.error);
    return;
  }
  _list->show_hits(outcome.matches, "Nothing in any meeting matches \u201C" + outcome.query + "\u201D.");
}

void MeetingNotesApp::_open_hit(std::int64_t meeting_id, std::optional<std::int64_t> line) {
  const std::optional<Meeting> meeting = _engine.meeting(meeting_id);
  if (!meeting) {
    _status("That meeting is no longer in the library.");
    return;
  }
  if (_strip->playing() && *_strip->playing() != meeting_id) _strip->stop();
  _selected = meeting_id;
  _list->highlight(_selected);
  if (line) {
    _pane->show_line(*meeting, _busy, *line);
  } else {
    _render();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Recording and processing

void MeetingNotesApp::_toggle_record() {
  if (_engine.recording()) {
    _stop_record();
  } else {
    _start_record();
  }
}

void MeetingNotesApp::_start_record() {
  _strip->stop();  // the speakers would be heard in the recording
  Meeting meeting;
  try {
    meeting = _engine.start_recording();
  } catch (const RecorderError& e) {
    _dialogs->show_error(this, qs(_home.brand.app_name), qs(std::string("Recording could not start.\n\n") + e.what()));
    return;
  }
  _record_btn->setText(STOP_TEXT);
  _record_btn->set_look(ERROR, ERROR);
  _timer->setText(qs(format_clock(0)));
  _timer->show();
  _meter->show();
  _refresh_list();
  _select(meeting.id);
  _status(std::string(words::RECORDING));
  _start_ticking();
  if (_config.auto_transcribe) _fetch_model_while_recording();
}

void MeetingNotesApp::_fetch_model_while_recording() {
  if (_engine.model_ready()) return;
  // Not a busy job: Stop stays pressable, and the transcription Stop starts runs after this one.
  _status("Downloading the speech model. This happens once.");
  _pane->progress_start();
  _worker.start([this](std::stop_token stop) {
    const std::stop_callback on_stop(stop, [this] { _engine.cancel(); });
    bool fetched = false;
    try {
      fetched = _engine.download_model(
          [this](const DownloadProgress& report) { _post([this, report] { _on_download(report); }); });
    } catch (...) {
      log("[Model] " + message_of(std::current_exception()));
    }
    _post([this, fetched] {
      if (_busy) return;  // the transcription after Stop has the status line and the bar now
      _pane->progress_end();
      if (_engine.recording())
        _status(fetched ? std::string(words::RECORDING)
                        : std::string("The speech model could not be downloaded. It is tried again at Stop."));
    });
  });
}

void MeetingNotesApp::_on_live_line(std::int64_t meeting_id, const Segment& line) {
  if (_selected == meeting_id && !_pane->append_live_line(meeting_id, line)) _render();
}

std::vector<Segment> MeetingNotesApp::_segments_of(std::int64_t meeting_id) {
  std::vector<Segment> saved = _engine.segments(meeting_id);
  // Until its transcript is saved, a meeting shows the lines decoded while it recorded.
  if (saved.empty()) return _engine.live_lines(meeting_id);
  return saved;
}

void MeetingNotesApp::_stop_record() {
  const std::optional<Meeting> meeting = _engine.stop_recording();
  _record_btn->setText(RECORD_TEXT);
  // Back to the primary look: Record is again the one prominent action of the sidebar.
  _record_btn->set_look(INK, _PRIMARY_HOVER);
  _timer->hide();
  _meter->hide();
  _meter->setValue(0);
  _refresh_list();
  if (!meeting) return;
  _select(meeting->id);
  if (_config.auto_transcribe) {
    _process(meeting->id);
  } else {
    _status("Saved. " + meeting->clock() + " of audio, not transcribed yet.");
  }
}

void MeetingNotesApp::_tick() {
  if (!_closed && _engine.recording()) {
    _edge([this] {
      if (_engine.recorder.input_gone()) {
        // Unplugged or gone with the sound server: kept like a stopped recording, and the user is told why.
        _stop_record();
        _status(std::string(words::INPUT_GONE));
        return;
      }
      _timer->setText(qs(format_clock(_engine.recorder.elapsed())));
      _meter->setValue(static_cast<int>(std::lround(std::clamp(_engine.recorder.level(), 0.0, 1.0) * METER_STEPS)));
      if (const std::optional<std::string> error = _engine.recorder.error(); error && !error->empty())
        _status("Recording problem: " + *error);
    });
  }
  if (!_closed && _strip->playing()) _edge([this] { _strip->refresh(); });
  // An idle window has nothing to follow: the note under Record comes from the engine's input events.
  if (_closed || (!_engine.recording() && !_strip->playing())) _ticker->stop();
}

void MeetingNotesApp::_start_ticking() {
  if (!_ticker->isActive()) _ticker->start();
}

void MeetingNotesApp::_process(std::int64_t meeting_id) {
  if (_busy) return;
  // Busy disables the Record button, which is Stop while a recording runs: a recording must stay stoppable.
  if (_engine.recording()) {
    _status("Transcription waits until the recording stops.");
    return;
  }
  const bool ready = _engine.model_ready();
  if (!ready) _status("Downloading the speech model. This happens once.");
  // The job only calls the engine and posts callables, which just this window's pump runs.
  const bool started = _worker.start([this, meeting_id](std::stop_token stop) {
    const std::stop_callback on_stop(stop, [this] { _engine.cancel(); });
    try {
      // Asked again here: a download started while recording may have finished since.
      if (!_engine.model_ready()) {
        // The load that proves the model whole is the one the transcription uses, so it is reported here.
        const bool fetched = _engine.download_model(
            [this](const DownloadProgress& report) { _post([this, report] { _on_download(report); }); },
            [this](const Progress& report) { _post([this, report] { _on_progress(report); }); });
        if (!fetched) {
          _post([this] {
            _fail("The speech model could not be downloaded. Check your connection and try Transcribe again.");
          });
          return;
        }
      }
      if (stop.stop_requested()) return;
      const Notes notes = _engine.process(
          meeting_id, [this](const Progress& report) { _post([this, report] { _on_progress(report); }); });
      _post([this, meeting_id, notes] { _done(meeting_id, notes); });
    } catch (...) {
      const std::string message = message_of(std::current_exception());
      log("[Process] " + message);
      _post([this, message] { _fail(message); });
    }
  });
  if (!started) return;  // closing
  _set_busy(true);
  _pane->progress_start();
}

void MeetingNotesApp::_on_progress(const Progress& report) {
  if (report.phase == Progress::Phase::loading) {
    _pane->progress_unknown();
    _status(report.message.empty() ? "Loading the speech model\u2026" : report.message);
    return;
  }
  _pane->progress_to(report.fraction());
  if (report.seconds_total != 0)
    _status("Transcribing\u2026 " + format_clock(report.seconds_done) + " of " + format_clock(report.seconds_total));
}

void MeetingNotesApp::_on_download(const DownloadProgress& report) {
  if (const std::optional<double> fraction = report.fraction()) {
    _pane->progress_to(*fraction);
  } else {
    _pane->progress_unknown();
  }
  _status(report.message());
}

void MeetingNotesApp::_done(std::int64_t meeting_id, const Notes& notes) {
  _pane->progress_end();
  _set_busy(false);
  _refresh_list();
  if (_selected == meeting_id) _render(&notes);  // what the job made, not read back from the library
  _status("Done. " + std::to_string(notes.decisions.size()) + " decisions, " + std::to_string(notes.actions.size()) +
          " action items.");
}

void MeetingNotesApp::_fail(const std::string& message) {
  _pane->progress_end();
  _set_busy(false);
  _edge([this] { _refresh_list(); });
  _status("Something went wrong: " + message);
}

void MeetingNotesApp::_set_busy(bool busy) {
  _busy = busy;
  _record_btn->setEnabled(!busy);
  _pane->set_busy(busy);
  _import_btn->setEnabled(!busy || _importing());  // while importing it is the way to cancel
}

bool MeetingNotesApp::_on_close() {
  if (_closed) return true;
  if (_engine.recording()) {
    if (!_dialogs->ask_yes_no(this, qs(_home.brand.app_name),
                              "A recording is still running.\n\nQuit anyway? The audio recorded so far is kept."))
      return false;
    _edge([this] { _engine.stop_recording(); });
  }
  _edge([this] { _strip->stop(); });
  _search.reset();  // joins the search thread
  _index_build.reset();  // stops after its transaction in progress; what it committed stays for the next start
  _worker.request_stop();  // the running job's stop callbacks cancel the import or the transcription
  _edge([this] { _engine.cancel(); });
  _edge([this] { _engine.close(); });
  _closed = true;
  if (_settings_win) _settings_win->close();
  return true;
}

void MeetingNotesApp::closeEvent(QCloseEvent* event) {
  if (_on_close()) {
    event->accept();
  } else {
    event->ignore();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Playback

void MeetingNotesApp::_play_at(std::int64_t meeting_id, double at) {
  if (_engine.recording()) {
    _status("Playback waits until the recording stops.");
    return;
  }
  const std::optional<Meeting> meeting = _engine.meeting(meeting_id);
  if (!meeting) return;
  try {
    _strip->play(meeting_id, std::filesystem::path(meeting->audio_path), at);
  } catch (const PlayerError& e) {
    _status(e.what());
    return;
  }
  _start_ticking();
}

// ---------------------------------------------------------------------------------------------------------------
// Import

void MeetingNotesApp::_import() {
  if (_import_cancel) {  // the button reads "Cancel import" while one runs
    *_import_cancel = true;
    return;
  }
  if (_busy) return;
  // An import makes the window busy, which disables Stop: a running recording must stay stoppable.
  if (_engine.recording()) {
    _status("Import waits until the recording stops.");
    return;
  }
  const std::optional<QString> chosen =
      _dialogs->open_file(this, "Import a recording", {IMPORT_FILTER, "All files (*)"});
  if (!chosen || chosen->isEmpty()) return;
  const std::filesystem::path source(chosen->toStdString());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // As with processing, the job only calls the engine and posts callables.
  const bool started = _worker.start([this, source, cancel](std::stop_token stop) {
    const std::stop_callback on_stop(stop, [cancel] { *cancel = true; });
    try {
      const Meeting meeting = _engine.import_recording(
          source, [this](double fraction) { _post([this, fraction] { _on_import_progress(fraction); }); },
          cancel.get());
      _post([this, meeting] { _imported(meeting); });
    } catch (const ImportCancelled&) {
      _post([this] { _import_failed("Import cancelled."); });
    } catch (const ImportError& e) {
      _post([this, message = std::string(e.what())] { _import_failed(message); });
    } catch (...) {
      const std::string message = message_of(std::current_exception());
      log("[Import] " + message);
      _post([this, message] { _import_failed("Something went wrong: " + message); });
    }
  });
  if (!started) return;  // closing
  _import_cancel = cancel;
  _set_busy(true);
  _import_btn->setText(CANCEL_IMPORT_TEXT);
  _pane->progress_start();
  _status("Importing " + source.filename().string() + "\u2026");
}

void MeetingNotesApp::_on_import_progress(double fraction) {
  if (!_import_cancel) return;
  _pane->progress_to(fraction);
}

void MeetingNotesApp::_imported(const Meeting& meeting) {
  _import_cancel.reset();
  _pane->progress_end();
  _import_btn->setText(IMPORT_TEXT);
  _set_busy(false);
  _refresh_list();
  _select(meeting.id);
  // From here on as after a recording stops.
  if (_config.auto_transcribe) {
    _process(meeting.id);
  } else {
    _status("Imported. " + meeting.clock() + " of audio, not transcribed yet.");
  }
}

void MeetingNotesApp::_import_failed(const std::string& message) {
  _import_cancel.reset();
  _pane->progress_end();
  _import_btn->setText(IMPORT_TEXT);
  _set_busy(false);
  _status(message);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings

void MeetingNotesApp::_open_settings() {
  // A window closed by Save, Cancel or its close control is hidden until Qt deletes it: that one is gone.
  if (_settings_win && !_settings_win->isHidden()) {
    _settings_win->raise();
    _settings_win->activateWindow();
    return;
  }
  _settings_win = new SettingsWindow(
      this, _config, [this](const Settings& settings) { _edge([this, settings] { _on_settings(settings); }); },
      _engine.devices(), _home.locations.models_dir, _home.brand.app_name);
}

void MeetingNotesApp::_on_settings(const Settings& settings) {
  _config = settings;
  save_config(_home, _config);
  set_appearance(_config.appearance);
  _engine.update_config(_config);
  _capture_note->setText(qs(_engine.capture_warning()));
  _status("Settings saved.");
}

// ---------------------------------------------------------------------------------------------------------------

int run_window(const Home& home, Meetings& engine, Settings settings, const std::string& program_name) {
  // QApplication keeps both for its whole life.
  std::string name = program_name;
  int argc = 1;
  char* argv[] = {name.data(), nullptr};
  QApplication app(argc, argv);
  app.setApplicationName(qs(home.brand.app_name));
  // The desktop entry and the icon are installed under the bundle id; Wayland desktops match the window to its
  // entry by this name, and the icon shows where no entry is matched.
  QGuiApplication::setDesktopFileName(qs(home.brand.bundle_id));
  QApplication::setWindowIcon(app_icon(home.brand.bundle_id));
  MeetingNotesApp window(home, engine, std::move(settings));
  window.show();
  return app.exec();
}

}  // namespace qvlf
