#include "ui/app.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTextEdit>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <set>
#include <thread>

#include "frame/brand.h"
#include "frame/config.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/audio_import.h"
#include "core/export.h"
#include "ui/dialogs.h"
#include "ui/placement.h"
#include "ui/settings_window.h"
#include "ui/theme.h"
#include "ui/transcript_view.h"
#include "ui/ui_queue.h"

namespace qvlf {
namespace {

constexpr const char* RECORD_TEXT = "\u25CF Record";
constexpr const char* STOP_TEXT = "\u25A0 Stop";
constexpr const char* SEPARATOR = " \u00B7 ";
constexpr int METER_STEPS = 1000;
constexpr const char* IMPORT_TEXT = "Import\u2026";
constexpr const char* CANCEL_IMPORT_TEXT = "Cancel import";
constexpr const char* PLAY_TEXT = "\u25B6";   // ▶
constexpr const char* PAUSE_TEXT = "\u275A\u275A";  // ❚❚
constexpr const char* STOP_PLAY_TEXT = "\u25A0";  // ■
// Where a clickable time keeps what it plays: the meeting and the second.
constexpr const char* PLAY_MEETING_PROPERTY = "qvlfPlayMeeting";
constexpr const char* PLAY_AT_PROPERTY = "qvlfPlayAt";
constexpr const char* PLAY_WIDTH_PROPERTY = "qvlfPlayWidth";

// English names whatever the user's locale.
constexpr const char* WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : SEPARATOR) + part;
  return out;
}

std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

QScrollArea* scroll_area(QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->viewport()->setAutoFillBackground(false);
  return area;
}

// A list row: its frame and both labels answer a press of the primary button (labels pass presses up). A row
// lives as long as its meeting is in the list; a refresh only changes the texts that changed.
class RowFrame : public ThemedFrame {
 public:
  RowFrame(QWidget* parent, Token fill, std::function<void()> on_press)
      : ThemedFrame(parent, fill, 10), _on_press(std::move(on_press)) {
    setCursor(Qt::PointingHandCursor);
    QGridLayout* inner = grid_layout(this);
    inner->setColumnStretch(0, 1);
    _title = heading(this, "", 13, {.wrap = 210});
    _subtitle = body(this, "", 11, MUTED, {.wrap = 210});
    grid(inner, _title, 0, 0, {12, 12, 8, 0});
    grid(inner, _subtitle, 1, 0, {12, 12, 0, 8});
  }

  void set_texts(const QString& title, const QString& subtitle) {
    if (_title->text() != title) _title->setText(title);
    if (_subtitle->text() != subtitle) _subtitle->setText(subtitle);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && _on_press) {
      event->accept();
      _on_press();  // selecting renders the detail area only; this row survives it
      return;
    }
    ThemedFrame::mousePressEvent(event);
  }

 private:
  std::function<void()> _on_press;
  QLabel* _title;
  QLabel* _subtitle;
};

// Puts a rebuilt content widget in its scroll area when the builder is done, however it ends. Built while detached,
// the new widgets are laid out once when shown instead of once per widget.
class Attach {
 public:
  Attach(QScrollArea* area, QWidget* const& body) : _area(area), _body(body) {}
  ~Attach() {
    if (_area->widget() != _body) _area->setWidget(_body);  // destroys the previous content
  }

 private:
  QScrollArea* _area;
  QWidget* const& _body;
};

}  // namespace

std::string _subtitle(const Meeting& meeting, bool long_form) {
  const std::time_t t = static_cast<std::time_t>(std::floor(meeting.started_at));
  std::tm tm{};
  localtime_r(&t, &tm);
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%s %02d %s, %02d:%02d %s", WEEKDAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon],
                hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  std::vector<std::string> parts = {replace_all(stamp, " 0", " "), meeting.clock()};
  if (meeting.state == "recording") parts.push_back("recording now");
  else if (meeting.state == "transcribing") parts.push_back("transcribing");
  else if (meeting.state == "failed") parts.push_back("failed");
  else if (!meeting.has_notes()) parts.push_back("not transcribed");
  if (long_form && !meeting.device_name.empty())
    parts.push_back(meeting.both_sides ? "both sides" : meeting.device_name);
  return join(parts);
}

