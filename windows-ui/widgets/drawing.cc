/*
 * Painting helpers shared by the windows. DrawAvatar decodes the avatar bytes through
 * LoadBitmapFromBytes: a decoded image is clipped to the inscribed ellipse, and otherwise the disc
 * takes a palette colour picked by NameHash of the display name, with the name's first unit in
 * bold white. Each painting helper saves and restores the painter, so the caller's clip, font, pen
 * and hints stay as they were. AppIcon paints its sizes once into a static icon.
 */
#include "widgets/drawing.h"

#include <QPainterPath>
#include <QPixmap>
#include <cmath>

#include "widgets/colors.h"
#include "widgets/fonts.h"

namespace {

// FNV-1a over the UTF-16 units, each unit taken whole.
uint32_t NameHash(const QString& name) {
  uint32_t h = 2166136261u;
  for (QChar c : name) {
    h ^= c.unicode();
    h *= 16777619u;
  }
  return h;
}

void PrepareSmooth(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
}

}  // namespace

QImage LoadBitmapFromBytes(const std::vector<uint8_t>& bytes) {
  QImage img;
  if (bytes.empty()) return img;
  // A failed decode returns a fresh null image rather than whatever loadFromData left in img.
  if (!img.loadFromData(bytes.data(), static_cast<int>(bytes.size()))) return QImage();
  return img;
}

void DrawAvatar(QPainter& painter, const QRect& rect, const std::vector<uint8_t>& image,
                const QString& displayName) {
  painter.save();
  PrepareSmooth(painter);
  QPainterPath ellipse;
  ellipse.addEllipse(QRectF(rect));
  QImage bitmap = LoadBitmapFromBytes(image);
  if (!bitmap.isNull()) {
    painter.setClipPath(ellipse);
    painter.drawImage(QRectF(rect), bitmap);
    // The early return must restore as well, or the ellipse clip would stay on the caller's
    // painter.
    painter.restore();
    return;
  }
  // The index runs 0 to 5, matching the six palette entries, so the same name gives the same
  // colour in every window.
  painter.fillPath(ellipse, QColor::fromRgba(AvatarPalette[NameHash(displayName) % 6]));
  QString initial = displayName.isEmpty() ? QStringLiteral("?") : QString(displayName.at(0));
  QFont f;
  f.setFamilies(UiFontFamilies());
  f.setWeight(QFont::Bold);
  // The text height is 42% of the rect: a 40 px avatar gives lround(16.8) = 17 px, and very small
  // rects still get at least 1 px.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(0.42 * rect.height()))));
  painter.setFont(f);
  painter.setPen(Qt::white);
  painter.drawText(rect, Qt::AlignCenter, initial);
  painter.restore();
}

QString NameAfterMark(const QString& text, const QString& mark) {
  return text.startsWith(mark) ? text.mid(mark.size()) : text;
}

void FillRoundRect(QPainter& painter, const QRectF& rect, float radius, QRgb color) {
  painter.save();
  PrepareSmooth(painter);
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  // The colour is rebuilt from red, green and blue alone, so any alpha in color is dropped and the
  // fill is opaque.
  painter.fillPath(path, QColor(qRed(color), qGreen(color), qBlue(color)));
  painter.restore();
}

const QIcon& AppIcon() {
  // The lambda runs once, on the first call, and later calls return the same icon.
  static const QIcon icon = [] {
    QIcon i;
    for (int size : {16, 32, 48, 64, 128, 256}) {
      QPixmap pm(size, size);
      pm.fill(Qt::transparent);
      QPainter p(&pm);
      // The corner radius is 22% of the side, for example 14.08 px at 64.
      FillRoundRect(p, QRectF(0, 0, size, size), size * 0.22f, kAccentColor);
      QFont f;
      f.setFamilies(UiFontFamilies());
      f.setWeight(QFont::Bold);
      // The glyph is two thirds of the side, for example 32 px at 48.
      f.setPixelSize(std::max(1, size * 2 / 3));
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("禾"));
      p.end();
      i.addPixmap(pm);
    }
    return i;
  }();
  return icon;
}

// With h = 10 and c at (0, 0), the body spans x from -10 to 10 and y from -4.5 to 7.5, and the tab
// rises to y = -7.5 between x = -10 and -2.5, then slopes down to (0, -4.5).
void AddFolderOutline(QPainterPath& path, QPointF c, qreal h) {
  path.moveTo(c.x() - h, c.y() + h * 0.75);
  path.lineTo(c.x() - h, c.y() - h * 0.75);
  path.lineTo(c.x() - h * 0.25, c.y() - h * 0.75);
  path.lineTo(c.x(), c.y() - h * 0.45);
  path.lineTo(c.x() + h, c.y() - h * 0.45);
  path.lineTo(c.x() + h, c.y() + h * 0.75);
  path.closeSubpath();
}
