/*
 * Every message box goes through RunMessageBox, which sets the caption and the plain-text format
 * before the text. The other functions only choose the icon and buttons.
 */
#include "widgets/message_box.h"

#include "widgets/text.h"

int RunMessageBox(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
                  QWidget* owner) {
  // The constructor gets an empty text, so the caller's text arrives only after PlainText is set.
  QMessageBox box(icon, QStringLiteral("Tovari"), QString(), buttons, owner);
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  return box.exec();
}

void ShowMessage(QWidget* owner, const QString& text) {
  RunMessageBox(QMessageBox::Warning, text, QMessageBox::Ok, owner);
}

void ShowMessageUtf8(QWidget* owner, const std::string& utf8) {
  ShowMessage(owner, Utf8ToCString(utf8));
}

// Any result other than Ok, such as closing the box, counts as false.
bool AskOkCancel(QWidget* owner, const QString& text) {
  return RunMessageBox(QMessageBox::Question, text, QMessageBox::Ok | QMessageBox::Cancel, owner) ==
         QMessageBox::Ok;
}
