// How the messages page paints: background, conversation rows, messages.
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>

#include "pages/chat_glyphs.h"
#include "pages/message_delegate.h"
#include "pages/messages_page.h"
#include "widgets/colors.h"
#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"

namespace {

// The bubble fill for the user's own messages; other messages, the image placeholder and file
// cards use kOtherBubble.
constexpr QRgb kOwnBubble = qRgb(210, 235, 255);
constexpr QRgb kOtherBubble = qRgb(242, 243, 245);
// This is an ARGB value with full alpha, read with fromRgba for the input box frame.
constexpr QRgb kInputFrame = 0xFFCCCCCC;

}  // namespace

// Lays text out in lines no wider than width, breaking at words and, for a
// word longer than a line, inside it.
struct WrappedText {
  // The layout text has \r removed and \n turned into line separators before laying out in the
  // body font.
  WrappedText(const QString& text, int width) : layout(LineBreaks(text), BodyFont()) {
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    QFontMetricsF fm(BodyFont());
    qreal y = 0;
    layout.beginLayout();
    // Lines are stacked at a fixed step of the font height; w keeps the widest line's natural
    // width, which can be narrower than width.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(width);
      line.setPosition(QPointF(0, y));
      y += fm.height();
      w = std::max(w, line.naturalTextWidth());
    }
    layout.endLayout();
    // Even with no lines the height is at least one font height, so an empty body still gets a
    // one-line bubble.
    h = std::max(y, fm.height());
  }
  // The layout breaks lines only at U+2028.
  static QString LineBreaks(QString s) {
    // \r is dropped and \n becomes U+2028; for example "a\r\nb" becomes "a", U+2028, "b".
    s.remove(QChar('\r'));
    s.replace(QChar('\n'), QChar::LineSeparator);
    return s;
  }
  // Width and Height are rounded up so a bubble sized from them never clips a fractional line.
  int Width() const { return static_cast<int>(std::ceil(w)); }
  int Height() const { return static_cast<int>(std::ceil(h)); }
  QTextLayout layout;
  qreal w = 0, h = 0;
};

namespace {

// The width is 60% of the list, at least 140 scaled, minus the 24 of bubble padding. At scale 1, a
// 400-wide list wraps at 216, and a 200-wide list wraps at 140 - 24 = 116.
int WrapWidth(int listWidth) {
  return std::max(Scaled(140), static_cast<int>(listWidth * 0.6)) - Scaled(24);
}

void RoundBox(QPainter& p, const QRect& r, QRgb fill) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor::fromRgb(kRuleColor), 1));
  p.setBrush(QColor::fromRgb(fill));
  // The half-pixel inset puts the 1-pixel pen on pixel centres inside r; the corner radius is half
  // of Scaled(10).
  p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), Scaled(10) / 2.0, Scaled(10) / 2.0);
  p.restore();
}

void Text(QPainter& p, const QRect& r, const QString& s, const QFont& f, QRgb color,
          Qt::Alignment align = Qt::AlignLeft | Qt::AlignTop) {
  p.setFont(f);
  p.setPen(QColor::fromRgb(color));
  // One line only, elided at the right to r's width.
  p.drawText(r, align | Qt::TextSingleLine,
             QFontMetrics(f).elidedText(s, Qt::ElideRight, r.width()));
}

}  // namespace

// The MB test comes first, then bytes, then KB: 1023 gives "1023 B", 1536 gives "1.5 KB", and
// 1048576 gives "1.0 MB".
QString FormatSize(int64_t n) {
  if (n >= 1048576) return QString::asprintf("%.1f MB", n / 1048576.0);
  if (n < 1024) return QString::asprintf("%lld B", static_cast<long long>(n));
  return QString::asprintf("%.1f KB", n / 1024.0);
}

QString MessagesPage::DisplayName(const std::string& userId) const {
  // An empty id never counts as the user's own, even if myUserId is empty.
  if (!userId.empty() && userId == myUserId) return OwnAvatarName();
  auto it = names.find(userId);
  if (it != names.end()) return it->second;
  // With no known name, the first six bytes of the id are shown.
  return Utf8ToCString(userId.substr(0, 6));
}

