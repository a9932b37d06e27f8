/*
 * Draws the pages' small icons as stroked vector outlines instead of font characters. GlyphPath
 * maps a glyph code to a QPainterPath built around a centre point, with every coordinate a
 * fraction of the half side, so the shape fits a square of the requested size. DrawChatGlyph sets
 * up an antialiased, round-capped pen with no fill and strokes that path centred in the given box.
 * Codes with no case of their own, kDocumentGlyph among them, fall to the folded-document outline.
 */
#include "pages/chat_glyphs.h"

#include <QPainterPath>

#include "widgets/drawing.h"

namespace {

// Coordinates run from c minus h to c plus h on each axis; for s 20, h is 10, so the smile's
// corners sit at c.x() plus or minus 5.
QPainterPath GlyphPath(char16_t glyph, QPointF c, qreal s) {
  QPainterPath path;
  const qreal h = s / 2;
  switch (glyph) {
    case kEmojiGlyph:  // smiling face
      path.addEllipse(c, h, h);
      path.addEllipse(QPointF(c.x() - h * 0.35, c.y() - h * 0.25), h * 0.06, h * 0.06);
      path.addEllipse(QPointF(c.x() + h * 0.35, c.y() - h * 0.25), h * 0.06, h * 0.06);
      path.moveTo(c.x() - h * 0.5, c.y() + h * 0.2);
      path.quadTo(c.x(), c.y() + h * 0.75, c.x() + h * 0.5, c.y() + h * 0.2);
      break;
    case kImageGlyph:  // picture with a hill and the sun
      path.addRect(QRectF(c.x() - h, c.y() - h * 0.8, s, s * 0.8));
      path.moveTo(c.x() - h, c.y() + h * 0.55);
      path.lineTo(c.x() - h * 0.3, c.y() - h * 0.1);
      path.lineTo(c.x() + h * 0.25, c.y() + h * 0.45);
      path.lineTo(c.x() + h * 0.55, c.y() + h * 0.15);
      path.lineTo(c.x() + h, c.y() + h * 0.6);
      path.addEllipse(QPointF(c.x() + h * 0.45, c.y() - h * 0.4), h * 0.15, h * 0.15);
      break;
    case kAttachGlyph:  // paper clip
      path.moveTo(c.x() + h * 0.35, c.y() - h * 0.4);
      path.lineTo(c.x() + h * 0.35, c.y() + h * 0.55);
      // arcTo first draws a straight line from the current point to the arc's start, then sweeps,
      // and a negative sweep turns clockwise on screen; here the start at angle 0 is the point
      // just reached, so the clip's lower bend continues the stroke without a gap.
      path.arcTo(QRectF(c.x() - h * 0.45, c.y() + h * 0.15, h * 0.8, h * 0.8), 0, -180);
      path.lineTo(c.x() - h * 0.45, c.y() - h * 0.6);
      // The current point lies 0.1h below this arc's start at 180 degrees, so a short joining line
      // is drawn before the upper bend.
      path.arcTo(QRectF(c.x() - h * 0.45, c.y() - h, h * 0.6, h * 0.6), 180, -180);
      path.lineTo(c.x() + h * 0.15, c.y() + h * 0.5);
      break;
    case kScreenshotGlyph:  // crop marks
      path.moveTo(c.x() - h * 0.6, c.y() - h);
      path.lineTo(c.x() - h * 0.6, c.y() + h * 0.6);
      path.lineTo(c.x() + h, c.y() + h * 0.6);
      path.moveTo(c.x() - h, c.y() - h * 0.6);
      path.lineTo(c.x() + h * 0.6, c.y() - h * 0.6);
      path.lineTo(c.x() + h * 0.6, c.y() + h);
      break;
    case kChevronOpenGlyph:
      path.moveTo(c.x() - h * 0.8, c.y() - h * 0.4);
      path.lineTo(c.x(), c.y() + h * 0.4);
      path.lineTo(c.x() + h * 0.8, c.y() - h * 0.4);
      break;
    case kChevronClosedGlyph:
      path.moveTo(c.x() - h * 0.4, c.y() - h * 0.8);
      path.lineTo(c.x() + h * 0.4, c.y());
      path.lineTo(c.x() - h * 0.4, c.y() + h * 0.8);
      break;
    case kPenGlyph:  // a pencil leaning to the right
      path.moveTo(c.x() - h * 0.8, c.y() + h * 0.8);
      path.lineTo(c.x() - h * 0.65, c.y() + h * 0.25);
      path.lineTo(c.x() + h * 0.45, c.y() - h * 0.85);
      path.lineTo(c.x() + h * 0.85, c.y() - h * 0.45);
      path.lineTo(c.x() - h * 0.25, c.y() + h * 0.65);
      // Closes the pencil's outline back to its tip; the next subpath is the separate line across
      // its upper end.
      path.closeSubpath();
      path.moveTo(c.x() + h * 0.2, c.y() - h * 0.6);
      path.lineTo(c.x() + h * 0.6, c.y() - h * 0.2);
      break;
    case kUndoGlyph:  // an arrow turning back to the left
      path.moveTo(c.x() - h * 0.45, c.y() - h * 0.75);
      path.lineTo(c.x() - h * 0.85, c.y() - h * 0.35);
      path.lineTo(c.x() - h * 0.45, c.y() + h * 0.05);
      path.moveTo(c.x() - h * 0.85, c.y() - h * 0.35);
      path.lineTo(c.x() + h * 0.2, c.y() - h * 0.35);
      // The circle has radius 0.55h with its top on the arrow's shaft; sweeping -180 from 90
      // degrees runs clockwise through the right side to the bottom, where the line back to the
      // left starts.
      path.arcTo(QRectF(c.x() - h * 0.3, c.y() - h * 0.35, h * 1.1, h * 1.1), 90, -180);
      path.lineTo(c.x() - h * 0.5, c.y() + h * 0.75);
      break;
    case kCheckGlyph:  // a tick
      path.moveTo(c.x() - h * 0.8, c.y());
      path.lineTo(c.x() - h * 0.25, c.y() + h * 0.55);
      path.lineTo(c.x() + h * 0.8, c.y() - h * 0.5);
      break;
    case kRemoveGlyph:  // a cross
      path.moveTo(c.x() - h * 0.7, c.y() - h * 0.7);
      path.lineTo(c.x() + h * 0.7, c.y() + h * 0.7);
      path.moveTo(c.x() + h * 0.7, c.y() - h * 0.7);
      path.lineTo(c.x() - h * 0.7, c.y() + h * 0.7);
      break;
    case kShareGlyph:  // a folder with a link arrow
      AddFolderOutline(path, c, h);
      path.moveTo(c.x() - h * 0.35, c.y() + h * 0.45);
      path.quadTo(c.x() - h * 0.3, c.y() - h * 0.05, c.x() + h * 0.35, c.y() - h * 0.05);
      path.moveTo(c.x() + h * 0.15, c.y() - h * 0.25);
      path.lineTo(c.x() + h * 0.4, c.y() - h * 0.05);
      path.lineTo(c.x() + h * 0.15, c.y() + h * 0.15);
      break;
    default:  // document with a folded corner
      path.moveTo(c.x() - h * 0.7, c.y() - h);
      path.lineTo(c.x() + h * 0.25, c.y() - h);
      path.lineTo(c.x() + h * 0.7, c.y() - h * 0.55);
      path.lineTo(c.x() + h * 0.7, c.y() + h);
      path.lineTo(c.x() - h * 0.7, c.y() + h);
      path.closeSubpath();
      path.moveTo(c.x() + h * 0.25, c.y() - h);
      path.lineTo(c.x() + h * 0.25, c.y() - h * 0.55);
      path.lineTo(c.x() + h * 0.7, c.y() - h * 0.55);
      break;
  }
  return path;
}

}  // namespace

void DrawChatGlyph(QPainter& p, char16_t glyph, const QRectF& box, qreal size, QRgb color) {
  // save and restore leave the caller's pen, brush and render hints as they were.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen{QColor::fromRgb(color)};
  // The stroke scales with the glyph but never drops below 1.2: size 24 gives 2, size 12 gives
  // 1.2.
  pen.setWidthF(qMax<qreal>(1.2, size / 12));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawPath(GlyphPath(glyph, box.center(), size));
  p.restore();
}
