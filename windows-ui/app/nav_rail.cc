/*
 * Draws and drives the navigation rail. ItemRects lays out the avatar, the three page items and
 * settings from the widget's size, and painting, hit-testing and the accessibility layer all take
 * their positions from it. Mouse release, the Enter and Space keys and accessible press actions
 * all end in Choose, which either selects a page and calls onSelect or calls onSettings. The rail
 * keeps two positions apart: selected, the page shown, and focusEntry, where the keyboard is, and
 * gaining focus starts the keyboard on the selected page. Glyphs are drawn as painter outlines
 * instead of font characters.
 */
#include "app/nav_rail.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/nav_rail_accessible.h"
#include "widgets/colors.h"
#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"
#include "widgets/window_geometry.h"

namespace {

const QColor kRailBack(243, 243, 243);
const QColor kSelectedFill(225, 236, 247);
const QColor kItemText(90, 96, 104);

// kGlyphs and kLabels share the item index; GlyphPath must list the same values, since any other
// value is drawn as the gear.
const char16_t kGlyphs[3] = {0xE8BD, 0xE716, 0xE8B7};
const char16_t kSettingsGlyph = 0xE713;
const char16_t* const kLabels[3] = {u"信息", u"联系人", u"共享"};

// The rail's glyphs as outlines (the icon font is not on this system),
// drawn in a box of side s centred on c.
QPainterPath GlyphPath(char16_t glyph, QPointF c, qreal s) {
  QPainterPath path;
  // h is half the box side; every shape is placed in fractions of h around c.
  const qreal h = s / 2;
  switch (glyph) {
    case 0xE8BD: {  // speech bubble
      path.addRoundedRect(QRectF(c.x() - h, c.y() - h * 0.8, s, s * 0.72), s * 0.12, s * 0.12);
      path.moveTo(c.x() - h * 0.45, c.y() + h * 0.64);
      path.lineTo(c.x() - h * 0.55, c.y() + h);
      path.lineTo(c.x() - h * 0.05, c.y() + h * 0.64);
      break;
    }
    case 0xE716: {  // person
      path.addEllipse(QPointF(c.x(), c.y() - h * 0.38), h * 0.42, h * 0.42);
      path.moveTo(c.x() - h * 0.85, c.y() + h);
      path.cubicTo(c.x() - h * 0.85, c.y() + h * 0.1, c.x() + h * 0.85, c.y() + h * 0.1,
                   c.x() + h * 0.85, c.y() + h);
      break;
    }
    case 0xE8B7: {  // folder
      AddFolderOutline(path, c, h);
      break;
    }
    default: {  // gear
      path.addEllipse(c, h * 0.32, h * 0.32);
      QPainterPath ring;
      // Sixteen points alternate between 0.72h and 0.95h at steps of π/8, giving eight teeth
      // around the inner circle of radius 0.32h.
      for (int i = 0; i < 16; i++) {
        qreal a = i * 3.14159265358979 / 8, r = (i % 2) ? h * 0.95 : h * 0.72;
        QPointF p(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
        if (i == 0) ring.moveTo(p); else ring.lineTo(p);
      }
      ring.closeSubpath();
      path.addPath(ring);
      break;
    }
  }
  return path;
}

}  // namespace

NavRail::NavRail(QWidget* parent) : QWidget(parent) {
  // Allowed because paintEvent fills the whole rect before drawing anything else.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::ArrowCursor);
  // Reached by Tab; the arrows move between entries, Enter or Space chooses.
  setFocusPolicy(Qt::TabFocus);
  InstallRailAccessibility();
}

void NavRail::MoveFocus(int entry) {
  // Clamps rather than wraps: Up on entry 0 or Down on entry 3 keeps the position.
  focusEntry = std::clamp(entry, 0, kEntries - 1);
  update();
  AnnounceFocus(this);
}

void NavRail::focusInEvent(QFocusEvent* ev) {
  QWidget::focusInEvent(ev);
  // The keyboard starts on the page that is shown, not on where it was left.
  MoveFocus(selected);
}

void NavRail::focusOutEvent(QFocusEvent* ev) {
  QWidget::focusOutEvent(ev);
  // Repaints so the dotted focus ring disappears.
  update();
}

void NavRail::keyPressEvent(QKeyEvent* ev) {
  switch (ev->key()) {
    case Qt::Key_Up:
      return MoveFocus(focusEntry - 1);
    case Qt::Key_Down:
      return MoveFocus(focusEntry + 1);
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      return Choose(focusEntry);
    default:
      QWidget::keyPressEvent(ev);
  }
}

// Entries 0 to 2 give the page labels, 3 gives the settings label, anything else an empty string.
QString NavRail::EntryLabel(int entry) {
  if (entry >= 0 && entry < 3) return QString::fromUtf16(kLabels[entry]);
  return entry == 3 ? QStringLiteral("设置") : QString();
}

QRect NavRail::EntryRect(const RailRects& r, int entry) {
  if (entry >= 0 && entry < 3) return r.items[entry];
  return entry == 3 ? r.settings : QRect();
}

// Settings runs onSettings without changing selected, so the shown page stays marked; any other
// entry does nothing.
void NavRail::Choose(int entry) {
  if (entry >= 0 && entry < 3) {
    selected = entry;
    update();
    AnnounceSelection(this);
    if (onSelect) onSelect(entry);
  } else if (entry == 3 && onSettings) {
    onSettings();
  }
}

// For example, at a scale where Scaled(n) is n and a size of 76 by 660: the avatar spans x 15 to
// 61 and y 16 to 62, the items y 80 to 142, 142 to 204 and 204 to 266, and settings 588 to 650,
// kept 10 above the bottom whatever the height.
RailRects NavRail::ItemRects() const {
  const int w = width(), h = height();
  RailRects r;
  int top = Scaled(16), side = Scaled(46);
  r.avatarRow = RectLTRB(0, top, w, top + side);
  r.avatar = RectLTRB(w / 2 - Scaled(23), top, w / 2 - Scaled(23) + side, top + side);
  int y = top + side + Scaled(18);
  for (int i = 0; i < 3; i++) {
    r.items[i] = RectLTRB(0, y, w, y + Scaled(62));
    y += Scaled(62);
  }
  r.settings = RectLTRB(0, h - Scaled(10) - Scaled(62), w, h - Scaled(10));
  return r;
}

// Counts above 99 show as 99; any two-character text, such as 10 to 99, gets the wider pill.
QString NavRail::BadgeText(int count) { return QString::number(std::min(count, 99)); }

int NavRail::BadgeWidth(int count) { return BadgeText(count).size() == 2 ? Scaled(22) : Scaled(18); }

void NavRail::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kRailBack);
  RailRects r = ItemRects();
  DrawAvatar(p, r.avatar, avatar, OwnAvatarName());
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(QPen(QColor(0, 0, 0, 40), 1));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(r.avatar).adjusted(0.5, 0.5, -0.5, -0.5));
  p.restore();
  // Only the first two items carry a count, matching the two-element badges array.
  for (int i = 0; i < 3; i++)
    DrawItem(p, r.items[i], kGlyphs[i], QString::fromUtf16(kLabels[i]), i == selected,
             i < 2 ? badges[i] : 0);
  DrawItem(p, r.settings, kSettingsGlyph, QStringLiteral("设置"), false, 0);
  if (hasFocus()) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor::fromRgb(kAccentColor), 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    // The ring is inset from the entry, and the half-pixel shrink puts the one-pixel pen on pixel
    // centres.
    p.drawRoundedRect(QRectF(EntryRect(r, focusEntry).adjusted(Scaled(6), Scaled(2), -Scaled(6), -Scaled(2)))
                          .adjusted(0.5, 0.5, -0.5, -0.5),
                      Scaled(9), Scaled(9));
    p.restore();
  }
}

