/*
 * Builds the shared UI fonts. Each one gets the family list with its fallbacks, a pixel size
 * converted from points at the primary screen's DPI, and antialiasing preferred. Each accessor
 * makes its font on the first call and keeps it, so a later DPI change is not picked up.
 */
#include "widgets/fonts.h"

#include "widgets/scale.h"

QStringList UiFontFamilies() {
  // The colour emoji face comes before the Latin fallback, which here
  // resolves to a face with monochrome emoji.
  return {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Color Emoji"),
          QStringLiteral("Noto Sans")};
}

// Rounded to the nearest pixel: 10 pt at 96 dpi is 13.33, giving 13; at 144 dpi it is exactly 20.
int FontPixelHeight(int points, int dpi) { return MulDiv(points, dpi, 72); }

QFont MakeFont(int points, bool bold) {
  QFont f;
  f.setFamilies(UiFontFamilies());
  f.setPixelSize(FontPixelHeight(points, ScreenDpi()));
  f.setWeight(bold ? QFont::DemiBold : QFont::Normal);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

const QFont& BodyFont() {
  static const QFont f = MakeFont(10, false);
  return f;
}
const QFont& BoldFont() {
  static const QFont f = MakeFont(10, true);
  return f;
}
const QFont& TitleFont() {
  static const QFont f = MakeFont(12, true);
  return f;
}
const QFont& SmallFont() {
  static const QFont f = MakeFont(9, false);
  return f;
}
