/*
 * The filter on the viewport eats every press, release and double-click of a button other than the
 * left, so the list never acts on them. ClickListBox then reports each left release over an item
 * through onClick and clears the current row and selection afterwards.
 */
#include "widgets/click_list_box.h"

#include <QMouseEvent>

namespace {

class LeftButtonOnly : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject*, QEvent* ev) override {
    switch (ev->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        // Returning true consumes the event before the view sees it.
        return static_cast<QMouseEvent*>(ev)->button() != Qt::LeftButton;
      default:
        return false;
    }
  }
};

}  // namespace

void TakeLeftButtonOnly(QAbstractItemView* view) {
  // The filter is parented to the view and so is deleted with it.
  view->viewport()->installEventFilter(new LeftButtonOnly(view));
}

ClickListBox::ClickListBox(QWidget* parent) : QListWidget(parent) { TakeLeftButtonOnly(this); }

void ClickListBox::mouseReleaseEvent(QMouseEvent* ev) {
  QPoint pt = ev->position().toPoint();
  QModelIndex index = indexAt(pt);
  QListWidget::mouseReleaseEvent(ev);
  // A release over empty space gives -1, and no callback runs.
  int row = index.isValid() ? index.row() : -1;
  if (row >= 0 && row < count() && onClick) onClick(row, pt);
  // Cleared after every release, so no row stays selected.
  setCurrentRow(-1);
  clearSelection();
}
