#include "ui/meeting_list.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>

#include "base/local_time.h"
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

MeetingList::MeetingList(QWidget* parent, std::string empty_state, std::function<void(std::int64_t)> on_select,
                         std::function<void(std::int64_t, std::optional<std::int64_t>)> on_hit)
    : QScrollArea(parent),
      _empty_state(std::move(empty_state)),
      _on_select(std::move(on_select)),
      _on_hit(std::move(on_hit)) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  _body = new QWidget();
  _body->setProperty("qvlfRole", "scroll-body");
  _rows_layout = stack_layout(_body);
  _rows_layout->addStretch(1);
  // The meetings and the search's rows side by side in one content widget, one of them hidden: switching hides
  // one tree and shows the other, where moving a tree in and out of the scroll area would style it again.
  auto* content = new QWidget();
  content->setProperty("qvlfRole", "scroll-body");
  QVBoxLayout* both = stack_layout(content);
  _hits_body = new QWidget(content);
  _hits_body->setProperty("qvlfRole", "scroll-body");
  _hits_layout = stack_layout(_hits_body);
  _hit_list = new SearchHitList(_hits_body, [this](std::size_t index) {
    const HitRow& hit = _hit_list->hits().at(index);
    if (_on_hit) _on_hit(hit.meeting_id, hit.line_ordinal);
  });
  _hits_layout->addWidget(_hit_list);
  _hits_layout->addStretch(1);
  _body->setParent(content);
  both->addWidget(_body);
  both->addWidget(_hits_body);
  _hits_body->hide();
  setWidget(content);
}

MeetingList::~MeetingList() = default;

void MeetingList::_show_body(QWidget* body) {
  QWidget* other = body == _body ? _hits_body : _body;
  if (!other->isHidden()) other->hide();
  if (body->isHidden()) body->show();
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
      hit.line = marked_text(match.line->text, match.line->ranges);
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
  _show_body(_hits_body);
  verticalScrollBar()->setValue(0);
}

void MeetingList::_clear_nothing() {
  delete _nothing_label;  // its layout item goes with it
  _nothing_label = nullptr;
}

void MeetingList::end_search() {
  ++_hits_round;
  _searching = false;
  _show_body(_body);
  _clear_nothing();
  _hit_list->set_hits({});
}

void MeetingList::show_meetings(const std::vector<Meeting>& all) {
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
    _order.clear();
    if (!_empty_label) {
      _empty_label = body(_body, qs(_empty_state), 12, MUTED, {.wrap = 250});
      _rows_layout->insertItem(0, new PaddedItem(_empty_label, {8, 8, 16, 16}));
      _empty_label->show();
    }
    return;
  }
  delete _empty_label;
  _empty_label = nullptr;

  // New rows are made while the list is hidden: showing a widget in a shown parent lays the whole list out
  // again, once per row. Hidden, the list is laid out once when it shows again.
  std::size_t fresh = 0;
  for (const Meeting& meeting : all) fresh += _rows.count(meeting.id) ? 0 : 1;
  const bool hide = fresh > 0 && _body->isVisible();
  if (hide) _body->hide();
  std::vector<std::int64_t> order;
  order.reserve(all.size());
  for (const Meeting& meeting : all) {
    _row(meeting);
    order.push_back(meeting.id);
  }
  if (order != _order) {
    while (QLayoutItem* item = _rows_layout->takeAt(0)) delete item;  // the items, not the rows
    for (const std::int64_t id : order) {
      ThemedFrame* frame = _rows.at(id);
      _rows_layout->addItem(new PaddedItem(frame, {0, 0, 2, 2}));
      frame->raise();  // children in list order too, so reading the list's widgets reads it top to bottom
    }
    _rows_layout->addStretch(1);
    _order = std::move(order);
  }
  if (hide) _body->show();
}

ThemedFrame* MeetingList::_row(const Meeting& meeting) {
  const std::int64_t id = meeting.id;
  auto found = _rows.find(id);
  if (found == _rows.end()) {
    auto* frame = new RowFrame(_body, _highlighted == id ? SURFACE_HI : TRANSPARENT, [this, id] { _on_select(id); });
    if (_body->isVisible()) frame->show();  // else it shows with the list
    found = _rows.emplace(id, frame).first;
  }
  static_cast<RowFrame*>(found->second)->set_texts(qs(meeting.title), qs(_subtitle(meeting)));
  return found->second;
}

void MeetingList::highlight(std::optional<std::int64_t> meeting_id) {
  _highlighted = meeting_id;
  for (auto& [id, frame] : _rows) frame->set_fill(_highlighted == id ? SURFACE_HI : TRANSPARENT);
  _hit_list->set_highlighted(_highlighted);
}

}  // namespace qvlf
