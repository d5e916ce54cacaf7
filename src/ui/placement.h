#pragma once
// Grid and stacking placement with a margin around each widget, as the window layouts are written: Qt layouts
// have spacing between cells but no per-widget margins.
#include <QBoxLayout>
#include <QGridLayout>
#include <QMargins>
#include <QWidget>

namespace qvlf {

// Left, top, right, bottom, in logical pixels.
struct Pad {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// A layout item that keeps `pad` free around its widget. A widget capped narrower than its cell (a label with a
// wrap length) sits at the cell's left edge unless an alignment says otherwise.
class PaddedItem : public QWidgetItem {
 public:
  PaddedItem(QWidget* widget, Pad pad, Qt::Alignment alignment = {});
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  QSize maximumSize() const override;
  int heightForWidth(int width) const override;
  int minimumHeightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  QRect geometry() const override;

 private:
  QMargins _margins;
};

// A grid cell; `span` rows and columns. Returns the widget.
QWidget* grid(QGridLayout* layout, QWidget* widget, int row, int column, Pad pad = {}, Qt::Alignment alignment = {},
              int row_span = 1, int column_span = 1);
// The next place in a stack.
QWidget* stack(QBoxLayout* layout, QWidget* widget, Pad pad = {}, Qt::Alignment alignment = {});
// A grid/box layout on `owner` with no spacing or margins of its own.
QGridLayout* grid_layout(QWidget* owner);
QVBoxLayout* stack_layout(QWidget* owner);

}  // namespace qvlf
