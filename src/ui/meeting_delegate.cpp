/*
 * Draws a meeting row as two text lines and reports its height, both through one cached RowLook,
 * so painting and layout measure with the same font.
 */
#include "ui/meeting_delegate.h"

#include <QPainter>

#include "ui/meeting_model.h"

namespace qvlf {

const RowLook& MeetingRowDelegate::look(const QFont& font) const {
  // The returned reference is to the cache itself, so a later call with a different font changes
  // what it refers to.
  if (!(_look.base == font)) _look = RowLook(font);
  return _look;
}

void MeetingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const RowLook& row = look(option.font);
  const QRect box = RowLook::box_of(option.rect);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  if (option.state & QStyle::State_Selected) row.fill(*painter, box);
  const int top = box.top() + RowLook::PAD_Y;
  row.draw_title_line(*painter, box, top, index.data(Qt::DisplayRole).toString());
  row.draw_subtitle(*painter, box, top + row.title_height + RowLook::SPACING,
                    index.data(MeetingListModel::SubtitleRole).toString());
  painter->restore();
}

QSize MeetingRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width(), look(option.font).meeting_row_height()};
}

}  // namespace qvlf
