// Labels that show their text as it is: names, descriptions and errors come
// from other users and the server, and must never be read as markup.
#pragma once

#include <QLabel>

inline QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}