MeetingNotesApp::MeetingNotesApp(const Home& home, WindowOptions options)
    : _home(home), _dialogs(options.dialogs ? options.dialogs : qt_dialogs()), _audio_out(options.audio_out) {
  setAttribute(Qt::WA_StyledBackground);
  setProperty("qvlfRole", "bg");
  setWindowTitle(qs(_home.brand.app_name));
  resize(980, 720);
  setMinimumSize(840, 600);
  ensure_dirs(_home.locations);
  _config = load_config(_home);
  set_appearance(_config.contains("appearance") && _config["appearance"].is_string()
                     ? _config["appearance"].get<std::string>()
                     : "system");
  meetings = std::make_shared<Meetings>(_home.locations, _config, options.hooks);
  // Meetings a crashed or killed run left "recording" are finished before anything can record again. The window
  // exists only in window mode, which holds the single-instance lock.
  std::size_t recovered = 0;
  std::string recovery_error;
  try {
    recovered = meetings->recover_interrupted().recovered.size();
  } catch (...) {
    recovery_error = message_of(std::current_exception());
    log("[UI] " + recovery_error);
  }
  _ui_queue = std::make_shared<UiQueue>();
  _build_ui();
  if (!recovery_error.empty()) {
    _status("Something went wrong: " + recovery_error);
  } else if (recovered == 1) {
    _status("Recovered an interrupted recording.");
  } else if (recovered > 1) {
    _status("Recovered " + std::to_string(recovered) + " interrupted recordings.");
  }
  _pump();
  _edge([this] { _refresh_list(); });
  _tick();
}

