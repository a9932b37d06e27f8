// Owner-drawn lists whose rows are drawn from the owner's model (the items
// themselves are empty strings), and the case folding of their filters.
#pragma once

#include <QListWidget>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <cstddef>
#include <functional>

// Lower-cases the letters A-Z only, as the lists' filters compare.
inline QString FoldAsciiCase(const QString& s) {
  QString out = s;
  for (QChar& c : out)
    if (c >= 'A' && c <= 'Z') c = QChar(c.unicode() + 32);
  return out;
}

// Resets list to count empty items with redrawing off (dropping the
// selection quietly), then redraws it.
inline void RefillEmptyRows(QListWidget* list, size_t count) {
  list->setUpdatesEnabled(false);
  {
    const QSignalBlocker quiet(list);
    list->clear();
    for (size_t i = 0; i < count; i++) list->addItem(QString());
  }
  list->setUpdatesEnabled(true);
  list->viewport()->update();
}

// Draws and measures rows through callables of the owner.
class RowDelegate : public QStyledItemDelegate {
 public:
  using Paint = std::function<void(QPainter&, const QRect&, int row, bool selected)>;
  using Height = std::function<int(int row)>;
  RowDelegate(QObject* parent, Paint paint, Height height)
      : QStyledItemDelegate(parent), paint_(std::move(paint)), height_(std::move(height)) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    p->save();
    paint_(*p, option.rect, index.row(), option.state & QStyle::State_Selected);
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return QSize(0, height_(index.row()));
  }

 private:
  Paint paint_;
  Height height_;
};
