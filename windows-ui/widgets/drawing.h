// Drawing helpers: decoded images, round avatars, rounded rectangles, the
// folder outline of the glyphs and the program's icon.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRect>
#include <QString>
#include <cstdint>
#include <vector>

// Decodes any image format Qt reads; a null image for empty or undecodable
// bytes.
QImage LoadBitmapFromBytes(const std::vector<uint8_t>& bytes);

// A round avatar filling rect: the image clipped to the inscribed ellipse, or
// a disc coloured from the name with the name's first character in white.
void DrawAvatar(QPainter& painter, const QRect& rect, const std::vector<uint8_t>& image,
                const QString& displayName);
// The name the user's own avatar is drawn with wherever it shows, so that
// without an image it is the same disc everywhere.
inline QString OwnAvatarName() { return QStringLiteral("我"); }

// The name a list text stands for when the text starts with mark (the
// "[群] " of a group, the "[分组] " of a label): the text after the mark, so
// that its avatar shows the name's first character; otherwise the text.
QString NameAfterMark(const QString& text, const QString& mark);

// Fills a rounded rectangle in the opaque colour.
void FillRoundRect(QPainter& painter, const QRectF& rect, float radius, QRgb color);

// Adds a folder's outline (a tab on the upper left) to path, in a box of
// half side h centred on c.
void AddFolderOutline(QPainterPath& path, QPointF c, qreal h);

// The program's icon in the sizes 16 to 256.
const QIcon& AppIcon();
