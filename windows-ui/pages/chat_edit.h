// The chat input box: Enter sends, Shift+Enter breaks the line. The cue
// text shows only while the box is empty and has no focus; no scroll bar.
#pragma once

#include <QPlainTextEdit>
#include <functional>

class ChatEdit : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit ChatEdit(QWidget* parent = nullptr);

  void SetCueBanner(const QString& text);

  std::function<void()> onEnter;

 protected:
  void keyPressEvent(QKeyEvent* ev) override;
};