MeetingNotesApp::~MeetingNotesApp() {
  // A window destroyed without the close request still lets a running job stop early.
  if (!_closed && meetings) {
    try {
      meetings->cancel();
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The UI queue

void MeetingNotesApp::_post(std::function<void()> callable) { _ui_queue->post(std::move(callable)); }

void MeetingNotesApp::_pump() {
  while (std::optional<std::function<void()>> callable = _ui_queue->take()) {
    try {
      (*callable)();
    } catch (...) {
      log("[UI] " + message_of(std::current_exception()));
    }
  }
  if (!_closed) QTimer::singleShot(PUMP_INTERVAL_MS, this, [this] { _pump(); });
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

void MeetingNotesApp::_build_ui() {
  auto* root = new QWidget(this);
  setCentralWidget(root);
  QGridLayout* layout = grid_layout(root);
  layout->setColumnStretch(1, 1);
  layout->setRowStretch(1, 1);
  _build_sidebar();
  _build_detail();
  _build_statusbar();
}

void MeetingNotesApp::_build_sidebar() {
  auto* layout = static_cast<QGridLayout*>(centralWidget()->layout());
  auto* sidebar = new ThemedFrame(centralWidget(), SURFACE, 0);
  sidebar->setFixedWidth(300);
  grid(layout, sidebar, 0, 0, {}, {}, 2, 1);
  QGridLayout* side = grid_layout(sidebar);
  side->setRowStretch(2, 1);

  auto* header = new QWidget(sidebar);
  QVBoxLayout* header_stack = stack_layout(header);
  stack(header_stack, heading(header, qs(_home.brand.app_name), 15, {.wrap = 250}));
  stack(header_stack, body(header, qs(_home.brand.tagline), 11, MUTED, {.wrap = 250}), {0, 0, 2, 0});
  grid(side, header, 0, 0, {18, 18, 18, 6});

  _record_area = new QWidget(sidebar);
  QVBoxLayout* record_stack = stack_layout(_record_area);
  record_btn = primary_button(_record_area, RECORD_TEXT, [this] { _edge([this] { _toggle_record(); }); },
                              {.height = 44});
  stack(record_stack, record_btn);
  capture_note = body(_record_area, "", 11, MUTED, {.wrap = 250});
  stack(record_stack, capture_note, {0, 0, 8, 0});
  timer_label = heading(_record_area, "", 22);
  stack(record_stack, timer_label, {0, 0, 10, 2});
  timer_label->hide();
  meter = new QProgressBar(_record_area);
  meter->setProperty("qvlfRole", "meter");
  meter->setRange(0, METER_STEPS);
  meter->setValue(0);
  meter->setTextVisible(false);
  meter->setFixedHeight(6);
  stack(record_stack, meter, {0, 0, 0, 4});
  meter->hide();
  grid(side, _record_area, 1, 0, {18, 18, 10, 6});

  list_frame = scroll_area(sidebar);
  grid(side, list_frame, 2, 0, {10, 10, 6, 6});
  _build_list_body();
  list_frame->setWidget(_list_body);

  auto* footer = new QWidget(sidebar);
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(0, 0, 0, 0);
  footer_row->setSpacing(0);
  footer_row->addWidget(quiet_button(footer, "Settings", [this] { _edge([this] { _open_settings(); }); },
                                     {.width = 100, .height = 30}));
  footer_row->addSpacing(6);
  import_btn =
      quiet_button(footer, IMPORT_TEXT, [this] { _edge([this] { _import(); }); }, {.width = 100, .height = 30});
  footer_row->addWidget(import_btn);
  footer_row->addStretch(1);
  footer_row->addWidget(body(footer, qs(std::string("v") + VERSION), 11));
  grid(side, footer, 3, 0, {18, 18, 0, 16});
}

void MeetingNotesApp::_build_detail() {
  auto* layout = static_cast<QGridLayout*>(centralWidget()->layout());
  detail = new QWidget(centralWidget());
  grid(layout, detail, 0, 1, {}, {}, 2, 1);
  QGridLayout* d = grid_layout(detail);
  d->setColumnStretch(0, 1);
  d->setRowStretch(3, 1);

  auto* top = new QWidget(detail);
  QGridLayout* top_grid = grid_layout(top);
  top_grid->setColumnStretch(0, 1);
  title_entry = new QLineEdit(top);
  title_entry->setProperty("qvlfRole", "title");
  title_entry->setFrame(false);
  QFont title_font = title_entry->font();
  title_font.setPixelSize(19);
  title_font.setBold(true);
  title_entry->setFont(title_font);
  connect(title_entry, &QLineEdit::returnPressed, this, [this] { _edge([this] { _rename(); }); });
  title_entry->installEventFilter(this);  // focus loss renames too
  grid(top_grid, title_entry, 0, 0);
  meta_label = body(top, "", 12);
  grid(top_grid, meta_label, 1, 0, {0, 0, 2, 0}, Qt::AlignLeft);
  auto* actions = new QWidget(top);
  auto* action_row = new QHBoxLayout(actions);
  action_row->setContentsMargins(0, 0, 0, 0);
  action_row->setSpacing(6);
  export_btn = quiet_button(actions, "Export", [this] { _edge([this] { _export(); }); }, {.width = 84, .height = 30});
  delete_btn = quiet_button(actions, "Delete", [this] { _edge([this] { _delete(); }); }, {.width = 78, .height = 30});
  action_row->addWidget(export_btn);
  action_row->addWidget(delete_btn);
  grid(top_grid, actions, 0, 1, {}, Qt::AlignRight, 2, 1);
  grid(d, top, 0, 0, {24, 24, 22, 0});

  std::vector<std::string> views(VIEWS.begin(), VIEWS.end());
  view_seg = pill_segment(detail, views, [this](const std::string& value) { _edge([this, value] { _on_view(value); }); });
  view_seg->set(std::string(VIEWS[0]));
  grid(d, view_seg, 1, 0, {24, 24, 16, 0}, Qt::AlignLeft);

  // The player strip shares the view switch's row, at the right end, and shows only while something plays.
  player_strip = new QWidget(detail);
  auto* strip_row = new QHBoxLayout(player_strip);
  strip_row->setContentsMargins(0, 0, 0, 0);
  strip_row->setSpacing(8);
  play_btn = quiet_button(player_strip, PAUSE_TEXT, [this] { _edge([this] { _toggle_play(); }); },
                          {.width = 44, .height = 30});
  play_position = body(player_strip, qs(format_clock(0)), 12);
  play_duration = body(player_strip, qs(format_clock(0)), 12);
  play_stop_btn = quiet_button(player_strip, STOP_PLAY_TEXT, [this] { _edge([this] { _stop_play(); }); },
                               {.width = 44, .height = 30});
  strip_row->addStretch(1);  // any width beyond the content stays on the left, the controls keep together
  strip_row->addWidget(play_btn);
  strip_row->addWidget(play_position);
  strip_row->addWidget(body(player_strip, "/", 12));
  strip_row->addWidget(play_duration);
  strip_row->addWidget(play_stop_btn);
  grid(d, player_strip, 1, 0, {24, 24, 16, 0}, Qt::AlignRight | Qt::AlignVCenter);
  player_strip->hide();
  // The space bar plays and pauses; a text field that has the focus takes its spaces first.
  auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
  space->setContext(Qt::WindowShortcut);
  connect(space, &QShortcut::activated, this, [this] {
    QWidget* focus = QApplication::focusWidget();
    if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus))
      return;
    if (!player_strip->isHidden()) _edge([this] { _toggle_play(); });
  });

  progress = new QProgressBar(detail);
  progress->setRange(0, METER_STEPS);
  progress->setValue(0);
  progress->setTextVisible(false);
  progress->setFixedHeight(4);
  grid(d, progress, 2, 0, {24, 24, 12, 4});
  progress->hide();

  pane = scroll_area(detail);
  grid(d, pane, 3, 0, {18, 18, 8, 12});
  connect(pane->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _edge([this] { _on_pane_scroll(); }); });
  connect(pane->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { _edge([this] { _on_pane_scroll(); }); });
  _fresh_pane();
  pane->setWidget(_pane_body);
}

void MeetingNotesApp::_build_statusbar() {
  auto* layout = static_cast<QGridLayout*>(centralWidget()->layout());
  status_label = body(centralWidget(), "", 12);
  grid(layout, status_label, 2, 0, {24, 24, 0, 10}, {}, 1, 2);
}

void MeetingNotesApp::_build_list_body() {
  _list_body = new QWidget();
  _list_body->setProperty("qvlfRole", "scroll-body");
  _list_rows = stack_layout(_list_body);
  _list_rows->addStretch(1);
}

QGridLayout* MeetingNotesApp::_fresh_pane() {
  _transcript.reset();
  _pane_body = new QWidget();
  _pane_body->setProperty("qvlfRole", "scroll-body");
  _pane_grid = grid_layout(_pane_body);
  _pane_grid->setColumnStretch(0, 1);
  return _pane_grid;
}

// ---------------------------------------------------------------------------------------------------------------
// List and detail

void MeetingNotesApp::_refresh_list() {
  const std::vector<Meeting> all = meetings->meetings(200);
  std::set<std::int64_t> listed;
  for (const Meeting& meeting : all) listed.insert(meeting.id);
  for (auto it = _rows.begin(); it != _rows.end();) {
    if (listed.count(it->first)) {
      ++it;
      continue;
    }
    delete it->second;  // its layout item goes with it
    it = _rows.erase(it);
  }
  if (all.empty()) {
    _row_order.clear();
    if (!_empty_label) {
      _empty_label = body(_list_body, qs(_home.brand.empty_state), 12, MUTED, {.wrap = 250});
      _list_rows->insertItem(0, new PaddedItem(_empty_label, {8, 8, 16, 16}));
      _empty_label->show();
    }
    _render();
    return;
  }
  delete _empty_label;
  _empty_label = nullptr;

  // New rows are made while the list is hidden: showing a widget in a shown parent lays the whole list out
  // again, once per row. Hidden, the list is laid out once when it shows again.
  std::size_t fresh = 0;
  for (const Meeting& meeting : all) fresh += _rows.count(meeting.id) ? 0 : 1;
  const bool hide = fresh > 0 && _list_body->isVisible();
  if (hide) _list_body->hide();
  std::vector<std::int64_t> order;
  order.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    _row(static_cast<int>(i), all[i]);
    order.push_back(all[i].id);
  }
  if (order != _row_order) {
    while (QLayoutItem* item = _list_rows->takeAt(0)) delete item;  // the items, not the rows
    for (const std::int64_t id : order) {
      ThemedFrame* frame = _rows.at(id);
      _list_rows->addItem(new PaddedItem(frame, {0, 0, 2, 2}));
      frame->raise();  // children in list order too, so reading the list's widgets reads it top to bottom
    }
    _list_rows->addStretch(1);
    _row_order = std::move(order);
  }
  if (hide) _list_body->show();
  if (!_selected || !meetings->meeting(*_selected)) {
    _select(all.front().id);
  } else {
    _highlight();
  }
}

