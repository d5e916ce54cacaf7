#include "ui/transcript_view.h"

#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <algorithm>

#include "ui/theme.h"

namespace qvlf {
namespace {

// How the body labels of a line draw: the time from the top left of its box, the text wrapped and centred in the
// height of the line.
constexpr int CLOCK_FLAGS = Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs;
constexpr int TEXT_FLAGS = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextExpandTabs | Qt::TextWordWrap;

QFont sized(const QFont& base, int pixels) {
  QFont font = base;
  font.setPixelSize(pixels);
  return font;
}

// Draws `line.shown()` exactly as drawText with TEXT_FLAGS does, its speaker label in `label` and the rest in
// `ink`: the same call twice, each clipped to its part, so the line wraps and measures as the plain text would.
void draw_labelled(QPainter& painter, const QRect& box, const QFont& font, const TranscriptLine& line,
                   const QColor& ink, const QColor& label) {
  const QString shown = line.shown();
  const QFontMetrics metrics(font);
  const QRect bounds = metrics.boundingRect(box, TEXT_FLAGS, shown);
  // The label starts the first row, left-aligned; the colon goes with it.
  const QRect label_box =
      QRect(bounds.left(), bounds.top(), metrics.horizontalAdvance(line.speaker + ":"), metrics.height()) & box;
  painter.setClipRegion(QRegion(box) - QRegion(label_box));
  painter.setPen(ink);
  painter.drawText(box, TEXT_FLAGS, shown);
  painter.setClipRect(label_box);
  painter.setPen(label);
  painter.drawText(box, TEXT_FLAGS, shown);
}

}  // namespace

TranscriptBlock::TranscriptBlock(QWidget* parent, std::vector<TranscriptLine> lines, int clock_width,
                                 std::function<void(double)> on_clock)
    : QWidget(parent), _lines(std::move(lines)), _clock_width(clock_width), _on_clock(std::move(on_clock)) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setMouseTracking(true);  // the pointing hand over a time
  changeEvent(nullptr);
}

void TranscriptBlock::changeEvent(QEvent* event) {
  if (!event || event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    _clock_font = sized(font(), CLOCK_SIZE);
    _text_font = sized(font(), TEXT_SIZE);
    _clock_height = QFontMetrics(_clock_font).boundingRect(0, 0, 2000, 2000, CLOCK_FLAGS, "0:00").height();
    _placements.clear();
    if (event) updateGeometry();
  }
  if (event) QWidget::changeEvent(event);
}

int TranscriptBlock::text_left() const { return CLOCK_LEFT + _clock_width + CLOCK_RIGHT; }

int TranscriptBlock::text_width(int width) const { return std::max(1, std::min(width - text_left(), TEXT_WRAP)); }

const TranscriptBlock::Placement& TranscriptBlock::placement(int width) const {
  for (const Placement& p : _placements)
    if (p.width == width) return p;
  Placement p;
  p.width = width;
  p.tops.reserve(_lines.size() + 1);
  const QFontMetrics metrics(_text_font);
  const int wrap = text_width(width);
  int top = 0;
  for (const TranscriptLine& line : _lines) {
    p.tops.push_back(top);
    const int text = metrics.boundingRect(0, 0, wrap, 1 << 20, TEXT_FLAGS, line.shown()).height();
    top += std::max(text, _clock_height) + 2 * LINE_GAP;
  }
  p.tops.push_back(top);
  if (_placements.size() >= 3) _placements.erase(_placements.begin());
  _placements.push_back(std::move(p));
  return _placements.back();
}

int TranscriptBlock::heightForWidth(int width) const { return placement(width).tops.back(); }

QSize TranscriptBlock::sizeHint() const {
  const int width = text_left() + TEXT_WRAP;
  return {width, heightForWidth(width)};
}

QSize TranscriptBlock::minimumSizeHint() const {
  // Narrower than this the text would wrap after every few letters; the pane is always wider.
  return {text_left() + QFontMetrics(_text_font).averageCharWidth() * 12, _clock_height + 2 * LINE_GAP};
}

