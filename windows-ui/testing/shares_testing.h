// What tests read off the shares page's detail area.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <algorithm>

#include "pages/shares_page.h"

namespace kp::testing {

// The texts of the detail area's labels, top to bottom.
inline QStringList PaneTexts(SharesPage& p) {
  QList<QLabel*> labels = p.findChildren<QLabel*>(QStringLiteral("id65535"), Qt::FindDirectChildrenOnly);
  std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) { return a->y() < b->y(); });
  QStringList out;
  for (QLabel* l : labels) out << l->text();
  return out;
}

// The detail area's button with that text, or null.
inline QPushButton* PaneButton(SharesPage& p, const QString& text) {
  for (QPushButton* b : p.findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly))
    if (b->text() == text && b->objectName().startsWith(QStringLiteral("id6"))) return b;
  return nullptr;
}

}  // namespace kp::testing
