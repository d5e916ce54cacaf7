/*
 * Shows one meeting at a time: a title that can be edited, a summary line, and below them either
 * its notes or its transcript. Each change of content builds a new _body with its own _grid,
 * filled while detached and then swapped into the scroll area, so code reacting to scrolling must
 * first check that _body is the widget on show. Notes are built whole, while a transcript keeps
 * its segments in a TranscriptFeed and turns them into TranscriptBlocks batch by batch as
 * scrolling nears the end. Everything that touches the library or playback goes through _actions.
 */
#include "ui/meeting_pane.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "ui/meeting_list.h"
#include "ui/placement.h"
#include "ui/theme.h"
#include "ui/transcript_view.h"

namespace qvlf {
namespace {

constexpr const char* SEPARATOR = " \u00B7 ";
constexpr int PROGRESS_STEPS = 1000;
// Where a clickable time keeps what it plays: the meeting and the second.
constexpr const char* PLAY_MEETING_PROPERTY = "qvlfPlayMeeting";
// A label that has this property is one with a clickable time: eventFilter() tests for it before
// treating the widget as a QLabel.
constexpr const char* PLAY_AT_PROPERTY = "qvlfPlayAt";
constexpr const char* PLAY_WIDTH_PROPERTY = "qvlfPlayWidth";

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Puts a rebuilt content widget in its scroll area when the builder is done, however it ends. Built while detached,
// the new widgets are laid out once when shown instead of once per widget.
class Attach {
 public:
  // Holds a reference to the pointer, not a copy, so the destructor attaches whatever body the
  // pane has at that moment. Create it after _fresh_pane(), or an early exit would find the old
  // body still in place.
  Attach(QScrollArea* area, QWidget* const& body) : _area(area), _body(body) {}
  ~Attach() {
    if (_area->widget() != _body) _area->setWidget(_body);  // destroys the previous content
  }

 private:
  QScrollArea* _area;
  QWidget* const& _body;
};

}  // namespace

// The state of one transcript while it is on show. Segments before `next` have lines and the rest
// wait; _fresh_pane() drops the feed together with the content it describes.
struct MeetingPane::TranscriptFeed {
  std::int64_t meeting = 0;
  std::vector<Segment> segments;
  std::size_t next = 0;  // the first segment without a line yet
  int batches = 0;       // pane rows used
  int clock_width = 0;
  std::optional<std::size_t> marked;      // the index in `segments` of the line to mark
  QPointer<TranscriptBlock> marked_block;  // the block holding it, once made
  std::size_t marked_first = 0;           // the index of that block's first line
};

MeetingPane::MeetingPane(QWidget* parent, std::string ready_state, QWidget* beside_views, PaneActions actions)
    : QWidget(parent), _ready_state(std::move(ready_state)), _actions(std::move(actions)) {
  QGridLayout* d = grid_layout(this);
  d->setColumnStretch(0, 1);
  // Row 3, the scroll area, takes all spare height; the header, the view switch and the progress
  // bar above it keep their own.
  d->setRowStretch(3, 1);

  auto* top = new QWidget(this);
  QGridLayout* top_grid = grid_layout(top);
  top_grid->setColumnStretch(0, 1);
  _title = new QLineEdit(top);
  _title->setProperty("qvlfRole", "title");
  _title->setFrame(false);
  QFont title_font = _title->font();
  title_font.setPixelSize(19);
  title_font.setBold(true);
  _title->setFont(title_font);
  connect(_title, &QLineEdit::returnPressed, this, [this] { _actions.rename(_title->text().toStdString()); });
  _title->installEventFilter(this);  // focus loss renames too
  grid(top_grid, _title, 0, 0);
  _meta = body(top, "", 12);
  grid(top_grid, _meta, 1, 0, {0, 0, 2, 0}, Qt::AlignLeft);
  auto* actions_box = new QWidget(top);
  auto* action_row = new QHBoxLayout(actions_box);
  action_row->setContentsMargins(0, 0, 0, 0);
  action_row->setSpacing(6);
  _export_btn = quiet_button(actions_box, "Export", [this] { _actions.export_meeting(); }, {.width = 84, .height = 30});
  _delete_btn = quiet_button(actions_box, "Delete", [this] { _actions.delete_meeting(); }, {.width = 78, .height = 30});
  action_row->addWidget(_export_btn);
  action_row->addWidget(_delete_btn);
  grid(top_grid, actions_box, 0, 1, {}, Qt::AlignRight, 2, 1);
  grid(d, top, 0, 0, {24, 24, 22, 0});

  std::vector<std::string> views(VIEWS.begin(), VIEWS.end());
  _views = pill_segment(this, views, [this](const std::string&) { _actions.view_changed(); });
  _views->set(std::string(VIEWS[0]));
  grid(d, _views, 1, 0, {24, 24, 16, 0}, Qt::AlignLeft);
  if (beside_views) {
    beside_views->setParent(this);  // hidden by the move; it shows itself when it has something to show
    grid(d, beside_views, 1, 0, {24, 24, 16, 0}, Qt::AlignRight | Qt::AlignVCenter);
  }

  _progress = new QProgressBar(this);
  _progress->setRange(0, PROGRESS_STEPS);
  _progress->setValue(0);
  _progress->setTextVisible(false);
  _progress->setFixedHeight(4);
  grid(d, _progress, 2, 0, {24, 24, 12, 4});
  _progress->hide();

  _scroll = scroll_area(this);
  grid(d, _scroll, 3, 0, {18, 18, 8, 12});
  connect(_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _on_scroll(); });
  // The range matters as well as the position: a pane not yet filled cannot be scrolled, so its
  // growing range is what asks for the next batch until enough lies below.
  connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { _on_scroll(); });
  _fresh_pane();
  _scroll->setWidget(_body);
}

