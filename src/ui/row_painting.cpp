/*
 * Draws the parts of a sidebar row: the rounded selected fill, and single lines of text cut to the
 * box's width. The caller passes the top of each line and moves down by the heights measured in
 * the constructor.
 */
#include "ui/row_painting.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "ui/theme.h"

namespace qvlf {
namespace {

QFont sized(const QFont& base, int pixels, bool bold = false) {
  QFont font = base;
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// Leaves its font and pen set on the painter, so a caller sets its own before drawing more. A box
// 260 wide leaves 260 - 2 * 12 = 236 for the text.
void draw_line(QPainter& painter, const QRect& box, int top, int height, const QFont& font, const QColor& ink,
               const QString& text) {
  const QRect area(box.left() + RowLook::PAD_X, top, box.width() - 2 * RowLook::PAD_X, height);
  painter.setFont(font);
  painter.setPen(ink);
  painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(font).elidedText(text, Qt::ElideRight, area.width()));
}

}  // namespace

// The heights are measured from the title and subtitle members, so those must stay declared before
// them.
RowLook::RowLook(const QFont& base_font)
    : base(base_font),
      title(sized(base_font, TITLE_SIZE, true)),
      subtitle(sized(base_font, SUBTITLE_SIZE)),
      line(sized(base_font, LINE_SIZE)),
      title_height(QFontMetrics(title).height()),
      subtitle_height(QFontMetrics(subtitle).height()) {}

void RowLook::fill(QPainter& painter, const QRect& box) const {
  QPainterPath path;
  path.addRoundedRect(QRectF(box), RADIUS, RADIUS);
  painter.fillPath(path, color(SURFACE_HI));
}

void RowLook::draw_title_line(QPainter& painter, const QRect& box, int top, const QString& text) const {
  draw_line(painter, box, top, title_height, title, color(INK), text);
}

void RowLook::draw_subtitle(QPainter& painter, const QRect& box, int top, const QString& text) const {
  draw_line(painter, box, top, subtitle_height, subtitle, color(MUTED), text);
}

}  // namespace qvlf