ThemedFrame* MeetingNotesApp::_row(int, const Meeting& meeting) {
  const std::int64_t id = meeting.id;
  auto found = _rows.find(id);
  if (found == _rows.end()) {
    auto* frame = new RowFrame(_list_body, _selected == id ? SURFACE_HI : TRANSPARENT,
                               [this, id] { _edge([this, id] { _select(id); }); });
    if (_list_body->isVisible()) frame->show();  // else it shows with the list
    found = _rows.emplace(id, frame).first;
  }
  static_cast<RowFrame*>(found->second)->set_texts(qs(meeting.title), qs(_subtitle(meeting)));
  return found->second;
}

void MeetingNotesApp::_highlight() {
  for (auto& [id, frame] : _rows) frame->set_fill(_selected == id ? SURFACE_HI : TRANSPARENT);
}

void MeetingNotesApp::_select(std::int64_t meeting_id) {
  if (_playing && *_playing != meeting_id) _stop_play();
  _selected = meeting_id;
  _highlight();
  _render();
}

void MeetingNotesApp::_on_view(const std::string&) { _render(); }

void MeetingNotesApp::_render() {
  _fresh_pane();
  const Attach attach(pane, _pane_body);
  const std::optional<Meeting> meeting = _selected ? meetings->meeting(*_selected) : std::nullopt;
  if (!meeting) {
    title_entry->clear();
    meta_label->setText("");
    export_btn->setEnabled(false);
    delete_btn->setEnabled(false);
    grid(_pane_grid, body(_pane_body, qs(_home.brand.ready_state), 13, MUTED, {.wrap = 560}), 0, 0,
         {10, 10, 20, 20});
    _pane_grid->setRowStretch(1, 1);
    return;
  }
  export_btn->setEnabled(!_busy);
  delete_btn->setEnabled(!_busy);
  if (title_entry->text() != qs(meeting->title)) {
    title_entry->setText(qs(meeting->title));
    title_entry->setCursorPosition(0);
  }
  meta_label->setText(qs(_subtitle(*meeting, true)));
  if (view_seg->get() == VIEWS[1]) {
    _render_transcript(*meeting);
  } else {
    _render_notes(*meeting);
  }
}

