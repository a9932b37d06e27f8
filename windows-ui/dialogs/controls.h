// The plain controls the dialogs make in code, with their ids as object
// names ("id" + number) and BodyFont.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRect>
#include <QString>

// A left-aligned static control, id 0xFFFF.
QLabel* MakeLabel(QWidget* parent, const QString& text, const QRect& rect);
// Ties a label to the field it names: the label's buddy is the field, and
// the field's accessible name the label's text (without a closing colon).
void TieLabel(QLabel* label, QWidget* field);
// A bordered single-line edit that takes the tab stop.
QLineEdit* MakeEdit(QWidget* parent, int id, const QRect& rect, bool password = false);
// A bordered multi-line edit without scroll bars in which Enter presses the
// dialog's default button and Tab moves on, as in a dialog's edit box.
QPlainTextEdit* MakeMultiLineEdit(QWidget* parent, int id, const QRect& rect);
// A push button; only the main action of a dialog is its default, so Enter
// presses that one and nothing else.
QPushButton* MakeButton(QWidget* parent, int id, const QString& text, const QRect& rect,
                        bool isDefault = false);

#include <functional>

// Disables button and runs work on a worker; on error the button is enabled
// again and the error text shown, so the user can retry with what they typed.
void RunButtonRequest(QWidget* dialog, QPushButton* button, std::function<void()> work,
                      std::function<void()> onSuccess);