int MessagesPage::MeasureMessage(const kp::ChatMessage& m, int w) const {
  // named rows add an 18-pixel sender line, matching DrawMessage's y shift.
  const bool named = m.target_type == "group" && m.sender_id != myUserId;
  // Image and file rows have fixed heights, with 18 more when named.
  if (m.type == "image") return Scaled(named ? 182 : 164);
  if (m.type == "file") return Scaled(named ? 96 : 78);
  int textHeight;
  // Messages with an id reuse the cached bubble, whose height is text height plus 16; messages
  // without one are laid out afresh.
  if (!m.id.empty()) {
    textHeight = BubbleOf(m, w, messageList->devicePixelRatioF())->size.height() - Scaled(16);
  } else {
    WrappedText t(Utf8ToCString(m.body), WrapWidth(w));
    textHeight = t.Height();
  }
  int h = textHeight + Scaled(20) + (named ? Scaled(18) : 0);
  // The row is text + 20 (+18 if named) + 14, and at least 50. For example, a 17-pixel text
  // unnamed gives 37 + 14 = 51; a 10-pixel text gives 44, raised to 50.
  return h + Scaled(14) > Scaled(50) ? h + Scaled(14) : Scaled(50);
}

void MessagesPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // 268 scaled is used until listWidth is set.
  const int L = listWidth > 0 ? listWidth : Scaled(268);
  p.fillRect(rect(), Qt::white);
  // A 1-pixel rule at y 46, from just right of the list to the right edge.
  p.fillRect(RectLTRB(L + 1, Scaled(46), width(), Scaled(47)), QColor::fromRgb(kRuleColor));
  // The input frame is skipped until inputBoxRect is laid out.
  if (inputBoxRect.isEmpty()) return;
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset keeps the 1-pixel frame inside inputBoxRect; the radius is 8 scaled.
  path.addRoundedRect(QRectF(inputBoxRect).adjusted(0.5, 0.5, -0.5, -0.5), Scaled(16) / 2.0,
                      Scaled(16) / 2.0);
  p.setBrush(Qt::white);
  p.setPen(QPen(QColor::fromRgba(kInputFrame), 1));
  p.drawPath(path);
}

void MessagesPage::DrawConversationRow(QPainter& p, const QRect& r, int row, bool selected) {
  // Rows beyond visibleConversations paint nothing.
  if (row < 0 || row >= static_cast<int>(visibleConversations.size())) return;
  const ConversationEntry& e = visibleConversations[row];
  p.fillRect(r, QColor::fromRgb(selected ? kSelectedRowColor : kListBackColor));
  // A key beginning with "group:" marks a group conversation; rfind at position 0 tests only the
  // prefix.
  const bool group = e.key.rfind("group:", 0) == 0;
  DrawAvatar(p, RectLTRB(r.left() + Scaled(12), r.top() + Scaled(10), r.left() + Scaled(52),
                         r.top() + Scaled(50)),
             e.avatar, group ? NameAfterMark(e.name, QStringLiteral("[群] ")) : e.name);
  const int right = r.left() + r.width();
  Text(p, RectLTRB(r.left() + Scaled(62), r.top() + Scaled(11), right - Scaled(12), r.top() + Scaled(31)),
       e.name, BoldFont(), kTextColor, Qt::AlignLeft | Qt::AlignVCenter);
  // Unread conversations get a 10-pixel badge dot at the row's right edge.
  if (unreadKeys.count(e.key)) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgb(kBadgeColor));
    p.drawEllipse(RectLTRB(right - Scaled(22), r.top() + Scaled(14), right - Scaled(12),
                           r.top() + Scaled(24)));
    p.restore();
  }
  auto it = previews.find(e.key);
  // With no preview cached yet, a fetch is requested and the preview line is left blank for this
  // paint.
  if (it == previews.end()) {
    FetchPreview(e.key);
    return;
  }
  Text(p, RectLTRB(r.left() + Scaled(62), r.top() + Scaled(32), right - Scaled(12), r.top() + Scaled(52)),
       it->second, SmallFont(), kMutedTextColor);
}

