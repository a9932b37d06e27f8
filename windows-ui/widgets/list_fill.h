// Owner-drawn lists keep their data in the owner; their items are empty.
#pragma once

#include <QListWidget>
#include <cstddef>

// Refills list with count empty items, redrawing once at the end and
// without selection signals.
void RefillEmptyItems(QListWidget* list, size_t count);
// White rows, no frame, no horizontal scroll bar, scrolling by pixels.
void PrepareOwnerDrawnList(QListWidget* list);