void NavRail::DrawItem(QPainter& p, const QRect& r, char16_t glyph, const QString& label,
                       bool isSelected, int badge) {
  if (isSelected)
    FillRoundRect(p, QRectF(r.adjusted(Scaled(9), Scaled(4), -Scaled(9), -Scaled(4))),
                  Scaled(9), kSelectedFill.rgb());
  QColor text = isSelected ? QColor::fromRgb(kAccentColor) : kItemText;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  // The glyph is centred in a band from 8 to 38 below the item's top; the label starts at 38,
  // top-aligned, which the label-position test measures.
  QRect band = RectLTRB(r.left(), r.top() + Scaled(8), r.left() + r.width(), r.top() + Scaled(38));
  // At a scale of 100 the pen is 1.5 wide, and it never gets thinner than 1.
  p.setPen(QPen(text, std::max(1.0, Scaled(150) / 100.0), Qt::SolidLine, Qt::RoundCap,
                Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(GlyphPath(glyph, QRectF(band).center(), Scaled(20)));
  p.setFont(SmallFont());
  p.setPen(text);
  p.drawText(RectLTRB(r.left(), r.top() + Scaled(38), r.left() + r.width(),
                      r.top() + r.height() - Scaled(4)),
             Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, label);
  p.restore();
  // Zero or negative counts draw no pill.
  if (badge <= 0) return;
  int bw = BadgeWidth(badge), bh = Scaled(18);
  // The pill starts 8 right of the item's centre and 4 below its top; a radius of half its height
  // rounds both ends.
  QRectF pill(r.left() + r.width() / 2 + Scaled(8), r.top() + Scaled(4), bw, bh);
  FillRoundRect(p, pill, bh / 2.0f, kBadgeColor);
  p.save();
  p.setFont(SmallFont());
  p.setPen(Qt::white);
  p.drawText(pill, Qt::AlignCenter | Qt::TextSingleLine, BadgeText(badge));
  p.restore();
}

void NavRail::mouseReleaseEvent(QMouseEvent* ev) {
  // Other buttons go to the base class; a left release outside every entry, such as on the avatar,
  // is ignored.
  if (ev->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(ev);
  QPoint pt = ev->position().toPoint();
  RailRects r = ItemRects();
  for (int i = 0; i < kEntries; i++)
    if (EntryRect(r, i).contains(pt)) return Choose(i);
}
