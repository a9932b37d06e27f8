// The screenshot tool: the primary screen photographed, a region chosen on
// a dimmed full-screen overlay, annotated with rectangles, ellipses, arrows
// and free-hand strokes, and saved as a JPEG in the temporary folder.
#pragma once

#include <QImage>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QWidget>
#include <array>
#include <string>
#include <vector>

class QEventLoop;

namespace shot {

enum Tool { kRectangle = 0, kEllipse = 1, kArrow = 2, kFreeHand = 3 };

struct ShotShape {
  int kind = kRectangle;
  QPoint start, end;
  std::vector<QPoint> points;  // free-hand only
};

// Draws the shape shifted by offset, in the annotation pen.
void DrawShape(QPainter& p, const ShotShape& shape, QPoint offset);

class ShotOverlay;

// A toolbar button (3001-3007), drawn by the overlay's rules.
class ShotButton : public QPushButton {
  Q_OBJECT

 public:
  ShotButton(ShotOverlay* overlay, int id);
  int id;

 protected:
  void paintEvent(QPaintEvent* ev) override;

 private:
  ShotOverlay* overlay;
};

class ShotOverlay : public QWidget {
  Q_OBJECT

 public:
  ShotOverlay(QImage captured, int screenWidth, int screenHeight);

  // The selection with the finished shapes; a null image when the copy
  // fails.
  QImage Result() const;
  // Toolbar commands 3001-3007.
  void OnCommand(int id);
  // Ends the capture loop.
  void Finish(bool cancel);

  QImage captured;
  int screenWidth, screenHeight;
  bool finished = false;
  bool cancelled = false;
  bool selecting = false;
  bool selectionMade = false;
  bool drawing = false;
  QPoint dragStart;
  QRect selection;  // normalised; right and bottom edges exclusive
  int tool = kRectangle;
  ShotShape current;
  std::vector<ShotShape> shapes;
  std::array<ShotButton*, 7> toolbar{};
  QEventLoop* loop = nullptr;  // the capture's own loop while it runs

 protected:
  // Esc anywhere in the program, while the capture runs.
  bool eventFilter(QObject* watched, QEvent* ev) override;
  void mousePressEvent(QMouseEvent* ev) override;
  void mouseMoveEvent(QMouseEvent* ev) override;
  void mouseReleaseEvent(QMouseEvent* ev) override;
  void paintEvent(QPaintEvent* ev) override;
  void closeEvent(QCloseEvent* ev) override;

 private:
  void ShowToolbar();
};

// Runs the whole capture on the UI thread and returns the saved JPEG's
// path, or empty when the user cancelled, no screen could be captured
// (after telling the user) or saving failed.
std::u16string CaptureScreenshot();

// Writes image as a new JPEG file "kelpa-shot-<ms since boot>.jpg" in the
// temporary folder, readable by the user alone; its path, or empty.
std::u16string SaveShot(const QImage& image);

}  // namespace shot
