// Cue banners: the grey hint in an empty edit box, shown only while the box
// is empty and has no focus. A box without an accessible name gets the
// hint's text as its name.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>

void SetCueBanner(QLineEdit* edit, const QString& text);
void SetCueBanner(QPlainTextEdit* edit, const QString& text);