MeetingPane::~MeetingPane() = default;

QGridLayout* MeetingPane::_fresh_pane() {
  // The old body stays in the scroll area until the new one is attached, so the feed goes first: a
  // scroll signal in between then finds no transcript to extend.
  _transcript.reset();
  _body = new QWidget();
  _body->setProperty("qvlfRole", "scroll-body");
  _grid = grid_layout(_body);
  _grid->setColumnStretch(0, 1);
  return _grid;
}

void MeetingPane::show_none() {
  _shown.reset();
  _fresh_pane();
  const Attach attach(_scroll, _body);
  _title->clear();
  _meta->setText("");
  _export_btn->setEnabled(false);
  _delete_btn->setEnabled(false);
  grid(_grid, body(_body, qs(_ready_state), 13, MUTED, {.wrap = 560}), 0, 0, {10, 10, 20, 20});
  _grid->setRowStretch(1, 1);
}

void MeetingPane::show_meeting(const Meeting& meeting, bool busy, const Notes* notes) {
  // Set before rendering, because _note_card() stores this id in the labels that play the
  // recording.
  _shown = meeting.id;
  _fresh_pane();
  const Attach attach(_scroll, _body);
  _export_btn->setEnabled(!busy);
  _delete_btn->setEnabled(!busy);
  // Setting a line edit's text moves its cursor and drops its undo history, so an unchanged title
  // is left alone. A new one is shown from its beginning, even when it is too long for the field.
  if (_title->text() != qs(meeting.title)) {
    _title->setText(qs(meeting.title));
    _title->setCursorPosition(0);
  }
  _meta->setText(qs(_subtitle(meeting, true)));
  if (_views->get() == VIEWS[1]) {
    _render_transcript(meeting);
  } else {
    _render_notes(meeting, notes);
  }
}

void MeetingPane::show_line(const Meeting& meeting, bool busy, std::int64_t line) {
  _views->set(std::string(VIEWS[1]));
  // Stands only while show_meeting() runs, where _render_transcript() picks it up. It is cleared
  // on both ways out, or a later rendering would mark a line nobody asked for.
  _mark_line = line;
  try {
    show_meeting(meeting, busy);
  } catch (...) {
    _mark_line.reset();
    throw;
  }
  _mark_line.reset();
  // Nothing is marked when the transcript is empty or holds no segment with this ordinal; the pane
  // then stays where rendering left it.
  if (!_marked_block()) return;
  _reveal_marked();
  // The scroll area sizes its content when the layout request it posted is handled: look again then.
  QTimer::singleShot(0, this, [this] { _reveal_marked(); });
}

// The feed's QPointer turns null when the block is destroyed, so this gives a live block or null.
TranscriptBlock* MeetingPane::_marked_block() const { return _transcript ? _transcript->marked_block.data() : nullptr; }

