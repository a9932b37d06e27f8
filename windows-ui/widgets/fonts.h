// The four fonts shared by every window. They follow the screen's DPI
// directly (points to pixels), not UiScale.
#pragma once

#include <QFont>
#include <QStringList>

// "Segoe UI" first, then the faces that exist here, colour emoji among them.
QStringList UiFontFamilies();

// Character height in pixels of a font of `points` at `dpi`.
int FontPixelHeight(int points, int dpi);
// A new "Segoe UI" font (with fallbacks present here), weight 600 when bold.
QFont MakeFont(int points, bool bold);

const QFont& BodyFont();   // 10 pt normal
const QFont& BoldFont();   // 10 pt semibold
const QFont& TitleFont();  // 12 pt semibold
const QFont& SmallFont();  // 9 pt normal
