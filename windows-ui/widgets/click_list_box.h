// A list box that reports a click on an item and never keeps a selected
// row; its owner draws the rows' state itself.
#pragma once

#include <QListWidget>
#include <functional>

class ClickListBox : public QListWidget {
  Q_OBJECT

 public:
  explicit ClickListBox(QWidget* parent = nullptr);

  // Item index and the click's point in the list's client coordinates.
  std::function<void(int, QPoint)> onClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* ev) override;
};
