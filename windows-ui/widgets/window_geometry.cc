#include "widgets/window_geometry.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVariant>
#include <QWindow>
#include <algorithm>

#include "widgets/frame_extents.h"

namespace {
const char kAnnouncedFrame[] = "kelpaAnnouncedFrame";
}  // namespace

QMargins FrameMargins(QWidget* w) {
  w->winId();  // the native window knows its frame once mapped
  QWindow* h = w->windowHandle();
  QMargins m = h ? h->frameMargins() : QMargins();
  if (!m.isNull()) return m;
  // Before the first map X11 reports no frame; the window manager tells
  // what it will be. Asked once per window.
  QVariant announced = w->property(kAnnouncedFrame);
  if (announced.isValid()) return announced.value<QMargins>();
  m = RequestFrameExtents(w);
  w->setProperty(kAnnouncedFrame, QVariant::fromValue(m));
  return m;
}

void ResizeOuter(QWidget* w, QSize outer, bool fixed) {
  // The window manager frames a fixed-size window differently (no resize
  // handle), so it learns the kind of window before it is asked.
  if (fixed) w->setFixedSize(outer);
  QMargins m = FrameMargins(w);
  QSize inner(std::max(1, outer.width() - m.left() - m.right()),
              std::max(1, outer.height() - m.top() - m.bottom()));
  if (fixed)
    w->setFixedSize(inner);
  else
    w->resize(inner);
}

void CentreOn(QWidget* w, QWidget* owner) {
  QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
  QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  QRect around = owner ? owner->window()->frameGeometry() : area;
  QMargins m = FrameMargins(w);
  QSize outer = w->size().grownBy(m);
  int x = around.center().x() + 1 - outer.width() / 2;
  int y = around.center().y() + 1 - outer.height() / 2;
  // Like the system's centring: a window that would leave the work area is
  // pushed back in, top-left first.
  x = std::max(area.left(), std::min(x, area.right() + 1 - outer.width()));
  y = std::max(area.top(), std::min(y, area.bottom() + 1 - outer.height()));
  w->move(x, y);
}

QRect RectLTRB(int left, int top, int right, int bottom) {
  return QRect(left, top, right - left, bottom - top);
}