void MessagesPage::DrawMessage(QPainter& p, const QRect& r, int index) {
  p.fillRect(r, Qt::white);
  if (index < 0 || index >= static_cast<int>(messages.size())) return;
  const kp::ChatMessage m = messages[index];
  const bool own = m.sender_id == myUserId;
  const bool named = m.target_type == "group" && !own;
  const int right = r.left() + r.width();
  // Own messages put the avatar at the right edge; others put it at the left edge.
  const QRect avatar = own ? RectLTRB(right - Scaled(46), r.top() + Scaled(6), right - Scaled(10),
                                      r.top() + Scaled(42))
                           : RectLTRB(r.left() + Scaled(10), r.top() + Scaled(6), r.left() + Scaled(46),
                                      r.top() + Scaled(42));
  auto av = avatars.find(m.sender_id);
  // A sender with no avatar entry gets empty bytes.
  DrawAvatar(p, avatar, own ? myAvatar : av == avatars.end() ? kp::Bytes{} : av->second,
             DisplayName(m.sender_id));
  int y = r.top() + Scaled(6);
  const int avatarRight = avatar.left() + avatar.width();
  if (named) {
    Text(p, RectLTRB(avatarRight + Scaled(8), r.top() + Scaled(2), right, r.top() + Scaled(18)),
         DisplayName(m.sender_id), SmallFont(), kMutedTextColor);
    y += Scaled(18);
  }
  // A box of width w beside the avatar.
  auto place = [&](int w, int h) {
    // Own boxes end 8 pixels left of the avatar; other boxes start 8 pixels right of it.
    int left = own ? avatar.left() - Scaled(8) - w : avatarRight + Scaled(8);
    return QRect(left, y, w, h);
  };
  if (m.type == "image") {
    auto img = images.find(m.attachment_id);
    // Only non-empty bytes are drawn; an entry with empty bytes falls through to the placeholder.
    if (img != images.end() && !img->second.empty()) {
      QRect box = place(Scaled(200), Scaled(150));
      QImage pic = LoadBitmapFromBytes(img->second);
      if (pic.isNull()) return;
      // The image is fitted into 200×150 keeping its aspect ratio and centred. For example, a
      // 400×100 image gives k = min(0.5, 1.5) = 0.5, so it is drawn 200×50, starting 50 pixels
      // below the box top.
      double k = std::min(double(box.width()) / pic.width(), double(box.height()) / pic.height());
      QSizeF size(pic.width() * k, pic.height() * k);
      QRectF target(box.left() + (box.width() - size.width()) / 2,
                    box.top() + (box.height() - size.height()) / 2, size.width(), size.height());
      p.save();
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(target, pic);
      p.restore();
      return;
    }
    QRect box = place(Scaled(120), Scaled(28));
    RoundBox(p, box, kOtherBubble);
    Text(p, box.adjusted(Scaled(10), Scaled(4), -Scaled(10), -Scaled(4)),
         QStringLiteral("[图片] 加载中…"), BodyFont(), kMutedTextColor);
    // A fetch is requested only when there is no entry at all, so an entry with empty bytes shows
    // the placeholder without fetching again.
    if (img == images.end()) FetchImage(m.attachment_id);
    return;
  }
  if (m.type == "file") {
    QRect c = place(Scaled(280), Scaled(64));
    RoundBox(p, c, kOtherBubble);
    const int cr = c.left() + c.width(), cb = c.top() + c.height();
    QRect icon = RectLTRB(c.left() + Scaled(10), c.top() + Scaled(8), c.left() + Scaled(44), cb - Scaled(8));
    // A 20-point size in pixels at the screen DPI, times 0.8; at 96 DPI this is about 21.3.
    DrawChatGlyph(p, kDocumentGlyph, icon, 20 * ScreenDpi() / 72.0 * 0.8, kAccentColor);
    Text(p, RectLTRB(c.left() + Scaled(50), c.top() + Scaled(8), cr - Scaled(10), c.top() + Scaled(30)),
         Utf8ToCString(m.file_name), BoldFont(), kTextColor);
    Text(p, RectLTRB(c.left() + Scaled(50), c.top() + Scaled(32), cr - Scaled(10), cb - Scaled(6)),
         FormatSize(m.file_size) + QStringLiteral("   ·   双击保存"), SmallFont(), kMutedTextColor);
    return;
  }
  // The cached pixmap is used only for messages with an id, since the cache key is built from the
  // id, and only when painting onto a widget; otherwise the text is laid out and painted directly.
  if (!m.id.empty() && p.device()->devType() == QInternal::Widget) {
    const Bubble* b = BubbleOf(m, r.width(), p.device()->devicePixelRatioF());
    p.drawPixmap(place(b->size.width(), b->size.height()).topLeft(), b->picture);
    return;
  }
  WrappedText t(Utf8ToCString(m.body), WrapWidth(r.width()));
  // The bubble is the text plus 24 across and 16 down, which PaintBubble splits as 12 and 8 on
  // each side.
  const QRect bubble = place(t.Width() + Scaled(24), t.Height() + Scaled(16));
  PaintBubble(p, bubble, t, own);
}

