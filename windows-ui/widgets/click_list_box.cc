#include "widgets/click_list_box.h"

#include <QMouseEvent>

ClickListBox::ClickListBox(QWidget* parent) : QListWidget(parent) {}

void ClickListBox::mouseReleaseEvent(QMouseEvent* ev) {
  QPoint pt = ev->position().toPoint();
  QModelIndex index = indexAt(pt);
  QListWidget::mouseReleaseEvent(ev);
  int row = index.isValid() ? index.row() : -1;
  if (row >= 0 && row < count() && onClick) onClick(row, pt);
  setCurrentRow(-1);
  clearSelection();
}