void MeetingNotesApp::_render_notes(const Meeting& meeting) {
  int row = 0;
  if (meeting.state == "recording") {
    row = _message(row, "Recording now. The notes appear when you stop.");
  } else if (!meeting.has_notes()) {
    row = _message(row, meeting.state == "failed" ? "Transcribing this recording failed. Try again."
                                                  : "This recording has not been transcribed yet.");
    const std::int64_t id = meeting.id;
    auto* button = primary_button(_pane_body, "Transcribe it", [this, id] { _edge([this, id] { _process(id); }); },
                                  {.width = 140});
    grid(_pane_grid, button, row++, 0, {10, 10, 4, 0}, Qt::AlignLeft);
  } else {
    const Notes notes = meetings->notes_for(meeting.id);
    row = _section(row, "Summary");
    grid(_pane_grid, body(_pane_body, qs(notes.summary), 13, INK, {.wrap = 560}), row++, 0, {12, 12, 0, 14});
    if (!notes.decisions.empty()) {
      row = _section(row, "Decisions");
      for (const Note& note : notes.decisions) row = _note_card(row, note.text, note.timestamp(), "", note.at);
    }
    if (!notes.actions.empty()) {
      row = _section(row, "Action items");
      const std::vector<DueNote> items = mark_due_dates(notes.actions);
      for (std::size_t i = 0; i < items.size(); ++i)
        row = _note_card(row, items[i].text, items[i].at, items[i].due,
                         i < notes.actions.size() ? std::optional<double>(notes.actions[i].at) : std::nullopt);
    }
    if (notes.decisions.empty() && notes.actions.empty())
      row = _message(row, "Nothing in this meeting read as a decision or an action item.");
    grid(_pane_grid, body(_pane_body, qs(notes.provenance()), 11, MUTED, {.wrap = 560}), row++, 0, {12, 12, 16, 8});
  }
  _pane_grid->setRowStretch(row, 1);
}

void MeetingNotesApp::_render_transcript(const Meeting& meeting) {
  std::vector<Segment> segments = meetings->segments(meeting.id);
  if (segments.empty()) {
    _pane_grid->setRowStretch(_message(0, "No transcript yet."), 1);
    return;
  }
  QFont clock_font = font();
  clock_font.setPixelSize(11);
  _transcript = std::make_unique<TranscriptFeed>();
  _transcript->meeting = meeting.id;
  _transcript->clock_width = QFontMetrics(clock_font).horizontalAdvance(qs(format_clock(segments.back().start)));
  _transcript->segments = std::move(segments);
  // Lines are made a batch at a time as the reader nears the end, so a three-hour meeting opens as fast as a
  // short one. The first batch fills two of the tallest usual panes.
  QFont text_font = font();
  text_font.setPixelSize(13);
  const int line = std::max(QFontMetrics(text_font).height() + 2, 1);
  _more_transcript(static_cast<std::size_t>(2 * std::max(pane->viewport()->height(), 600) / line));
}

void MeetingNotesApp::_more_transcript(std::size_t count) {
  if (!_transcript) return;
  TranscriptFeed& feed = *_transcript;
  const std::size_t end = std::min(feed.segments.size(), feed.next + count);
  if (feed.next >= end) return;
  std::vector<TranscriptLine> lines;
  lines.reserve(end - feed.next);
  for (; feed.next < end; ++feed.next) {
    const Segment& segment = feed.segments[feed.next];
    lines.push_back({segment.start, qs(segment.timestamp()), qs(segment.text)});
  }
  auto* batch = new TranscriptBlock(_pane_body, std::move(lines), feed.clock_width,
                                    [this, id = feed.meeting](double at) {
                                      _edge([this, id, at] { _play_at(id, at); });
                                    });
  _pane_grid->setRowStretch(feed.batches, 0);
  grid(_pane_grid, batch, feed.batches++, 0);
  _pane_grid->setRowStretch(feed.batches, 1);
}

void MeetingNotesApp::_on_pane_scroll() {
  if (!_transcript || _transcript->next >= _transcript->segments.size()) return;
  // While the pane is being replaced its scroll range means nothing yet.
  if (pane->widget() != _pane_body || !_pane_body->isVisible()) return;
  const QScrollBar* bar = pane->verticalScrollBar();
  // Less than half a pane left below (or nothing to scroll yet): the next batch.
  if (bar->maximum() - bar->value() < pane->viewport()->height() / 2) _more_transcript(TRANSCRIPT_BATCH);
}

int MeetingNotesApp::_section(int row, const std::string& title) {
  grid(_pane_grid, heading(_pane_body, qs(title), 14), row, 0, {12, 12, 14, 6}, Qt::AlignLeft);
  return row + 1;
}

int MeetingNotesApp::_message(int row, const std::string& text) {
  grid(_pane_grid, body(_pane_body, qs(text), 13, MUTED, {.wrap = 560}), row, 0, {12, 12, 8, 8});
  return row + 1;
}