void MeetingPane::_reveal_marked() {
  TranscriptBlock* block = _marked_block();
  // Checked on every call, since the delayed one from show_line() may run after the pane has moved
  // on to other content.
  if (!block || _scroll->widget() != _body) return;
  // Lays the rows out now; the position mapped below would otherwise be that of a block not yet
  // placed.
  _grid->activate();
  const QRect line = block->line_rect(*_transcript->marked - _transcript->marked_first);
  const QPoint at = block->mapTo(_body, line.center());
  // The vertical margin brings the line to about the middle: with a viewport 600 high and a line
  // of 20, it asks for 280 free pixels above and below. A pane too low for that gets a margin of
  // 0, not a negative one.
  _scroll->ensureVisible(at.x(), at.y(), 0, std::max(0, _scroll->viewport()->height() / 2 - line.height()));
}

void MeetingPane::set_busy(bool busy) { _delete_btn->setEnabled(!busy); }

void MeetingPane::progress_start() {
  _progress->setRange(0, PROGRESS_STEPS);
  _progress->setValue(0);
  _progress->show();
}

void MeetingPane::progress_to(double fraction) {
  // Puts the range back in case progress_unknown() had set it to 0, 0, where a value would have no
  // meaning.
  _progress->setRange(0, PROGRESS_STEPS);
  // Out-of-range fractions are clamped: 0.256 becomes step 256 of 1000, and 1.2 becomes 1000.
  _progress->setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * PROGRESS_STEPS)));
}

void MeetingPane::progress_unknown() { _progress->setRange(0, 0); }  // Qt animates it

void MeetingPane::progress_end() {
  _progress->setRange(0, PROGRESS_STEPS);
  _progress->hide();
}

void MeetingPane::_render_notes(const Meeting& meeting, const Notes* given) {
  // The next free grid row. The helpers below take it and return the one after what they added, so
  // sections can be left out without leaving gaps.
  int row = 0;
  if (meeting.state == MeetingState::recording) {
    row = _message(row, "Recording now. The notes appear when you stop.");
  } else if (!meeting.has_notes()) {
    row = _message(row, meeting.state == MeetingState::failed ? "Transcribing this recording failed. Try again."
                                                  : "This recording has not been transcribed yet.");
    // Copied for the button, whose click comes long after the `meeting` reference may have ended.
    const std::int64_t id = meeting.id;
    auto* button = primary_button(_body, "Transcribe it", [this, id] { _actions.transcribe(id); }, {.width = 140});
    grid(_grid, button, row++, 0, {10, 10, 4, 0}, Qt::AlignLeft);
  } else {
    // Notes handed in by the caller spare the read; without them they are fetched here.
    const Notes notes = given ? *given : _actions.notes(meeting.id);
    row = _section(row, "Summary");
    grid(_grid, body(_body, qs(notes.summary), 13, INK, {.wrap = 560}), row++, 0, {12, 12, 0, 14});
    if (!notes.decisions.empty()) {
      row = _section(row, "Decisions");
      for (const Note& note : notes.decisions) row = _note_card(row, note.text, note.timestamp(), "", note.at);
    }
    if (!notes.actions.empty()) {
      row = _section(row, "Action items");
      // Items are matched to notes.actions by index to find the second to play. An item past the
      // end of that list gets no such second, and its time is then plain text.
      const std::vector<DueNote> items = mark_due_dates(notes.actions);
      for (std::size_t i = 0; i < items.size(); ++i)
        row = _note_card(row, items[i].text, items[i].at, items[i].due,
                         i < notes.actions.size() ? std::optional<double>(notes.actions[i].at) : std::nullopt);
    }
    if (notes.decisions.empty() && notes.actions.empty())
      row = _message(row, "Nothing in this meeting read as a decision or an action item.");
    grid(_grid, body(_body, qs(notes.provenance()), 11, MUTED, {.wrap = 560}), row++, 0, {12, 12, 16, 8});
  }
  // The empty row after the last one takes the spare height, which keeps short content at the top.
  _grid->setRowStretch(row, 1);
}

