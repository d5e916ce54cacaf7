#include "ui/search_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/unicode.h"
#include "ui/ui_queue.h"

namespace qvlf {

namespace {

// Lays `text` out wrapped at word boundaries (anywhere inside a word longer than the width, which a label would
// cut off) and returns its height.
int lay_out(QTextLayout& layout, int width) {
  QTextOption option(Qt::AlignLeft);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  qreal y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return static_cast<int>(std::ceil(y));
}

// The marks of `text` from `offset` on in the accent colour, bold when `bold`.
void add_marks(QList<QTextLayout::FormatRange>& formats, const MarkedText& text, int offset, bool bold) {
  for (const auto& [start, length] : text.marks) {
    QTextLayout::FormatRange range;
    range.start = offset + start;
    range.length = length;
    range.format.setForeground(color(ACCENT));
    if (bold) range.format.setFontWeight(QFont::Bold);
    formats.push_back(range);
  }
}

}  // namespace

QStringList MarkedText::marked() const {
  QStringList parts;
  for (const auto& [start, length] : marks) parts.push_back(text.mid(start, length));
  return parts;
}

MarkedText marked_text(std::string_view text, const std::vector<TextRange>& ranges) {
  // Byte offsets become UTF-16 ones piece by piece, each piece converted once.
  MarkedText out;
  std::size_t at = 0;
  auto append = [&](std::size_t end) {
    out.text += QString::fromUtf8(text.data() + at, static_cast<qsizetype>(end - at));
    at = end;
  };
  for (const TextRange& range : ranges) {
    if (range.begin < at || range.end > text.size() || range.begin >= range.end) continue;  // not from this text
    append(range.begin);
    const auto start = static_cast<int>(out.text.size());
    append(range.end);
    out.marks.emplace_back(start, static_cast<int>(out.text.size()) - start);
  }
  append(text.size());
  return out;
}

// --- SearchField -----------------------------------------------------------------------------------------------

SearchField::SearchField(QWidget* parent, std::function<void(const std::string&)> on_query)
    : QLineEdit(parent), _on_query(std::move(on_query)) {
  setPlaceholderText(SEARCH_PLACEHOLDER);
  setClearButtonEnabled(true);
  _pause.setSingleShot(true);
  _pause.setInterval(SEARCH_DEBOUNCE_MS);
  connect(&_pause, &QTimer::timeout, this, [this] { flush(); });
  connect(this, &QLineEdit::textEdited, this, [this] { _edited(); });
  // The clear button and setText() change the text without an edit.
  connect(this, &QLineEdit::textChanged, this, [this](const QString& now) {
    if (now.isEmpty()) _edited();
  });
  connect(this, &QLineEdit::returnPressed, this, [this] { flush(); });
}

void SearchField::_edited() {
  if (unicode::strip(text().toStdString()).empty()) {
    _pause.stop();
    _report("");  // the full list comes back at once
    return;
  }
  _pause.start();  // restarts: a search waits for a pause in typing
}

void SearchField::flush() {
  _pause.stop();
  _report(unicode::strip(text().toStdString()));
}

void SearchField::_report(const std::string& query) {
  if (query.empty() && _reported.empty()) return;  // nothing was searched: the full list still shows
  _reported = query;
  _on_query(query);
}

void SearchField::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && !text().isEmpty()) {
    clear();
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

// --- SearchHitList -------------------------------------------------------------------------------------------

namespace {

// One shown row for assistive tools. It reads the list each time, so it never outlives what it describes: once
// the rows change it describes whatever row now has its index, or none.
class HitAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  HitAccessible(SearchHitList* list, std::size_t index) : _list(list), _index(index) {}

  bool isValid() const override { return _list && _index < _list->rows_shown(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return _list ? _list->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(_list.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  void setText(QAccessible::Text, const QString&) override {}

  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    const HitRow& hit = _list->hits()[_index];
    if (t == QAccessible::Name) return hit.title.text;
    if (t != QAccessible::Description) return {};
    return hit.clock.isEmpty() ? hit.subtitle : hit.subtitle + QStringLiteral(", ") + hit.clock + ' ' + hit.line.text;
  }

  QRect rect() const override {
    if (!isValid()) return {};
    const QRect box = _list->hit_rect(_index);
    return {_list->mapToGlobal(box.topLeft()), box.size()};
  }

  QAccessible::State state() const override {
    QAccessible::State state;
    if (!isValid() || !_list->isVisible()) {
      state.invisible = true;
      return state;
    }
    state.selectable = true;
    state.selected = _list->highlighted() == _list->hits()[_index].meeting_id;
    return state;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && isValid()) _list->press(_index);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<SearchHitList> _list;
  std::size_t _index;
};

// The list for assistive tools: its shown rows are its children, made on first ask and kept while it lives.
class HitListAccessible : public QAccessibleWidget {
 public:
  explicit HitListAccessible(SearchHitList* list) : QAccessibleWidget(list, QAccessible::List) {}
  ~HitListAccessible() override {
    for (const QAccessible::Id id : _children) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return static_cast<int>(list()->rows_shown()); }

  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    const auto at = static_cast<std::size_t>(index);
    while (_children.size() <= at)
      _children.push_back(QAccessible::registerAccessibleInterface(new HitAccessible(list(), _children.size())));
    return QAccessible::accessibleInterface(_children[at]);
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    for (std::size_t i = 0; i < _children.size(); ++i)
      if (QAccessible::accessibleInterface(_children[i]) == child) return static_cast<int>(i);
    return -1;
  }

  QAccessibleInterface* childAt(int x, int y) const override {
    const std::optional<std::size_t> index = list()->hit_at(list()->mapFromGlobal(QPoint(x, y)));
    return index ? child(static_cast<int>(*index)) : nullptr;
  }

 private:
  SearchHitList* list() const { return static_cast<SearchHitList*>(widget()); }
  mutable std::vector<QAccessible::Id> _children;
};

QAccessibleInterface* hit_list_accessible(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String(SearchHitList::staticMetaObject.className()) && object && object->isWidgetType())
    return new HitListAccessible(static_cast<SearchHitList*>(object));
  return nullptr;
}

}  // namespace