int MeetingNotesApp::_note_card(int row, const std::string& text, const std::string& timestamp,
                                const std::string& due, std::optional<double> at) {
  ThemedFrame* frame = card(_pane_body);
  QGridLayout* inner = grid_layout(frame);
  inner->setColumnStretch(0, 1);
  grid(inner, body(frame, qs(text), 13, INK, {.wrap = 500}), 0, 0, {14, 14, 10, 2});
  std::string footer = "at " + timestamp;
  if (!due.empty()) footer += std::string(SEPARATOR) + "due " + due;
  QLabel* footer_label = body(frame, qs(footer), 11);
  grid(inner, footer_label, 1, 0, {14, 14, 0, 10}, Qt::AlignLeft);
  if (at && _selected) {
    // "at {time}" plays the recording from that moment (the event filter answers hover and click).
    footer_label->setProperty(PLAY_MEETING_PROPERTY, QVariant::fromValue<qlonglong>(*_selected));
    footer_label->setProperty(PLAY_AT_PROPERTY, *at);
    footer_label->setProperty(PLAY_WIDTH_PROPERTY,
                              footer_label->fontMetrics().horizontalAdvance(qs("at " + timestamp)));
    footer_label->setMouseTracking(true);
    footer_label->installEventFilter(this);
  }
  grid(_pane_grid, frame, row, 0, {8, 8, 0, 6});
  return row + 1;
}

void MeetingNotesApp::_rename() {
  if (!_selected) return;
  const std::string text = unicode::strip(title_entry->text().toStdString());
  const std::optional<Meeting> meeting = meetings->meeting(*_selected);
  if (!meeting || text.empty() || text == meeting->title) return;
  meetings->rename(meeting->id, text);
  _refresh_list();
}

void MeetingNotesApp::_delete() {
  if (!_selected) return;
  const std::optional<Meeting> meeting = meetings->meeting(*_selected);
  if (!meeting) return;
  const QString question = qs("Delete \u201C" + meeting->title +
                              "\u201D?\n\nThe recording, the transcript and the notes are all removed from this Mac. "
                              "This cannot be undone.");
  if (!_dialogs->ask_yes_no(this, qs(_home.brand.app_name), question)) return;
  if (_playing == meeting->id) _stop_play();  // before its file goes
  meetings->delete_meeting(meeting->id);
  _selected.reset();
  _refresh_list();
  _status("Deleted.");
}

void MeetingNotesApp::_export() {
  if (!_selected) return;
  const std::optional<Meeting> meeting = meetings->meeting(*_selected);
  if (!meeting) return;
  const std::optional<QString> chosen =
      _dialogs->save_file(this, "Export meeting", qs(safe_filename(meeting->title, meeting->started_at)), ".md",
                          {"Markdown (*.md)", "All files (*.*)"});
  if (!chosen || chosen->isEmpty()) return;
  std::filesystem::path written;
  try {
    written = meetings->export_markdown(meeting->id, std::filesystem::path(chosen->toStdString()));
  } catch (...) {
    _dialogs->show_error(this, qs(_home.brand.app_name),
                         qs("Export failed.\n\n" + message_of(std::current_exception())));
    return;
  }
  _status("Exported to " + written.filename().string());
}

void MeetingNotesApp::_status(const std::string& text) { status_label->setText(qs(text)); }

// ---------------------------------------------------------------------------------------------------------------
// Recording and processing

void MeetingNotesApp::_toggle_record() {
  if (meetings->recording()) {
    _stop_record();
  } else {
    _start_record();
  }
}

void MeetingNotesApp::_start_record() {
  _stop_play();  // the speakers would be heard in the recording
  Meeting meeting;
  try {
    meeting = meetings->start_recording();
  } catch (const RecorderError& e) {
    _dialogs->show_error(this, qs(_home.brand.app_name), qs(std::string("Recording could not start.\n\n") + e.what()));
    return;
  }
  record_btn->setText(STOP_TEXT);
  record_btn->set_look(ERROR, ERROR);
  timer_label->setText(qs(format_clock(0)));
  timer_label->show();
  meter->show();
  _refresh_list();
  _select(meeting.id);
  _status("Recording. Everything stays on this Mac.");
}

void MeetingNotesApp::_stop_record() {
  const std::optional<Meeting> meeting = meetings->stop_recording();
  record_btn->setText(RECORD_TEXT);
  // Back to the primary look: Record is again the one prominent action of the sidebar.
  record_btn->set_look(INK, _PRIMARY_HOVER);
  timer_label->hide();
  meter->hide();
  meter->setValue(0);
  _refresh_list();
  if (!meeting) return;
  _select(meeting->id);
  if (_setting_on(_config, "auto_transcribe")) {
    _process(meeting->id);
  } else {
    _status("Saved. " + meeting->clock() + " of audio, not transcribed yet.");
  }
}

void MeetingNotesApp::_tick() {
  if (_closed) return;
  _edge([this] {
    if (meetings->recording()) {
      timer_label->setText(qs(format_clock(meetings->recorder.elapsed())));
      meter->setValue(static_cast<int>(std::lround(std::clamp(meetings->recorder.level(), 0.0, 1.0) * METER_STEPS)));
      if (const std::optional<std::string> error = meetings->recorder.error(); error && !error->empty())
        _status("Recording problem: " + *error);
    } else {
      capture_note->setText(qs(meetings->capture_warning()));
    }
  });
  if (_playing) _edge([this] { _update_player_strip(); });
  QTimer::singleShot(TICK_INTERVAL_MS, this, [this] { _tick(); });
}

