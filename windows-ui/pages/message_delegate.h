// Draws and measures the rows of the page's two lists from the page's
// model; the list items themselves are empty.
#pragma once

#include <QStyledItemDelegate>

class MessagesPage;

class MessageDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // messages: the message list, else the conversation list.
  MessageDelegate(MessagesPage* page, bool messages);

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  MessagesPage* page;
  bool messages;
};
