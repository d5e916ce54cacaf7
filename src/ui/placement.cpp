/*
 * Gives a widget in a Qt layout a margin of its own. The placing functions wrap the widget in an
 * item that adds the margin to the sizes the layout asks for and takes it off again when the
 * layout hands over a cell. Items go in through addItem, which does not reparent the widget, so it
 * must already have its parent.
 */
#include "ui/placement.h"

#include <algorithm>

namespace qvlf {
namespace {

int grow(int value, int by) { return value >= QWIDGETSIZE_MAX - by ? QWIDGETSIZE_MAX : value + by; }

}  // namespace

PaddedItem::PaddedItem(QWidget* widget, Pad pad, Qt::Alignment alignment)
    : QWidgetItem(widget), _margins(pad.left, pad.top, pad.right, pad.bottom) {
  setAlignment(alignment);
}

QSize PaddedItem::sizeHint() const {
  const QSize size = QWidgetItem::sizeHint();
  // An empty item, such as a hidden widget's, gets no margin and so leaves no gap.
  return isEmpty() ? size : size.grownBy(_margins);
}

QSize PaddedItem::minimumSize() const {
  const QSize size = QWidgetItem::minimumSize();
  return isEmpty() ? size : size.grownBy(_margins);
}

QSize PaddedItem::maximumSize() const {
  const QSize size = QWidgetItem::maximumSize();
  // A width cap is the widget's, not the cell's: the cell may grow, the widget then keeps to its left.
  return {QWIDGETSIZE_MAX, grow(size.height(), _margins.top() + _margins.bottom())};
}

int PaddedItem::heightForWidth(int width) const {
  // In a cell 200 wide with 12 on either side, 176 is left; a widget capped at 150 is asked for
  // its height at 150.
  const int inner = std::min(width - _margins.left() - _margins.right(), widget()->maximumWidth());
  const int height = QWidgetItem::heightForWidth(std::max(inner, 1));
  return height < 0 ? height : height + _margins.top() + _margins.bottom();
}

int PaddedItem::minimumHeightForWidth(int width) const { return heightForWidth(width); }

void PaddedItem::setGeometry(const QRect& rect) {
  QRect inner = rect.marginsRemoved(_margins);
  // QWidgetItem would centre a capped widget that has no alignment; narrowing the rectangle to the
  // cap first keeps it at the left.
  if (!(alignment() & Qt::AlignHorizontal_Mask) && widget()->maximumWidth() < inner.width())
    inner.setWidth(widget()->maximumWidth());
  if (!(alignment() & Qt::AlignVertical_Mask) && widget()->maximumHeight() < inner.height())
    inner.setHeight(widget()->maximumHeight());
  QWidgetItem::setGeometry(inner);
}

QRect PaddedItem::geometry() const { return QWidgetItem::geometry().marginsAdded(_margins); }

namespace {

// QLayout::addWidget shows a widget added to a parent that is already on screen; addItem does not.
void show_unless_hidden(QWidget* widget) {
  // A widget not yet shown is marked hidden too; only both flags together mean it was hidden on
  // purpose.
  if (!(widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->testAttribute(Qt::WA_WState_Hidden)))
    widget->show();
}

}  // namespace

QWidget* grid(QGridLayout* layout, QWidget* widget, int row, int column, Pad pad, Qt::Alignment alignment, int row_span,
              int column_span) {
  // The grid sets its own alignment argument on the item, so leaving it out here would clear the
  // one given to the constructor.
  layout->addItem(new PaddedItem(widget, pad, alignment), row, column, row_span, column_span, alignment);
  show_unless_hidden(widget);
  return widget;
}

QWidget* stack(QBoxLayout* layout, QWidget* widget, Pad pad, Qt::Alignment alignment) {
  layout->addItem(new PaddedItem(widget, pad, alignment));
  show_unless_hidden(widget);
  return widget;
}

QGridLayout* grid_layout(QWidget* owner) {
  auto* layout = new QGridLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

QVBoxLayout* stack_layout(QWidget* owner) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  return layout;
}

}  // namespace qvlf
