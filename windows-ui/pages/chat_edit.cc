#include "pages/chat_edit.h"

#include <QKeyEvent>

ChatEdit::ChatEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setTabChangesFocus(true);
  setFrameShape(QFrame::NoFrame);
}

void ChatEdit::SetCueBanner(const QString& text) {
  cue = text;
  setPlaceholderText(hasFocus() ? QString() : cue);
}

void ChatEdit::keyPressEvent(QKeyEvent* ev) {
  bool enter = ev->key() == Qt::Key_Return || ev->key() == Qt::Key_Enter;
  if (enter && !(ev->modifiers() & Qt::ShiftModifier)) {
    if (onEnter) onEnter();
    return;
  }
  QPlainTextEdit::keyPressEvent(ev);
}

void ChatEdit::focusInEvent(QFocusEvent* ev) {
  setPlaceholderText(QString());
  QPlainTextEdit::focusInEvent(ev);
}

void ChatEdit::focusOutEvent(QFocusEvent* ev) {
  setPlaceholderText(cue);
  QPlainTextEdit::focusOutEvent(ev);
}
