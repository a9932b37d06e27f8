// Colours shared by the drawing code of every window.
#pragma once

#include <QColor>

inline constexpr QRgb kTextColor = qRgb(32, 32, 32);
inline constexpr QRgb kMutedTextColor = qRgb(128, 128, 128);
inline constexpr QRgb kAccentColor = qRgb(0, 120, 215);
inline constexpr QRgb kSelectedRowColor = qRgb(204, 228, 247);
inline constexpr QRgb kListBackColor = qRgb(250, 250, 250);
inline constexpr QRgb kRuleColor = qRgb(224, 224, 224);
inline constexpr QRgb kBadgeColor = qRgb(229, 62, 62);

// Fill colours of an avatar without an image (ARGB).
inline constexpr QRgb AvatarPalette[6] = {0xFF558B6E, 0xFF3E7CB8, 0xFFC26B3D,
                                          0xFF8E5BA6, 0xFFB84A62, 0xFF4F9D9A};