struct SearchHitList::Row {
  QTextLayout title, line;  // shaped at the first layout and kept: a new width only breaks the lines again
  bool has_line = false;
  int text_width = -1;      // the width both are laid out at now
  int title_height = 0, line_height = 0;

  void lay_out_at(int width) {
    if (width == text_width) return;
    text_width = width;
    title_height = lay_out(title, width);
    line_height = has_line ? lay_out(line, width) : 0;
  }
};

SearchHitList::SearchHitList(QWidget* parent, std::function<void(std::size_t)> on_press)
    : QWidget(parent), _on_press(std::move(on_press)) {
  // Before anything here asks for this widget's accessible interface: the first one asked for is kept.
  static const bool accessible = (QAccessible::installFactory(hit_list_accessible), true);  // once per process
  (void)accessible;
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(QStringLiteral("Search results"));
  changeEvent(nullptr);
}

SearchHitList::~SearchHitList() = default;

void SearchHitList::press(std::size_t index) {
  if (index < _rows.size() && _on_press) _on_press(index);
}

void SearchHitList::changeEvent(QEvent* event) {
  // A new appearance restyles every widget: the rows are made again with the new fonts and accent colour.
  if (!event || event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    _look = RowLook(font());
    if (event && !_hits.empty()) set_hits(std::move(_hits));
  }
  if (event) QWidget::changeEvent(event);
}

void SearchHitList::set_hits(std::vector<HitRow> hits) {
  ++_round;
  _hits = std::move(hits);
  _rows.clear();
  _placements.clear();
  prepare();
}

void SearchHitList::prepare() {
  QElapsedTimer spent;
  spent.start();
  const int text_width = std::max(1, (_last_width > 0 ? _last_width : width()) - 2 * PAD_X);
  const std::size_t begin = _rows.size();
  for (std::size_t i = begin; i < _hits.size() && (i == begin || spent.elapsed() < SEARCH_ROW_BUDGET_MS); ++i) {
    const HitRow& hit = _hits[i];
    auto row = std::make_unique<Row>();
    row->title.setText(hit.title.text);
    row->title.setFont(_look.title);
    QList<QTextLayout::FormatRange> title_formats;
    add_marks(title_formats, hit.title, 0, false);
    row->title.setFormats(title_formats);
    if (!hit.clock.isEmpty()) {
      // The time and two unbreakable spaces lead the line, so its text wraps beneath the time as a label's did.
      const QString lead = hit.clock + QStringLiteral("\u00A0\u00A0");
      row->has_line = true;
      row->line.setText(lead + hit.line.text);
      row->line.setFont(_look.line);
      QList<QTextLayout::FormatRange> line_formats;
      QTextLayout::FormatRange clock;
      clock.start = 0;
      clock.length = static_cast<int>(hit.clock.size());
      clock.format.setForeground(color(MUTED));
      line_formats.push_back(clock);
      add_marks(line_formats, hit.line, static_cast<int>(lead.size()), true);
      row->line.setFormats(line_formats);
    }
    row->lay_out_at(text_width);  // the shaping, the costly part, happens here once
    _rows.push_back(std::move(row));
  }
  if (_rows.size() > begin) {
    updateGeometry();
    update();
  }
  if (_rows.size() < _hits.size())
    QTimer::singleShot(0, this, [this, round = _round] {
      if (round == _round) prepare();
    });
}

void SearchHitList::set_highlighted(std::optional<std::int64_t> meeting_id) {
  if (meeting_id == _highlighted) return;
  _highlighted = meeting_id;
  update();
}

int SearchHitList::row_height(std::size_t index, int width) const {
  Row& row = *_rows[index];
  row.lay_out_at(std::max(1, width - 2 * PAD_X));
  int height = PAD_Y + row.title_height + SPACING + _look.subtitle_height + PAD_Y;
  if (row.has_line) height += SPACING + row.line_height;
  return ROW_GAP + height + ROW_GAP;
}

