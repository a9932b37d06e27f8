/*
 * Photographs the primary screen, lets the user pick a region on a dimmed full-screen overlay and
 * annotate it, then writes the result as a private JPEG in the temporary folder. CaptureScreenshot
 * grabs the image, runs a ShotOverlay inside its own QEventLoop and installs the overlay as an
 * application-wide event filter so Esc cancels from anywhere. Mouse events first drag out the
 * selection; a release of a large enough one calls ShowToolbar, after which presses inside the
 * selection draw shapes with the current tool. Finish records done or cancelled and quits the
 * loop, and only a finished, uncancelled run goes on to Result and SaveShot.
 */
#include "pages/shot_overlay.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "pages/chat_glyphs.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"

namespace shot {

namespace {

// The seven toolbar buttons use kFirstButton to kFirstButton+6 in order: the four tools, whose
// offsets match Tool's values, then undo, done and cancel.
constexpr int kFirstButton = 3001;

QPen AnnotationPen() {
  QPen pen{QColor::fromRgba(0xFFE73C3C)};
  pen.setWidth(Scaled(3));
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  return pen;
}

// The end of a head stroke of length len at angle from the line's end.
QPointF HeadPoint(QPointF end, double angle, double len) {
  return end + QPointF(len * std::cos(angle), len * std::sin(angle));
}

void DrawArrow(QPainter& p, QPointF from, QPointF to, double head) {
  // The two head strokes leave the tip at theta plus and minus 2.6 rad, about 149 degrees off the
  // line's direction, so both point back towards from and form a V behind the tip.
  const double theta = std::atan2(to.y() - from.y(), to.x() - from.x());
  p.drawLine(from, to);
  p.drawLine(to, HeadPoint(to, theta + 2.6, head));
  p.drawLine(to, HeadPoint(to, theta - 2.6, head));
}

// Milliseconds since boot, wrapping at 2^32 like the system tick count.
uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds are combined in 64 bits and then truncated, so the value wraps modulo
  // 2^32 ms; for example 5 s and 250 ms gives 5250.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

// Waits ms while the program keeps painting (the press of the screenshot
// button comes off the screen first), without taking user input.
void Pause(int ms) {
  QEventLoop pause;
  QTimer::singleShot(ms, &pause, &QEventLoop::quit);
  // User input is excluded, so no click or key is handled during the pause, while timers and paint
  // events still run.
  pause.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

// Rectangle and ellipse use the normalised box of start and end, so a drag in any direction gives
// the same shape; an arrow points from start to end; free hand joins consecutive points and draws
// nothing with fewer than two.
void DrawShape(QPainter& p, const ShotShape& s, QPoint offset) {
  p.setPen(AnnotationPen());
  p.setBrush(Qt::NoBrush);
  const QPointF a = s.start + offset, b = s.end + offset;
  const QRectF box(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(b.x() - a.x()),
                   std::abs(b.y() - a.y()));
  switch (s.kind) {
    case kRectangle:
      p.drawRect(box);
      break;
    case kEllipse:
      p.drawEllipse(box);
      break;
    case kArrow:
      DrawArrow(p, a, b, Scaled(14));
      break;
    case kFreeHand:
      for (size_t i = 1; i < s.points.size(); i++)
        p.drawLine(s.points[i - 1] + offset, s.points[i] + offset);
      break;
  }
}

// The object name id<number> lets the buttons be found by identifier; tab-only focus keeps a click
// from moving focus off the overlay, and the arrow cursor replaces the overlay's cross over the
// toolbar.
ShotButton::ShotButton(ShotOverlay* o, int buttonId) : QPushButton(o), id(buttonId), overlay(o) {
  setObjectName(QStringLiteral("id%1").arg(buttonId));
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::ArrowCursor);
}

void ShotButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Only the four tool buttons can show as selected, the one whose offset equals the overlay's
  // current tool; a pressed button's fill takes precedence over the selected fill.
  const bool selected = id <= kFirstButton + 3 && id - kFirstButton == overlay->tool;
  QColor fill = isDown() ? QColor(204, 228, 247) : selected ? QColor(225, 236, 247) : QColor(Qt::white);
  p.fillRect(rect(), fill);
  p.setPen(QColor(224, 224, 224));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.setRenderHint(QPainter::Antialiasing);
  // The rectangle, ellipse and arrow buttons draw their shape in a box inset by Scaled(10), the
  // arrow from bottom-left to top-right; blue marks the selected one.
  if (id <= kFirstButton + 2) {
    QPen pen{QColor::fromRgba(selected ? 0xFF0078D7 : 0xFF444850)};
    pen.setWidth(Scaled(2));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const int in = Scaled(10);
    const QRectF box = QRectF(rect()).adjusted(in, in, -in, -in);
    if (id == kFirstButton) p.drawRect(box);
    if (id == kFirstButton + 1) p.drawEllipse(box);
    if (id == kFirstButton + 2) DrawArrow(p, box.bottomLeft(), box.topRight(), Scaled(7));
    return;
  }
  static const char16_t glyphs[4] = {kPenGlyph, kUndoGlyph, kCheckGlyph, kCancelGlyph};
  static const QRgb colours[4] = {qRgb(68, 72, 80), qRgb(68, 72, 80), qRgb(46, 160, 67),
                                  qRgb(200, 64, 64)};
  // k runs from 0 to 3 for free hand, undo, done and cancel, indexing the glyph and colour tables.
  const int k = id - kFirstButton - 3;
  // 12 pt of the icon font; its glyphs fill about three quarters of the em.
  DrawChatGlyph(p, glyphs[k], QRectF(rect()), 12 * ScreenDpi() / 72.0 * 0.8, colours[k]);
}

// w and h are the captured image's size in pixels; painting and toolbar placement use them as the
// overlay's extent.
ShotOverlay::ShotOverlay(QImage image, int w, int h)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      captured(std::move(image)),
      screenWidth(w),
      screenHeight(h) {
  // paintEvent covers every pixel itself, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setCursor(Qt::CrossCursor);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
}

bool ShotOverlay::eventFilter(QObject* watched, QEvent* ev) {
  // Installed on the whole application while a capture runs, so Esc in any widget cancels; the key
  // event is consumed.
  if (ev->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(ev)->key() == Qt::Key_Escape) {
    Finish(true);
    return true;
  }
  return QWidget::eventFilter(watched, ev);
}

void ShotOverlay::Finish(bool cancel) {
  finished = true;
  // A cancel, once recorded, stays: a later Finish(false) cannot turn it into a save.
  cancelled = cancelled || cancel;
  // loop is null outside CaptureScreenshot's exec, and Finish then only records the flags.
  if (loop) loop->quit();
}

void ShotOverlay::mousePressEvent(QMouseEvent* ev) {
  if (ev->button() != Qt::LeftButton) return;
  const QPoint pt = ev->position().toPoint();
  // Before a selection exists each press starts a new one; afterwards a press outside the
  // selection does nothing and a press inside begins a shape with the current tool.
  if (!selectionMade) {
    selecting = true;
    dragStart = pt;
    selection = QRect(pt, QSize(0, 0));
  } else if (selection.contains(pt)) {
    drawing = true;
    // The press point is also the first free-hand point, so a stroke begins where the button went
    // down.
    current = ShotShape{tool, pt, pt, {pt}};
  }
}

void ShotOverlay::mouseMoveEvent(QMouseEvent* ev) {
  const QPoint pt = ev->position().toPoint();
  if (selecting) {
    // Kept normalised whichever way the drag goes; from (100,80) to (60,120) gives x 60, y 80,
    // width 40, height 40.
    selection = QRect(std::min(dragStart.x(), pt.x()), std::min(dragStart.y(), pt.y()),
                      std::abs(pt.x() - dragStart.x()), std::abs(pt.y() - dragStart.y()));
  } else if (drawing) {
    current.end = pt;
    if (current.kind == kFreeHand) current.points.push_back(pt);
  } else {
    return;
  }
  update();
}

void ShotOverlay::mouseReleaseEvent(QMouseEvent* ev) {
  if (ev->button() != Qt::LeftButton) return;
  if (selecting) {
    selecting = false;
    // A selection under Scaled(8) on either side is dropped, so a click or a slip makes no toolbar
    // and the next press starts a fresh drag.
    if (selection.width() >= Scaled(8) && selection.height() >= Scaled(8))
      ShowToolbar();
    else
      selection = QRect();
  } else if (drawing) {
    drawing = false;
    // A shape joins the list only on release; one still being dragged is painted but never reaches
    // Result.
    shapes.push_back(current);
  } else {
    return;
  }
  update();
}

void ShotOverlay::ShowToolbar() {
  selectionMade = true;
  // The row of seven buttons sits below the selection, aligned with its left edge; it shifts left
  // when it would pass the right edge, moves above the selection when it would pass the bottom,
  // and keeps at least Scaled(4) from the left and top. At scale 1 the row is 7 × 42 = 294 px
  // wide, so a selection starting at x 1800 on a 1920-wide screen gives x = 1920 − 4 − 294 = 1622.
  const int bw = Scaled(40), bh = Scaled(36), gap = Scaled(2);
  const int rowWidth = 7 * (bw + gap);
  const int bottom = selection.y() + selection.height();
  int x = selection.x();
  if (x + rowWidth > screenWidth) x = screenWidth - Scaled(4) - rowWidth;
  x = std::max(x, Scaled(4));
  int y = bottom + Scaled(8);
  if (bottom + bh + Scaled(8) > screenHeight) y = selection.y() - Scaled(8) - bh;
  y = std::max(y, Scaled(4));
  for (int i = 0; i < 7; i++) {
    auto* b = new ShotButton(this, kFirstButton + i);
    b->setGeometry(x + i * (bw + gap), y, bw, bh);
    // Each button hands its own id to OnCommand.
    connect(b, &QPushButton::clicked, this, [this, id = kFirstButton + i] { OnCommand(id); });
    b->show();
    toolbar[i] = b;
  }
  update();
}

void ShotOverlay::OnCommand(int id) {
  if (id >= kFirstButton && id <= kFirstButton + 3) {
    // A tool change repaints the four tool buttons so that the selected highlight moves.
    tool = id - kFirstButton;
    for (int i = 0; i < 4; i++)
      if (toolbar[i]) toolbar[i]->update();
  } else if (id == kFirstButton + 4) {
    // Undo with no shapes left does nothing.
    if (!shapes.empty()) shapes.pop_back();
    update();
  } else if (id == kFirstButton + 5) {
    Finish(false);
  } else if (id == kFirstButton + 6) {
    Finish(true);
  }
}

void ShotOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The whole capture is painted and then dimmed with a translucent fill; the selection is drawn
  // again undimmed from the same pixels, with the shapes and a border on top.
  p.drawImage(QRect(0, 0, screenWidth, screenHeight), captured);
  p.fillRect(rect(), QColor::fromRgba(0x78000000));
  // With no selection yet, or one just dropped as too small, only the dimmed screen is shown.
  if (selection.width() <= 0 || selection.height() <= 0) return;
  p.drawImage(selection, captured, selection);
  p.setRenderHint(QPainter::Antialiasing);
  for (const ShotShape& s : shapes) DrawShape(p, s, QPoint());
  if (drawing) DrawShape(p, current, QPoint());
  QPen outline{QColor::fromRgba(0xFF0078D7)};
  outline.setWidth(2);
  p.setPen(outline);
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(selection));
}

