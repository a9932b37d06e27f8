// The program's message boxes: caption "Tovari", an OK button and the
// warning icon unless the caller asks otherwise.
#pragma once

#include <QMessageBox>
#include <QString>
#include <string>

// A box captioned "Tovari" whose text shows as plain text, never markup;
// returns the button pressed.
int RunMessageBox(QMessageBox::Icon icon, const QString& text, QMessageBox::StandardButtons buttons,
                  QWidget* owner);
// Warning box with an OK button; returns when it is closed.
void ShowMessage(QWidget* owner, const QString& text);
// The same with a UTF-8 text (agent errors).
void ShowMessageUtf8(QWidget* owner, const std::string& utf8);
// Question with OK and Cancel; true only for OK.
bool AskOkCancel(QWidget* owner, const QString& text);