const SearchHitList::Placement& SearchHitList::placement(int width) const {
  _last_width = width;
  auto found = std::find_if(_placements.begin(), _placements.end(), [&](const Placement& p) { return p.width == width; });
  if (found == _placements.end()) {
    if (_placements.size() >= 3) _placements.erase(_placements.begin());
    _placements.push_back({width, {0}});
    found = _placements.end() - 1;
  }
  // Rows prepared since this width was last asked for are placed below the others.
  std::vector<int>& tops = found->tops;
  while (tops.size() <= _rows.size()) tops.push_back(tops.back() + row_height(tops.size() - 1, width));
  return *found;
}

int SearchHitList::heightForWidth(int width) const { return placement(width).tops.back(); }

QSize SearchHitList::sizeHint() const {
  // The height at the width last laid out, not a width of its own: measuring every row at a width the list is
  // never shown at would double the cost of an answer.
  const int width = _last_width > 0 ? _last_width : 260;
  return {width, heightForWidth(width)};
}

QSize SearchHitList::minimumSizeHint() const {
  // Narrower than this a title would wrap after every few letters; the sidebar is always wider.
  return {2 * PAD_X + QFontMetrics(_look.title).averageCharWidth() * 8, 0};
}

QRect SearchHitList::hit_rect(std::size_t index) const {
  const Placement& p = placement(width());
  return {0, p.tops.at(index) + ROW_GAP, width(), p.tops.at(index + 1) - p.tops.at(index) - 2 * ROW_GAP};
}

std::optional<std::size_t> SearchHitList::hit_at(const QPoint& point) const {
  if (_rows.empty() || point.x() < 0 || point.x() >= width()) return std::nullopt;
  const Placement& p = placement(width());
  const auto after = std::upper_bound(p.tops.begin(), p.tops.end() - 1, point.y());
  if (after == p.tops.begin()) return std::nullopt;
  const auto index = static_cast<std::size_t>(after - p.tops.begin() - 1);
  if (index >= _rows.size() || !hit_rect(index).contains(point)) return std::nullopt;  // past the end, or a gap
  return index;
}

void SearchHitList::paintEvent(QPaintEvent* event) {
  const Placement& p = placement(width());
  const QRect exposed = event->rect();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Only the rows the exposed area touches: two hundred rows paint as fast as the few in view.
  const auto first = std::upper_bound(p.tops.begin(), p.tops.end() - 1, exposed.top());
  std::size_t index = first == p.tops.begin() ? 0 : static_cast<std::size_t>(first - p.tops.begin() - 1);
  const QColor ink = color(INK);
  for (; index < _rows.size() && p.tops[index] <= exposed.bottom(); ++index) {
    Row& row = *_rows[index];
    row.lay_out_at(std::max(1, width() - 2 * PAD_X));
    const QRect box = hit_rect(index);
    if (_highlighted == _hits[index].meeting_id) _look.fill(painter, box);
    int y = box.top() + PAD_Y;
    painter.setPen(ink);
    row.title.draw(&painter, QPointF(PAD_X, y));
    y += row.title_height + SPACING;
    _look.draw_subtitle(painter, box, y, _hits[index].subtitle);
    y += _look.subtitle_height + SPACING;
    if (row.has_line) {
      painter.setPen(ink);
      row.line.draw(&painter, QPointF(PAD_X, y));
    }
  }
}

void SearchHitList::mousePressEvent(QMouseEvent* event) {
  const std::optional<std::size_t> index =
      event->button() == Qt::LeftButton ? hit_at(event->position().toPoint()) : std::nullopt;
  if (!index || !_on_press) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  press(*index);
}

// --- MeetingSearch ---------------------------------------------------------------------------------------------

MeetingSearch::MeetingSearch(std::filesystem::path database, std::shared_ptr<UiQueue> queue,
                             std::function<void(const SearchOutcome&)> show, std::function<void()> wake)
    : _database(std::move(database)),
      _queue(std::move(queue)),
      _wake(std::move(wake)),
      _wanted(std::make_shared<Wanted>()) {
  _wanted->show = std::move(show);
}

MeetingSearch::~MeetingSearch() {
  _wanted->generation = 0;
  _worker.reset();  // joins the search thread before the queue or the callback go
}

void MeetingSearch::set_query(const std::string& typed) {
  _query = unicode::strip(typed);
  if (_query.empty()) {
    _wanted->generation = 0;
    if (_worker) _worker->cancel();
    return;
  }
  if (!_worker) {
    _worker = std::make_unique<SearchWorker>(
        _database, [queue = _queue, wake = _wake, wanted = std::weak_ptr<Wanted>(_wanted)](SearchOutcome outcome) {
          queue->post([wanted, outcome = std::make_shared<SearchOutcome>(std::move(outcome))] {
            const std::shared_ptr<Wanted> now = wanted.lock();
            if (now && now->generation == outcome->generation) now->show(*outcome);
          });
          if (wake) wake();
        });
  }
  _wanted->generation = _worker->submit(_query);
}

}  // namespace qvlf
