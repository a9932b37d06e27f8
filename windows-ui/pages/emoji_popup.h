// The emoji picker of the chat tools: a small topmost window with a fixed
// grid of 30 emoji buttons. A pick, or the popup losing activation (a click
// anywhere else), closes it once; it deletes itself when its window goes.
#pragma once

#include <QFont>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

class EmojiPopup : public QWidget {
  Q_OBJECT

 public:
  EmojiPopup();
  ~EmojiPopup() override;

  // Creates and shows the popup with its bottom-left corner on anchor
  // (screen coordinates); owner becomes its parent window.
  void ShowAt(QWidget* owner, QPoint anchor);

  // The 30 texts in grid order, each one code point.
  static std::vector<QString> EmojiTexts();

  std::function<void(const QString&)> onPick;
  std::vector<QString> emojiTexts;
  std::vector<QPushButton*> buttons;  // children of the popup
  QFont emojiFont;
  bool closing = false;

 protected:
  bool event(QEvent* ev) override;
  void paintEvent(QPaintEvent* ev) override;

 private:
  void OnPick(int id);
  void OnActivate(bool active);
  void PostClose();
};