void MeetingNotesApp::_process(std::int64_t meeting_id) {
  if (_busy) return;
  // Busy disables the Record button, which is Stop while a recording runs: a recording must stay stoppable.
  if (meetings->recording()) {
    _status("Transcription waits until the recording stops.");
    return;
  }
  _set_busy(true);
  progress->setRange(0, METER_STEPS);
  progress->setValue(0);
  progress->show();
  bool ready = false;
  try {
    ready = meetings->model_ready();
    if (!ready) _status("Downloading the speech model. This happens once.");
    // The worker owns what it uses: the engine and the queue stay alive for it even after the window is gone,
    // and it only ever hands callables to the queue, which just this window's pump runs.
    ++*_workers;
    std::thread([this, meeting_id, ready, engine = meetings, queue = _ui_queue, workers = _workers] {
      try {
        if (!ready) {
          const bool fetched = engine->download_model(
              [this, queue](const std::string& message) { queue->post([this, message] { _status(message); }); });
          if (!fetched) {
            queue->post([this] {
              _fail("The speech model could not be downloaded. Check your connection and try Transcribe again.");
            });
            --*workers;
            return;
          }
        }
        const Notes notes = engine->process(meeting_id, [this, queue](const Progress& report) {
          queue->post([this, report] { _on_progress(report); });
        });
        queue->post([this, meeting_id, notes] { _done(meeting_id, notes); });
      } catch (...) {
        const std::string message = message_of(std::current_exception());
        log("[Process] " + message);
        queue->post([this, message] { _fail(message); });
      }
      --*workers;
    }).detach();
  } catch (...) {
    // No worker started, so nothing else would end the busy state.
    progress->hide();
    _set_busy(false);
    throw;
  }
}

void MeetingNotesApp::_on_progress(const Progress& report) {
  if (report.phase == "loading") {
    progress->setRange(0, 0);  // indeterminate: Qt animates it
    _status(report.message.empty() ? "Loading the speech model\u2026" : report.message);
    return;
  }
  progress->setRange(0, METER_STEPS);
  progress->setValue(static_cast<int>(std::lround(std::clamp(report.fraction(), 0.0, 1.0) * METER_STEPS)));
  if (report.seconds_total != 0)
    _status("Transcribing\u2026 " + format_clock(report.seconds_done) + " of " + format_clock(report.seconds_total));
}

void MeetingNotesApp::_done(std::int64_t meeting_id, const Notes& notes) {
  progress->setRange(0, METER_STEPS);
  progress->hide();
  _set_busy(false);
  _refresh_list();
  if (_selected == meeting_id) _render();
  _status("Done. " + std::to_string(notes.decisions.size()) + " decisions, " + std::to_string(notes.actions.size()) +
          " action items.");
}

void MeetingNotesApp::_fail(const std::string& message) {
  progress->setRange(0, METER_STEPS);
  progress->hide();
  _set_busy(false);
  _edge([this] { _refresh_list(); });
  _status("Something went wrong: " + message);
}

void MeetingNotesApp::_set_busy(bool busy) {
  _busy = busy;
  record_btn->setEnabled(!busy);
  delete_btn->setEnabled(!busy);
  import_btn->setEnabled(!busy || importing());  // while importing it is the way to cancel
}

