// A list box that reports a click on an item and never keeps a selected
// row; its owner draws the rows' state itself.
#pragma once

#include <QAbstractItemView>
#include <QListWidget>
#include <functional>

// Makes view react to the left mouse button only: other buttons neither
// select, click nor double-click.
void TakeLeftButtonOnly(QAbstractItemView* view);

class ClickListBox : public QListWidget {
  Q_OBJECT

 public:
  explicit ClickListBox(QWidget* parent = nullptr);

  // Item index and the click's point in the list's client coordinates.
  std::function<void(int, QPoint)> onClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* ev) override;
};