void MeetingPane::_render_transcript(const Meeting& meeting) {
  std::vector<Segment> segments = _actions.segments(meeting.id);
  if (segments.empty()) {
    // No feed is made here, and that absence is how append_live_line() knows that the pane shows
    // this message.
    _grid->setRowStretch(_message(0, "No transcript yet."), 1);
    return;
  }
  QFont clock_font = font();
  clock_font.setPixelSize(11);
  _transcript = std::make_unique<TranscriptFeed>();
  _transcript->meeting = meeting.id;
  // One width for the clocks of all batches, taken from the last segment's start so that the text
  // columns line up from block to block. It has to be read before the segments are moved away on
  // the next line.
  _transcript->clock_width = QFontMetrics(clock_font).horizontalAdvance(qs(format_clock(segments.back().start)));
  _transcript->segments = std::move(segments);
  // Lines are made a batch at a time as the reader nears the end, so a three-hour meeting opens as fast as a
  // short one. The first batch fills two of the tallest usual panes.
  QFont text_font = font();
  text_font.setPixelSize(13);
  const int line = std::max(QFontMetrics(text_font).height() + 2, 1);
  const std::size_t first_batch = static_cast<std::size_t>(2 * std::max(_scroll->viewport()->height(), 600) / line);
  if (_mark_line) {
    TranscriptFeed& feed = *_transcript;
    const auto found = std::find_if(feed.segments.begin(), feed.segments.end(),
                                    [ordinal = *_mark_line](const Segment& s) { return s.ordinal == ordinal; });
    // An ordinal that is not found leaves `marked` empty, and the transcript opens at its top.
    if (found != feed.segments.end()) feed.marked = static_cast<std::size_t>(found - feed.segments.begin());
  }
  // Example for the loop that follows: with a first batch of 66 and the marked line at index 200,
  // batches are added until `next` passes 233 or the segments run out.
  _more_transcript(first_batch);
  // Down to the marked line and a screenful past it, in the usual batches, so scrolling on works as ever.
  while (_transcript->marked && _transcript->next <= *_transcript->marked + first_batch / 2 &&
         _transcript->next < _transcript->segments.size())
    _more_transcript(TRANSCRIPT_BATCH);
}

// False means that this meeting's transcript view is open but has no feed to extend, so the line
// was not taken. True means that it was added, or that this view is not on show.
bool MeetingPane::append_live_line(std::int64_t meeting_id, const Segment& line) {
  if (_shown != meeting_id || _views->get() != VIEWS[1]) return true;  // read when that view is rendered
  if (!_transcript || _transcript->meeting != meeting_id) return false;  // it said "No transcript yet."
  TranscriptFeed& feed = *_transcript;
  // Must be asked before the push, after which `next` is behind in every case. If older segments
  // still wait, the new one has to wait too, or it would appear above them.
  const bool all_made = feed.next == feed.segments.size();
  feed.segments.push_back(line);
  if (!all_made) return true;  // made when scrolled to, as the others
  QFont clock_font = font();
  clock_font.setPixelSize(11);
  // Only ever grows, so an earlier, wider clock still fits.
  feed.clock_width = std::max(feed.clock_width, QFontMetrics(clock_font).horizontalAdvance(qs(line.timestamp())));
  _more_transcript(1);
  return true;
}

void MeetingPane::_more_transcript(std::size_t count) {
  if (!_transcript) return;
  TranscriptFeed& feed = *_transcript;
  const std::size_t end = std::min(feed.segments.size(), feed.next + count);
  // Nothing left to make, or a count of 0: an empty block would use up a grid row.
  if (feed.next >= end) return;
  std::vector<TranscriptLine> lines;
  lines.reserve(end - feed.next);
  for (; feed.next < end; ++feed.next) {
    const Segment& segment = feed.segments[feed.next];
    lines.push_back({segment.start, qs(segment.timestamp()), qs(segment.text),
                     segment.side ? qs(std::string(side_label(*segment.side))) : QString()});
  }
  // `next` has already moved to `end`, so the batch's first index is worked out from its size, and
  // that must happen before `lines` is moved into the block. From 66 to 116 there are 50 lines,
  // and `first` is 66.
  const std::size_t first = end - lines.size();
  auto* batch = new TranscriptBlock(_body, std::move(lines), feed.clock_width,
                                    [this, id = feed.meeting](double at) { _actions.play(id, at); });
  if (feed.marked && *feed.marked >= first && *feed.marked < end) {
    batch->set_marked(*feed.marked - first);
    feed.marked_block = batch;
    feed.marked_first = first;
  }
  // The row that held the stretch now gets the block, so the stretch moves on to the row below;
  // left behind, it would open a gap in the middle of the transcript.
  _grid->setRowStretch(feed.batches, 0);
  grid(_grid, batch, feed.batches++, 0);
  _grid->setRowStretch(feed.batches, 1);
}