bool MeetingNotesApp::_on_close() {
  if (_closed) return true;
  if (meetings->recording()) {
    if (!_dialogs->ask_yes_no(this, qs(_home.brand.app_name),
                              "A recording is still running.\n\nQuit anyway? The audio recorded so far is kept."))
      return false;
    _edge([this] { meetings->stop_recording(); });
  }
  _edge([this] { _stop_play(); });
  if (_import_cancel) *_import_cancel = true;
  _edge([this] { meetings->cancel(); });
  _edge([this] { meetings->close(); });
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

bool MeetingNotesApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == title_entry && event->type() == QEvent::FocusOut && !_closed) _edge([this] { _rename(); });
  const QVariant play_at = watched->property(PLAY_AT_PROPERTY);
  if (play_at.isValid() && (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress)) {
    auto* label = static_cast<QLabel*>(watched);
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const bool on_time = mouse->position().x() <= label->property(PLAY_WIDTH_PROPERTY).toInt();
    if (event->type() == QEvent::MouseMove) {
      if (on_time) {
        label->setCursor(Qt::PointingHandCursor);
      } else {
        label->unsetCursor();
      }
    } else if (on_time && mouse->button() == Qt::LeftButton) {
      const std::int64_t id = label->property(PLAY_MEETING_PROPERTY).toLongLong();
      const double at = play_at.toDouble();
      _edge([this, id, at] { _play_at(id, at); });
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------------------------
// Playback

void MeetingNotesApp::_play_at(std::int64_t meeting_id, double at) {
  if (meetings->recording()) {
    _status("Playback waits until the recording stops.");
    return;
  }
  const std::optional<Meeting> meeting = meetings->meeting(meeting_id);
  if (!meeting) return;
  if (!_player) _player = std::make_unique<Player>(_audio_out ? _audio_out : portaudio_sink());
  try {
    _player->play(std::filesystem::path(meeting->audio_path), at);
  } catch (const PlayerError& e) {
    _playing.reset();
    player_strip->hide();
    _status(e.what());
    return;
  }
  _playing = meeting_id;
  _update_player_strip();
}

void MeetingNotesApp::_toggle_play() {
  if (!_player) return;
  if (_player->state() == PlayerState::playing) {
    _player->pause();
  } else if (_player->state() == PlayerState::paused) {
    _player->resume();
  }
  _update_player_strip();
}

void MeetingNotesApp::_stop_play() {
  if (_player) _player->stop();
  _playing.reset();
  player_strip->hide();
}

void MeetingNotesApp::_update_player_strip() {
  const PlayerState state = _player ? _player->state() : PlayerState::idle;
  if (state == PlayerState::idle) {  // played to the end
    _playing.reset();
    player_strip->hide();
    return;
  }
  play_btn->setText(state == PlayerState::playing ? PAUSE_TEXT : PLAY_TEXT);
  play_position->setText(qs(format_clock(_player->position())));
  play_duration->setText(qs(format_clock(_player->duration())));
  player_strip->show();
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
  if (meetings->recording()) {
    _status("Import waits until the recording stops.");
    return;
  }
  const std::optional<QString> chosen =
      _dialogs->open_file(this, "Import a recording", {IMPORT_FILTER, "All files (*)"});
  if (!chosen || chosen->isEmpty()) return;
  const std::filesystem::path source(chosen->toStdString());
  _import_cancel = std::make_shared<std::atomic<bool>>(false);
  _set_busy(true);
  import_btn->setText(CANCEL_IMPORT_TEXT);
  progress->setRange(0, METER_STEPS);
  progress->setValue(0);
  progress->show();
  _status("Importing " + source.filename().string() + "\u2026");
  ++*_workers;
  // As with processing, the worker only calls the engine and hands callables to the queue.
  std::thread([this, source, engine = meetings, queue = _ui_queue, cancel = _import_cancel, workers = _workers] {
    try {
      const Meeting meeting = engine->import_recording(
          source, [this, queue](double fraction) { queue->post([this, fraction] { _on_import_progress(fraction); }); },
          cancel.get());
      queue->post([this, meeting] { _imported(meeting); });
    } catch (const ImportCancelled&) {
      queue->post([this] { _import_failed("Import cancelled."); });
    } catch (const ImportError& e) {
      queue->post([this, message = std::string(e.what())] { _import_failed(message); });
    } catch (...) {
      const std::string message = message_of(std::current_exception());
      log("[Import] " + message);
      queue->post([this, message] { _import_failed("Something went wrong: " + message); });
    }
    --*workers;
  }).detach();
}

void MeetingNotesApp::_on_import_progress(double fraction) {
  if (!_import_cancel) return;
  progress->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * METER_STEPS)));
}

void MeetingNotesApp::_imported(const Meeting& meeting) {
  _import_cancel.reset();
  progress->hide();
  import_btn->setText(IMPORT_TEXT);
  _set_busy(false);
  _refresh_list();
  _select(meeting.id);
  // From here on as after a recording stops.
  if (_setting_on(_config, "auto_transcribe")) {
    _process(meeting.id);
  } else {
    _status("Imported. " + meeting.clock() + " of audio, not transcribed yet.");
  }
}

void MeetingNotesApp::_import_failed(const std::string& message) {
  _import_cancel.reset();
  progress->hide();
  import_btn->setText(IMPORT_TEXT);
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
      this, _config, [this](const Json& config) { _edge([this, config] { _on_settings(config); }); },
      meetings->devices(), _home.locations.models_dir, _home.brand.app_name);
}

void MeetingNotesApp::_on_settings(const Json& config) {
  _config = config;
  save_config(_home, _config);
  set_appearance(_config.contains("appearance") && _config["appearance"].is_string()
                     ? _config["appearance"].get<std::string>()
                     : "system");
  meetings->update_config(_config);
  capture_note->setText(qs(meetings->capture_warning()));
  _status("Settings saved.");
}

// ---------------------------------------------------------------------------------------------------------------

int run_window(const Home& home, int argc, char** argv) {
  int status = 0;
  std::shared_ptr<std::atomic<int>> workers;
  {
    QApplication app(argc, argv);
    app.setApplicationName(qs(home.brand.app_name));
    auto* window = new MeetingNotesApp(home);
    window->setAttribute(Qt::WA_DeleteOnClose);
    workers = window->workers();
    window->show();
    status = app.exec();
  }
  if (workers && *workers > 0) {
    // A job cut off by the close still runs: leave now, without running static destructors under it.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace qvlf
