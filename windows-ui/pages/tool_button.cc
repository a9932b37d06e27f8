/*
 * Paints a flat, tab-focusable push button itself: white, or the selected-row colour while
 * pressed, then either a centred bold accent-coloured text when glyph is 0, or a chat glyph sized
 * from the screen's DPI.
 */
#include "pages/tool_button.h"

#include <QPainter>

#include "pages/chat_glyphs.h"
#include "widgets/colors.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"

ToolButton::ToolButton(char16_t g, const QString& name, QWidget* parent) : QPushButton(parent), glyph(g) {
  setAccessibleName(name);
  setFocusPolicy(Qt::TabFocus);
  setFlat(true);
}

void ToolButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), isDown() ? QColor::fromRgb(kSelectedRowColor) : QColor(Qt::white));
  if (glyph == 0) {
    p.setFont(BoldFont());
    p.setPen(QColor::fromRgb(kAccentColor));
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("发送"));
    return;
  }
  // 13.5 pt of the icon font; its glyphs fill about three quarters of the em.
  qreal em = 13.5 * ScreenDpi() / 72.0;
  // At 96 dpi em is 13.5 * 96 / 72 = 18 px, so the glyph is drawn at 14.4 px.
  DrawChatGlyph(p, glyph, QRectF(rect()), em * 0.8, kMutedTextColor);
}
