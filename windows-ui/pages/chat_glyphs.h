// The icon-font glyphs of the pages, as outlines (the icon font is not on
// this system).
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>

inline constexpr char16_t kEmojiGlyph = 0xE76E;
inline constexpr char16_t kImageGlyph = 0xEB9F;
inline constexpr char16_t kAttachGlyph = 0xE723;
inline constexpr char16_t kScreenshotGlyph = 0xE7A8;
inline constexpr char16_t kDocumentGlyph = 0xE8A5;
inline constexpr char16_t kShareGlyph = 0xE8B7;          // a shared folder
inline constexpr char16_t kChevronOpenGlyph = 0xE70D;    // pointing down
inline constexpr char16_t kChevronClosedGlyph = 0xE76C;  // pointing right
inline constexpr char16_t kCheckGlyph = 0xE73E;
inline constexpr char16_t kRemoveGlyph = 0xE711;         // a cross

// Strokes the glyph in a square of side `size` centred in box.
void DrawChatGlyph(QPainter& p, char16_t glyph, const QRectF& box, qreal size, QRgb color);
