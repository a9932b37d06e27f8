// How the contacts page draws its list rows.
#include <QPainterPath>
#include <algorithm>

#include "pages/contacts_page.h"
#include "widgets/colors.h"
#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"

namespace {

constexpr QRgb kGlyphDisc = qRgb(225, 236, 247);

// The icon font is not on this system: the two glyphs of the list (a person
// for new friends, a magnifier for the web search) as outlines of side s.
QPainterPath RowGlyph(ContactRowKind kind, QPointF c, qreal s) {
  QPainterPath path;
  const qreal h = s / 2;
  if (kind == RowNewFriends) {
    path.addEllipse(QPointF(c.x(), c.y() - h * 0.4), h * 0.4, h * 0.4);
    path.moveTo(c.x() - h * 0.8, c.y() + h * 0.9);
    path.quadTo(c.x(), c.y() - h * 0.15, c.x() + h * 0.8, c.y() + h * 0.9);
  } else {
    path.addEllipse(QPointF(c.x() - h * 0.15, c.y() - h * 0.15), h * 0.6, h * 0.6);
    path.moveTo(c.x() + h * 0.28, c.y() + h * 0.28);
    path.lineTo(c.x() + h * 0.9, c.y() + h * 0.9);
  }
  return path;
}

}  // namespace

void ContactsPage::DrawRow(QPainter& p, const QRect& r, int row, bool selected) const {
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  const ContactRow& cr = rows[row];
  p.fillRect(r, QColor::fromRgb(selected ? kSelectedRowColor : kListBackColor));
  const QRect circle(r.left() + Scaled(12), r.top() + Scaled(10), Scaled(36), Scaled(36));
  if (cr.kind == RowFriend && cr.friendIndex >= 0 &&
      cr.friendIndex < static_cast<int>(friends.size())) {
    const kp::UserSummary& f = friends[cr.friendIndex];
    DrawAvatar(p, circle, f.avatar, Utf8ToCString(f.display_name));
  } else if (cr.kind != RowFriend) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgb(kGlyphDisc));
    p.drawEllipse(circle);
    // 15 points at the screen's DPI, as the icon font would be drawn.
    const qreal size = 15.0 * ScreenDpi() / 72.0 * 0.8;
    p.setPen(QPen(QColor::fromRgb(kAccentColor), std::max(1.5, size / 10)));
    p.setBrush(Qt::NoBrush);
    p.drawPath(RowGlyph(cr.kind, QRectF(circle).center(), size));
    p.restore();
  }
  const QRect text = RectLTRB(r.left() + Scaled(58), r.top(), r.right() + 1 - Scaled(8),
                              r.bottom() + 1);
  const QFont& font = cr.kind == RowFriend ? BoldFont() : BodyFont();
  p.setFont(font);
  p.setPen(QColor::fromRgb(cr.kind == RowWebSearch ? kAccentColor : kTextColor));
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             QFontMetrics(font).elidedText(cr.text, Qt::ElideRight, text.width()));
}
