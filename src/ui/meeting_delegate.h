#pragma once
// Paints the meeting list's rows as RowLook draws them: the title on one line over the summary line, the selected
// meeting's row on its fill. Every row is as tall as the others, so a view over thousands of rows lays them out
// without measuring each one.
#include <QStyledItemDelegate>

#include "ui/row_painting.h"

namespace qvlf {

class MeetingRowDelegate : public QStyledItemDelegate {  // Thread: main thread only.
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  const RowLook& look(const QFont& font) const;  // made again only when the view's font changes
  mutable RowLook _look;
};

}  // namespace qvlf