void ShotOverlay::closeEvent(QCloseEvent* ev) {
  // Closed from outside (the window manager): the same as cancel.
  if (!finished) Finish(true);
  QWidget::closeEvent(ev);
}

QImage ShotOverlay::Result() const {
  // Copying the selection from the capture, whose pixel ratio is 1, gives the chosen pixels one to
  // one; RGB888 drops alpha before the JPEG encoding.
  QImage out = captured.copy(selection).convertToFormat(QImage::Format_RGB888);
  if (out.isNull()) return out;
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  // Shapes are kept in overlay coordinates, so they are shifted by minus the selection's corner; a
  // point at (150,120) with the selection at (100,100) lands at (50,20).
  for (const ShotShape& s : shapes) DrawShape(p, s, -selection.topLeft());
  return out;
}

std::u16string SaveShot(const QImage& image) {
  // Gives up at once when the image is null or the Qt build offers no JPEG writer.
  if (image.isNull() || !QImageWriter::supportedMimeTypes().contains("image/jpeg")) return {};
  const QString dir = QDir::tempPath() + QLatin1Char('/');
  // The temporary folder is shared: never write through a name another user
  // made first (O_EXCL), and keep the picture private.
  uint32_t tick = TickCount();
  // Up to 16 names are tried, the tick rising by one each time a name already exists.
  for (int attempt = 0; attempt < 16; attempt++, tick++) {
    const QString path = QString::asprintf("%skelpa-shot-%u.jpg", qUtf8Printable(dir), tick);
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL fails when the name exists and O_NOFOLLOW refuses a symbolic link, so the file
    // written is one this call created; mode 0600 leaves it readable by the user only.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name clash moves on to the next name; any other open error ends with an empty path.
      if (errno == EEXIST) continue;
      return {};
    }
    QFile file;
    // On success the QFile owns fd and closes it; on failure the descriptor and the empty file are
    // removed here.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      ::unlink(native.constData());
      return {};
    }
    QImageWriter writer(&file, "jpeg");
    // A failed flush counts as a failed write, and the partial file is deleted so no broken
    // picture is left behind.
    const bool ok = writer.write(image) && file.flush();
    file.close();
    if (!ok) {
      ::unlink(native.constData());
      return {};
    }
    return path.toStdU16String();
  }
  return {};
}

