#include "widgets/message_box.h"

#include "widgets/text.h"

void ShowMessage(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Tovari"), text, QMessageBox::Ok, owner);
  box.exec();
}

void ShowMessageUtf8(QWidget* owner, const std::string& utf8) {
  ShowMessage(owner, Utf8ToCString(utf8));
}

bool AskOkCancel(QWidget* owner, const QString& text) {
  QMessageBox box(QMessageBox::Question, QStringLiteral("Tovari"), text,
                  QMessageBox::Ok | QMessageBox::Cancel, owner);
  return box.exec() == QMessageBox::Ok;
}