void MessagesPage::PaintBubble(QPainter& p, const QRect& bubble, const WrappedText& t, bool own) {
  RoundBox(p, bubble, own ? kOwnBubble : kOtherBubble);
  p.setPen(QColor::fromRgb(kTextColor));
  t.layout.draw(&p, QPointF(bubble.left() + Scaled(12), bubble.top() + Scaled(8)));
}

const MessagesPage::Bubble* MessagesPage::BubbleOf(const kp::ChatMessage& m, int w, qreal dpr) const {
  // Laying text out decodes each colour emoji's bitmap again, and a list
  // that scrolls for each new message repaints every row in view: a bubble
  // is laid out and drawn once, then copied.
  const bool own = m.sender_id == myUserId;
  // The key holds id, width, device pixel ratio and ownership, so a change to any of them draws a
  // new bubble.
  const QString key = QStringLiteral("%1:%2:%3:%4").arg(QString::fromStdString(m.id)).arg(w).arg(dpr).arg(own);
  if (const Bubble* b = bubbles.object(key)) return b;
  WrappedText t(Utf8ToCString(m.body), WrapWidth(w));
  auto* b = new Bubble;
  b->size = QSize(t.Width() + Scaled(24), t.Height() + Scaled(16));
  // The pixmap is sized in device pixels and tagged with dpr, so drawing uses logical coordinates;
  // for example, a 100×30 bubble at dpr 1.5 gives a 150×45 pixmap.
  b->picture = QPixmap((QSizeF(b->size) * dpr).toSize());
  b->picture.setDevicePixelRatio(dpr);
  // A transparent fill lets the row's white show outside the rounded corners.
  b->picture.fill(Qt::transparent);
  {
    QPainter q(&b->picture);
    PaintBubble(q, QRect(QPoint(0, 0), b->size), t, own);
  }
  // The cost is the pixmap's RGBA bytes in KiB, at least 1; for example, 240×40 gives 38400 / 1024
  // = 37.
  const int kib = std::max<qsizetype>(1, b->picture.width() * b->picture.height() * 4 / 1024);
  bubbles.insert(key, b, kib);
  // The cache owns b once inserted, so the bubble is read back through the cache.
  return bubbles.object(key);
}

MessageDelegate::MessageDelegate(MessagesPage* owner, bool messageList)
    : QStyledItemDelegate(owner), page(owner), messages(messageList) {}

void MessageDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  p->save();
  if (messages)
    page->DrawMessage(*p, option.rect, index.row());
  else
    page->DrawConversationRow(*p, option.rect, index.row(),
                              option.state & QStyle::State_Selected);
  p->restore();
}

QSize MessageDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  // Conversation rows are a fixed 60 scaled pixels tall.
  if (!messages) return QSize(1, Scaled(60));
  int w = page->messageList->viewport()->width();
  // 400 scaled is used while the viewport has no width yet.
  if (w <= 0) w = Scaled(400);
  const int row = index.row();
  if (row < 0 || row >= static_cast<int>(page->messages.size())) return QSize(1, Scaled(40));
  // The list asks for every row at each layout; a row is measured once per width.
  std::vector<int>& heights = page->heights;
  // A width change invalidates every stored height, because wrapping depends on width.
  if (page->heightsWidth != w) {
    heights.clear();
    page->heightsWidth = w;
  }
  if (heights.size() < page->messages.size()) heights.resize(page->messages.size(), 0);
  // 0 marks an unmeasured row; MeasureMessage never returns 0, since text rows are at least 50
  // scaled.
  if (heights[row] == 0) heights[row] = page->MeasureMessage(page->messages[row], w);
  return QSize(1, heights[row]);
}
