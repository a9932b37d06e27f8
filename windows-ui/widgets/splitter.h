// A thin bar that reports drags so that its page can resize the panes on
// either side; the bar itself never moves.
#pragma once

#include <QPoint>
#include <QWidget>
#include <functional>

class Splitter : public QWidget {
  Q_OBJECT

 public:
  Splitter();

  // A child of parent at (0, 0, 1, 1); horizontal 1 separates an upper pane
  // from a lower one, 0 a left pane from a right one.
  bool Create(QWidget* parent, int horizontal);

  // The movement in pixels since the last report.
  std::function<void(int)> onDrag;

 protected:
  void mousePressEvent(QMouseEvent* ev) override;
  void mouseMoveEvent(QMouseEvent* ev) override;
  void mouseReleaseEvent(QMouseEvent* ev) override;
  void paintEvent(QPaintEvent* ev) override;

 private:
  int horizontal = 0;
  int dragging = 0;
  QPoint lastPoint;  // screen coordinates
};
