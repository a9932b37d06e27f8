/*
 * A thin bar that reports drag distances to its owner through onDrag. A left press starts a drag
 * and grabs the mouse, each move reports the change along the bar's axis since the previous event,
 * and a left release ends the drag. Create must be called first: it sets the axis and cursor and
 * shows the bar at 1×1. Painting fills it white with a rule line through the middle.
 */
#include "widgets/splitter.h"

#include <QMouseEvent>
#include <QPainter>

#include "widgets/colors.h"

Splitter::Splitter() : QWidget(nullptr) {}

bool Splitter::Create(QWidget* parent, int horizontalBar) {
  // Nonzero means a horizontal bar, which is dragged vertically, so only y changes are reported.
  horizontal = horizontalBar;
  setParent(parent);
  setCursor(horizontal ? Qt::SizeVerCursor : Qt::SizeHorCursor);
  setGeometry(0, 0, 1, 1);
  show();
  return true;
}

void Splitter::mousePressEvent(QMouseEvent* ev) {
  if (ev->button() != Qt::LeftButton) return;
  dragging = 1;
  // The grab keeps move events coming after the pointer leaves the thin bar.
  grabMouse();
  // Global coordinates stay fixed if the owner moves the bar inside onDrag; local ones would shift
  // with it.
  lastPoint = ev->globalPosition().toPoint();
}

void Splitter::mouseMoveEvent(QMouseEvent* ev) {
  if (!dragging) return;
  QPoint pt = ev->globalPosition().toPoint();
  // For a horizontal bar going from y 100 to 105 this gives 5. lastPoint moves every time, so each
  // delta is per event, not measured from the press.
  int delta = horizontal ? pt.y() - lastPoint.y() : pt.x() - lastPoint.x();
  lastPoint = pt;
  // A delta of zero, such as a move purely across the axis, is not reported.
  if (delta != 0 && onDrag) onDrag(delta);
}

void Splitter::mouseReleaseEvent(QMouseEvent* ev) {
  if (ev->button() != Qt::LeftButton || !dragging) return;
  dragging = 0;
  releaseMouse();
}

void Splitter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = rect();
  p.fillRect(r, Qt::white);
  p.setPen(QColor::fromRgb(kRuleColor));
  if (horizontal) {
    int y = r.top() + r.height() / 2;
    p.drawLine(r.left(), y, r.right(), y);
  } else {
    int x = r.left() + r.width() / 2;
    p.drawLine(x, r.top(), x, r.bottom());
  }
}
