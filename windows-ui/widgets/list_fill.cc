/*
 * Helpers for owner-drawn lists. RefillEmptyItems swaps all items for count empty ones while
 * signals and painting are held off. PrepareOwnerDrawnList applies the look these lists share.
 */
#include "widgets/list_fill.h"

#include <QSignalBlocker>

void RefillEmptyItems(QListWidget* list, size_t count) {
  list->setUpdatesEnabled(false);
  {
    // Both the list and its selection model are blocked during clear(). The blockers end at the
    // brace, before painting resumes.
    const QSignalBlocker quiet(list);
    const QSignalBlocker quietSelection(list->selectionModel());
    list->clear();
    for (size_t i = 0; i < count; i++) list->addItem(QString());
  }
  list->setUpdatesEnabled(true);
  list->viewport()->update();
}

void PrepareOwnerDrawnList(QListWidget* list) {
  list->setFrameShape(QFrame::NoFrame);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette pal = list->palette();
  pal.setColor(QPalette::Base, Qt::white);
  list->setPalette(pal);
}
