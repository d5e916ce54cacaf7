#include "ui/meeting_list.h"

#include <QLabel>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/local_time.h"
#include "ui/meeting_delegate.h"
#include "ui/placement.h"
#include "ui/search_view.h"
#include "ui/theme.h"

namespace qvlf {
namespace {

constexpr const char* SEPARATOR = " \u00B7 ";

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

}  // namespace

std::string _subtitle(const Meeting& meeting, bool long_form) {
  const std::tm tm = local_time(meeting.started_at);
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char stamp[48];
  // The names' first three letters: "Tue 4 Mar".
  std::snprintf(stamp, sizeof stamp, "%.3s %02d %.3s, %02d:%02d %s", WEEKDAY_NAMES[tm.tm_wday].data(), tm.tm_mday,
                MONTH_NAMES[tm.tm_mon].data(), hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  std::vector<std::string> parts = {replace_all(stamp, " 0", " "), meeting.clock()};
  if (meeting.state == MeetingState::recording) parts.push_back("recording now");
  else if (meeting.state == MeetingState::transcribing) parts.push_back("transcribing");
  else if (meeting.state == MeetingState::failed) parts.push_back("failed");
  else if (!meeting.has_notes()) parts.push_back("not transcribed");
  if (long_form && !meeting.device_name.empty())
    parts.push_back(meeting.both_sides ? "both sides" : meeting.device_name);
  return join(parts);
}

MeetingList::MeetingList(QWidget* parent, std::string empty_state, MeetingListModel::PageReader read,
                         std::function<void(const std::string&)> on_error, std::function<void(std::int64_t)> on_select,
                         std::function<void(std::int64_t, std::optional<std::int64_t>)> on_hit)
    : QWidget(parent),
      _empty_state(std::move(empty_state)),
      _on_select(std::move(on_select)),
      _on_hit(std::move(on_hit)) {
  _pages = new QStackedLayout(this);
  _pages->setContentsMargins(0, 0, 0, 0);

  _body = new QWidget(this);
  QVBoxLayout* body_layout = stack_layout(_body);
  _empty_label = body(_body, qs(_empty_state), 12, MUTED, {.wrap = 250});
  body_layout->addItem(new PaddedItem(_empty_label, {8, 8, 16, 16}));
  _model = new MeetingListModel(std::move(read), std::move(on_error), this);
  _view = new QListView(_body);
  _view->setAccessibleName(QStringLiteral("Meetings"));
  _view->setModel(_model);
  _view->setItemDelegate(new MeetingRowDelegate(_view));
  _view->setUniformItemSizes(true);  // a page of rows is placed without asking each row its height
  _view->setSelectionMode(QAbstractItemView::SingleSelection);
  _view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  _view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _view->setFrameShape(QFrame::NoFrame);
  _view->viewport()->setAutoFillBackground(false);  // the sidebar shows through, as behind the search's rows
  _view->viewport()->setCursor(Qt::PointingHandCursor);
  body_layout->addWidget(_view, 1);
  connect(_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& chosen, const QItemSelection&) {
            if (!_applying) _picked(chosen);
          });
  // A page read while scrolling may hold the highlighted meeting, and ends the empty state of a library that was.
  connect(_model, &QAbstractItemModel::rowsInserted, this, [this] {
    _apply_highlight();
    _show_empty();
  });
  connect(_model, &QAbstractItemModel::rowsRemoved, this, [this] { _show_empty(); });
  _pages->addWidget(_body);

  _hits_scroll = scroll_area(this);
  _hits_body = new QWidget();
  _hits_body->setProperty("qvlfRole", "scroll-body");
  _hits_layout = stack_layout(_hits_body);
  _hit_list = new SearchHitList(_hits_body, [this](std::size_t index) {
    const HitRow& hit = _hit_list->hits().at(index);
    if (_on_hit) _on_hit(hit.meeting_id, hit.line_ordinal);
  });
  _hits_layout->addWidget(_hit_list);
  _hits_layout->addStretch(1);
  _hits_scroll->setWidget(_hits_body);
  _pages->addWidget(_hits_scroll);
  _pages->setCurrentWidget(_body);
  _show_empty();
}

MeetingList::~MeetingList() = default;

void MeetingList::_show_empty() {
  const bool empty = _model->rowCount() == 0;
  if (_view->isHidden() != empty) _view->setHidden(empty);
  if (_empty_label->isHidden() == empty) _empty_label->setHidden(!empty);
}

void MeetingList::refresh() {
  // Scrolled down the list, the rows in view stay in view when meetings come or go above them; at the top, a new
  // meeting shows there.
  std::optional<std::int64_t> anchor;
  int anchor_offset = 0;
  if (_view->verticalScrollBar()->value() > 0) {
    const QModelIndex top = _view->indexAt(QPoint(0, 0));
    if (top.isValid()) {
      anchor = _model->id_at(top.row());
      anchor_offset = _view->visualRect(top).top();
    }
  }
  {
    // The view moves the selection off a removed row by itself; that is no pick. The owner says what stays
    // selected once the rows are read.
    const bool applying = std::exchange(_applying, true);
    struct Restore {
      bool& flag;
      bool was;
      ~Restore() { flag = was; }
    } restore{_applying, applying};
    _model->refresh();
  }
  _apply_highlight();
  _show_empty();
  if (!anchor) return;
  const std::optional<int> row = _model->row_of(*anchor);
  if (!row) return;
  _view->doItemsLayout();
  const QModelIndex top = _model->index(*row);
  const int moved = _view->visualRect(top).top() - anchor_offset;
  if (moved != 0) _view->verticalScrollBar()->setValue(_view->verticalScrollBar()->value() + moved);
}

std::optional<std::int64_t> MeetingList::newest() const {
  if (_model->rowCount() == 0) return std::nullopt;
  return _model->id_at(0);
}

void MeetingList::_picked(const QItemSelection& chosen) {
  // What was just picked, not the whole selection: a screen reader clears the selection first and then picks.
  const QModelIndexList picked = chosen.indexes();
  if (!picked.isEmpty()) {
    const std::int64_t id = _model->id_at(picked.front().row());
    if (id != _highlighted && _on_select) _on_select(id);
  }
  // The highlight shows what the owner selected, whatever the view was asked: a Ctrl+click cannot clear it.
  _apply_highlight();
}

void MeetingList::_apply_highlight() {
  QItemSelectionModel* selection = _view->selectionModel();
  const std::optional<int> row = _highlighted ? _model->row_of(*_highlighted) : std::nullopt;
  const bool applying = std::exchange(_applying, true);
  if (row) {
    const QModelIndex index = _model->index(*row);
    const bool alone = selection->isSelected(index) && selection->selectedIndexes().size() == 1;
    if (selection->currentIndex() != index || !alone) {
      // The keyboard goes on from the selected row, but the view stays where it is: a page read while scrolling
      // that holds the selected meeting must not pull the view to it.
      const bool scrolls = _view->hasAutoScroll();
      _view->setAutoScroll(false);
      selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
      _view->setAutoScroll(scrolls);
    }
  } else if (selection->hasSelection()) {
    selection->clearSelection();
  }
  _applying = applying;
}

void MeetingList::show_hits(const std::vector<MeetingMatch>& matches, const std::string& nothing) {
  ++_hits_round;
  _searching = true;
  _clear_nothing();
  std::vector<HitRow> hits;
  hits.reserve(matches.size());
  for (const MeetingMatch& match : matches) {
    HitRow hit;
    hit.meeting_id = match.meeting.id;
    hit.title = marked_text(match.meeting.title, match.title_ranges);
    hit.subtitle = qs(_subtitle(match.meeting));
    if (match.line) {
      hit.line_ordinal = match.line->ordinal;
      hit.clock = qs(match.line->clock());
      // A call's line says its side before the text, as the transcript does; the marks move along with the text.
      const std::string shown = labelled(match.line->side, match.line->text);
      const std::size_t label = shown.size() - match.line->text.size();
      std::vector<TextRange> ranges = match.line->ranges;
      for (TextRange& range : ranges) {
        range.begin += label;
        range.end += label;
      }
      hit.line = marked_text(shown, ranges);
    }
    hits.push_back(std::move(hit));
  }
  _hit_list->set_hits(std::move(hits));
  if (matches.empty()) {
    _hit_list->hide();
    _nothing_label = body(_hits_body, qs(nothing), 12, MUTED, {.wrap = 250});
    _hits_layout->insertItem(0, new PaddedItem(_nothing_label, {8, 8, 16, 16}));
    _nothing_label->show();
  } else if (_hit_list->isHidden()) {
    _hit_list->show();
  }
  if (_pages->currentWidget() != _hits_scroll) _pages->setCurrentWidget(_hits_scroll);
  _hits_scroll->verticalScrollBar()->setValue(0);
}

void MeetingList::_clear_nothing() {
  delete _nothing_label;  // its layout item goes with it
  _nothing_label = nullptr;
}

void MeetingList::end_search() {
  ++_hits_round;
  _searching = false;
  _pages->setCurrentWidget(_body);
  _clear_nothing();
  _hit_list->set_hits({});
}

void MeetingList::highlight(std::optional<std::int64_t> meeting_id) {
  _highlighted = meeting_id;
  _apply_highlight();
  _hit_list->set_highlighted(_highlighted);
}

}  // namespace qvlf
