// Labels that show their text as it is: names, descriptions and errors come
// from other users and the server, and must never be read as markup.
#pragma once

#include <QFontMetrics>
#include <QLabel>
#include <QTextDocument>
#include <algorithm>

inline QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// Shows text + tail on one line of width pixels: when it does not fit, text
// is cut with "…" so that tail (a state after a name) stays whole, and the
// whole line becomes the tooltip.
inline void SetElidedText(QLabel* label, const QString& text, int width, const QString& tail = {}) {
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(false);
  const QFontMetrics fm = label->fontMetrics();
  const QString whole = text + tail;
  const QString shown =
      fm.horizontalAdvance(whole) <= width
          ? whole
          : fm.elidedText(text, Qt::ElideRight, std::max(0, width - fm.horizontalAdvance(tail))) + tail;
  label->setText(shown);
  label->setToolTip(shown == whole ? QString() : Qt::convertFromPlainText(whole));
}
