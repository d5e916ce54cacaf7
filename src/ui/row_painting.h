#pragma once
// How the sidebar's rows are drawn, a meeting's and a search hit's alike: the title in bold over its muted summary
// line (and, for a hit, the line it found), inset from a rounded box that takes the selected fill. One look for
// both lists, so a meeting reads the same in the list and among what a search found.
#include <QFont>
#include <QRect>
#include <QString>

class QPainter;

namespace qvlf {

struct RowLook {
  // Text sizes and the gaps around them, as a row of labels placed them.
  static constexpr int TITLE_SIZE = 13, SUBTITLE_SIZE = 11, LINE_SIZE = 12;
  static constexpr int PAD_X = 12, PAD_Y = 8, SPACING = 2, ROW_GAP = 2, RADIUS = 10;

  // The fonts at their sizes over `base`, the widget's font.
  explicit RowLook(const QFont& base = QFont());

  QFont base, title, subtitle, line;
  int title_height = 0;     // one line of the title
  int subtitle_height = 0;  // the summary line

  // The filled box of a row placed in `cell`: the gaps above and below it are left out.
  static QRect box_of(const QRect& cell) { return cell.adjusted(0, ROW_GAP, 0, -ROW_GAP); }
  // A meeting row's whole height, gaps included: one line of title over one summary line.
  int meeting_row_height() const {
    return ROW_GAP + PAD_Y + title_height + SPACING + subtitle_height + PAD_Y + ROW_GAP;
  }

  // The selected fill of `box`.
  void fill(QPainter& painter, const QRect& box) const;
  // `text` on one line from `top` across `box`'s text width, cut with an ellipsis where it does not fit.
  void draw_title_line(QPainter& painter, const QRect& box, int top, const QString& text) const;
  void draw_subtitle(QPainter& painter, const QRect& box, int top, const QString& text) const;
};

}  // namespace qvlf
