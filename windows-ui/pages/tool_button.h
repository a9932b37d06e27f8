// An owner-drawn tool button of the chat area: a glyph, or the send text.
#pragma once

#include <QPushButton>

class ToolButton : public QPushButton {
  Q_OBJECT

 public:
  // glyph 0 draws "发送". name is what the button does, for screen readers:
  // the glyph alone names nothing.
  ToolButton(char16_t glyph, const QString& name, QWidget* parent);

  char16_t glyph;

 protected:
  void paintEvent(QPaintEvent* ev) override;
};