std::u16string CaptureScreenshot() {
  // The pause lets the pressed screenshot button be repainted before the grab, so its pressed look
  // is not in the picture.
  Pause(120);
  QScreen* screen = QGuiApplication::primaryScreen();
  QImage image;
  if (screen) image = screen->grabWindow(0).toImage();
  // A missing screen or an empty grab tells the user and returns empty without creating the
  // overlay.
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) {
    ShowMessage(QApplication::activeWindow(), QStringLiteral("无法截取屏幕画面，本次没有截图"));
    return {};
  }
  // Pixel ratio 1 makes the image's logical size its pixel size, which the overlay and the
  // selection coordinates rely on.
  image.setDevicePixelRatio(1);
  const int w = image.width(), h = image.height();

  std::u16string result;
  {
    ShotOverlay overlay(image, w, h);
    QEventLoop loop;
    overlay.loop = &loop;
    // Overlay coordinates are pixels from the primary screen's corner, so the selection indexes
    // the captured image directly.
    overlay.setGeometry(QRect(screen->geometry().topLeft(), QSize(w, h)));
    // The filter is installed only while the loop runs and removed right after, before the overlay
    // is destroyed at the end of the block.
    qApp->installEventFilter(&overlay);
    overlay.showFullScreen();
    overlay.raise();
    overlay.activateWindow();
    overlay.setFocus();
    // A quit of the program ends this loop too; that counts as cancel.
    loop.exec();
    overlay.loop = nullptr;
    qApp->removeEventFilter(&overlay);
    // Saving happens only after Finish(false); Esc, cancel, closing the overlay or the loop ending
    // for any other reason gives an empty result.
    if (overlay.finished && !overlay.cancelled) result = SaveShot(overlay.Result());
  }
  return result;
}

}  // namespace shot
