/*
 * A borderless chat input without scroll bars, in which unshifted Enter calls onEnter instead of
 * breaking the line and every other key is handled as usual.
 */
#include "pages/chat_edit.h"

#include <QKeyEvent>

#include "widgets/cue_banner.h"

ChatEdit::ChatEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setTabChangesFocus(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void ChatEdit::SetCueBanner(const QString& text) { ::SetCueBanner(this, text); }

void ChatEdit::keyPressEvent(QKeyEvent* ev) {
  bool enter = ev->key() == Qt::Key_Return || ev->key() == Qt::Key_Enter;
  if (enter && !(ev->modifiers() & Qt::ShiftModifier)) {
    // The key is swallowed even when no onEnter is set.
    if (onEnter) onEnter();
    return;
  }
  QPlainTextEdit::keyPressEvent(ev);
}