QRect TranscriptBlock::clock_rect(std::size_t index) const {
  const Placement& p = placement(width());
  const int width = std::max(_clock_width, QFontMetrics(_clock_font).horizontalAdvance(_lines.at(index).clock));
  return {CLOCK_LEFT, p.tops.at(index) + LINE_GAP, width, _clock_height};
}

QRect TranscriptBlock::text_rect(std::size_t index) const {
  const Placement& p = placement(width());
  return {text_left(), p.tops.at(index) + LINE_GAP, text_width(width()),
          p.tops.at(index + 1) - p.tops.at(index) - 2 * LINE_GAP};
}

QRect TranscriptBlock::line_rect(std::size_t index) const {
  const Placement& p = placement(width());
  return {0, p.tops.at(index), width(), p.tops.at(index + 1) - p.tops.at(index)};
}

void TranscriptBlock::set_marked(std::optional<std::size_t> index) {
  if (index && *index >= _lines.size()) index.reset();
  if (index == _marked) return;
  if (_marked) update(line_rect(*_marked));
  _marked = index;
  if (_marked) update(line_rect(*_marked));
}

int TranscriptBlock::clock_at(const QPoint& point) const {
  const Placement& p = placement(width());
  const auto after = std::upper_bound(p.tops.begin(), p.tops.end() - 1, point.y());
  if (after == p.tops.begin()) return -1;
  const auto index = static_cast<std::size_t>(after - p.tops.begin() - 1);
  if (index >= _lines.size() || !clock_rect(index).contains(point)) return -1;
  return static_cast<int>(index);
}

void TranscriptBlock::paintEvent(QPaintEvent* event) {
  const Placement& p = placement(width());
  const QRect exposed = event->rect();
  QPainter painter(this);
  // Only the lines the exposed area touches: a long block paints as fast as a short one.
  auto first = std::upper_bound(p.tops.begin(), p.tops.end() - 1, exposed.top());
  std::size_t index = first == p.tops.begin() ? 0 : static_cast<std::size_t>(first - p.tops.begin() - 1);
  if (_marked && exposed.intersects(line_rect(*_marked))) {
    painter.setPen(Qt::NoPen);
    QColor band = color(ACCENT);  // a tint of the accent reads as marked in both appearances
    band.setAlphaF(0.16);
    painter.setBrush(band);
    painter.drawRoundedRect(line_rect(*_marked).adjusted(CLOCK_LEFT / 2, 0, 0, 0), 6, 6);
  }
  for (; index < _lines.size() && p.tops[index] <= exposed.bottom(); ++index) {
    // Clipped to its box as a label is, so a glyph's overhang is cut the same way.
    const QRect clock = clock_rect(index), text = text_rect(index);
    painter.setClipRect(clock);
    painter.setFont(_clock_font);
    painter.setPen(color(MUTED));
    painter.drawText(clock, CLOCK_FLAGS, _lines[index].clock);
    painter.setClipRect(text);
    painter.setFont(_text_font);
    painter.setPen(color(INK));
    if (_lines[index].speaker.isEmpty()) painter.drawText(text, TEXT_FLAGS, _lines[index].text);
    else draw_labelled(painter, text, _text_font, _lines[index], color(INK), color(ACCENT));
  }
}

void TranscriptBlock::mouseMoveEvent(QMouseEvent* event) {
  if (_on_clock && clock_at(event->position().toPoint()) >= 0) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
  QWidget::mouseMoveEvent(event);
}

void TranscriptBlock::leaveEvent(QEvent* event) {
  unsetCursor();
  QWidget::leaveEvent(event);
}

void TranscriptBlock::mousePressEvent(QMouseEvent* event) {
  const int index = event->button() == Qt::LeftButton ? clock_at(event->position().toPoint()) : -1;
  if (index < 0 || !_on_clock) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  _on_clock(_lines[static_cast<std::size_t>(index)].start);
}

}  // namespace qvlf
