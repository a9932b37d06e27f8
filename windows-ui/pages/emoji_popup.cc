/*
 * A frameless, topmost tool window showing a grid of 30 emoji buttons, six per row and five rows.
 * The grid is built in ShowAt, not in the constructor. Each button carries an id of kFirstId plus
 * its grid index; a click maps that id back to an entry of emojiTexts and passes the text to
 * onPick. A pick and a loss of window activation both set closing and post a queued close, so
 * whichever comes first closes the window and the other adds nothing. WA_DeleteOnClose then
 * deletes the popup along with its buttons.
 */
#include "pages/emoji_popup.h"

#include <QEvent>
#include <QPainter>

#include "widgets/colors.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"
#include "widgets/window_geometry.h"

namespace {

// The array is in grid order, row by row in sixes: index i sits in column i % 6 and row i / 6.
constexpr char32_t kCodePoints[30] = {
    0x1F600, 0x1F601, 0x1F602, 0x1F923, 0x1F60A, 0x1F60D, 0x1F618, 0x1F60E, 0x1F914, 0x1F605,
    0x1F62D, 0x1F621, 0x1F970, 0x1F634, 0x1F917, 0x1F644, 0x1F44D, 0x1F44E, 0x1F64F, 0x1F44F,
    0x1F389, 0x2764,  0x1F525, 0x2B50,  0x2705,  0x274C,  0x1F91D, 0x1F4AA, 0x1F339, 0x1F37A};

// Button i is named "id" plus (2000 + i) and reports 2000 + i when clicked; OnPick subtracts this
// again to get the index.
constexpr int kFirstId = 2000;

}  // namespace

EmojiPopup::EmojiPopup() : QWidget(nullptr) { setAttribute(Qt::WA_DeleteOnClose); }

// Qt deletes the buttons with their parent, the popup.
EmojiPopup::~EmojiPopup() = default;

std::vector<QString> EmojiPopup::EmojiTexts() {
  std::vector<QString> texts;
  // fromUcs4 with a length of 1 yields two UTF-16 units for a code point above 0xFFFF and one unit
  // otherwise.
  for (char32_t cp : kCodePoints) texts.push_back(QString::fromUcs4(&cp, 1));
  return texts;
}

void EmojiPopup::ShowAt(QWidget* owner, QPoint anchor) {
  // a is the cell size and b the margin. With a = 40 and b = 6, the popup is 6*40 + 12 = 252 wide
  // and 5*40 + 12 = 212 tall, and its bottom edge lies on anchor.y.
  const int a = Scaled(40), b = Scaled(6);
  // With the Tool flags the popup stays a separate top-level window but becomes a QObject child of
  // owner, so owner->findChild can reach it.
  setParent(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setCursor(Qt::ArrowCursor);
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  // Not moved to stay on the screen.
  setGeometry(RectLTRB(anchor.x(), anchor.y() - 2 * b - 5 * a, anchor.x() + 6 * a + 2 * b, anchor.y()));

  emojiFont = QFont();
  emojiFont.setFamilies({QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji")});
  emojiFont.setPixelSize(FontPixelHeight(16, ScreenDpi()));
  emojiTexts = EmojiTexts();
  // The one-pixel window border lies outside the grid's client area.
  const int border = 1;
  for (int i = 0; i < static_cast<int>(emojiTexts.size()); i++) {
    const int c = i % 6, r = i / 6;
    auto* button = new QPushButton(emojiTexts[i], this);
    button->setObjectName(QStringLiteral("id%1").arg(kFirstId + i));
    button->setFont(emojiFont);
    // Each button fills its cell less 2 pixels. For i = 29 (column 5, row 4) with a = 40 and b =
    // 6, it spans x 207..245 and y 167..205, which is 38 pixels square.
    button->setGeometry(RectLTRB(border + c * a + b, border + r * a + b,
                                 border + (c + 1) * a + b - 2, border + (r + 1) * a + b - 2));
    button->setFocusPolicy(Qt::NoFocus);
    // Each lambda captures its own id by value, so every button reports its own index.
    connect(button, &QPushButton::clicked, this, [this, id = kFirstId + i] { OnPick(id); });
    buttons.push_back(button);
  }
  // The window is raised and activated so that a later loss of activation, such as a click
  // elsewhere, is what closes it.
  show();
  raise();
  activateWindow();
}

void EmojiPopup::OnPick(int id) {
  // closing is set before the callback, so the deactivation that follows the close does not post a
  // second close.
  closing = true;
  const int i = id - kFirstId;
  // An id outside the grid, or an unset onPick, skips the callback, but the popup still closes.
  if (i >= 0 && i < static_cast<int>(emojiTexts.size()) && onPick) onPick(emojiTexts[i]);
  PostClose();
}

void EmojiPopup::OnActivate(bool active) {
  // Gaining activation does nothing; only the first deactivation while the popup is not already
  // closing posts a close.
  if (active || closing) return;
  closing = true;
  PostClose();
}

void EmojiPopup::PostClose() {
  // Queued: dropped when the popup is already gone.
  QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

bool EmojiPopup::event(QEvent* ev) {
  // The base class handles the event first; activation changes are then forwarded to OnActivate,
  // and the base's result is returned unchanged.
  const bool handled = QWidget::event(ev);
  if (ev->type() == QEvent::WindowActivate) OnActivate(true);
  if (ev->type() == QEvent::WindowDeactivate) OnActivate(false);
  return handled;
}

void EmojiPopup::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(QColor(100, 100, 100));
  // The rect is shrunk by one pixel so the right and bottom edges of the 1-pixel pen fall inside
  // the widget, on the border the grid leaves.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}