void MeetingPane::_on_scroll() {
  if (!_transcript || _transcript->next >= _transcript->segments.size()) return;
  // While the pane is being replaced its scroll range means nothing yet.
  if (_scroll->widget() != _body || !_body->isVisible()) return;
  // Maximum minus value is what remains below the visible part. In a viewport 600 high, a value of
  // 4750 out of 5000 leaves 250, under the limit of 300, and a batch is added.
  const QScrollBar* bar = _scroll->verticalScrollBar();
  // Less than half a pane left below (or nothing to scroll yet): the next batch.
  if (bar->maximum() - bar->value() < _scroll->viewport()->height() / 2) _more_transcript(TRANSCRIPT_BATCH);
}

std::size_t MeetingPane::_transcript_lines() const { return _transcript ? _transcript->next : 0; }
std::size_t MeetingPane::_transcript_total() const { return _transcript ? _transcript->segments.size() : 0; }

int MeetingPane::_section(int row, const std::string& title) {
  grid(_grid, heading(_body, qs(title), 14), row, 0, {12, 12, 14, 6}, Qt::AlignLeft);
  return row + 1;
}

int MeetingPane::_message(int row, const std::string& text) {
  grid(_grid, body(_body, qs(text), 13, MUTED, {.wrap = 560}), row, 0, {12, 12, 8, 8});
  return row + 1;
}

int MeetingPane::_note_card(int row, const std::string& text, const std::string& timestamp, const std::string& due,
                            std::optional<double> at) {
  // The card is a frame with its own grid, the text over a footer; `row` places the whole frame in
  // the pane's grid.
  ThemedFrame* frame = card(_body);
  QGridLayout* inner = grid_layout(frame);
  inner->setColumnStretch(0, 1);
  grid(inner, body(frame, qs(text), 13, INK, {.wrap = 500}), 0, 0, {14, 14, 10, 2});
  std::string footer = "at " + timestamp;
  if (!due.empty()) footer += std::string(SEPARATOR) + "due " + due;
  QLabel* footer_label = body(frame, qs(footer), 11);
  grid(inner, footer_label, 1, 0, {14, 14, 0, 10}, Qt::AlignLeft);
  if (at && _shown) {
    // "at {time}" plays the recording from that moment (the event filter answers hover and click).
    footer_label->setProperty(PLAY_MEETING_PROPERTY, QVariant::fromValue<qlonglong>(*_shown));
    // Kept on the label so that one event filter serves all the cards; `at` is the second itself,
    // while `timestamp` is just its text.
    footer_label->setProperty(PLAY_AT_PROPERTY, *at);
    // Only the "at ..." part is clickable, so its width is measured without the due date that may
    // follow it.
    footer_label->setProperty(PLAY_WIDTH_PROPERTY,
                              footer_label->fontMetrics().horizontalAdvance(qs("at " + timestamp)));
    // Without tracking, Qt sends mouse moves only while a button is held, and hovering would not
    // change the cursor.
    footer_label->setMouseTracking(true);
    footer_label->installEventFilter(this);
  }
  grid(_grid, frame, row, 0, {8, 8, 0, 6});
  return row + 1;
}

bool MeetingPane::eventFilter(QObject* watched, QEvent* event) {
  // Does not return here: the field still needs the event for its own handling of lost focus.
  if (watched == _title && event->type() == QEvent::FocusOut) _actions.rename(_title->text().toStdString());
  const QVariant play_at = watched->property(PLAY_AT_PROPERTY);
  if (play_at.isValid() && (event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress)) {
    // The cast holds because _note_card() sets the property only on its QLabel footers; the title,
    // also filtered here, has none.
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
      // The meeting comes from the label, not from _shown, so a click plays the recording the card
      // was made for. Returning true ends the press here; other events pass on to the label.
      _actions.play(label->property(PLAY_MEETING_PROPERTY).toLongLong(), play_at.toDouble());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace qvlf
