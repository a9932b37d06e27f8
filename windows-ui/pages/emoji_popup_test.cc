// The emoji popup from the messages page's emoji button: where it opens,
// what a pick inserts, and that it closes once, also without a pick.
#include <QApplication>
#include <QPointer>
#include <QTest>

#include "agent/agent_fixture.h"
#include "pages/chat_tools.h"
#include "pages/emoji_popup.h"
#include "pages/messages_page.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::Control;

class EmojiPopupTest : public QObject {
  Q_OBJECT

  std::unique_ptr<MessagesPage> page_;
  // Counts the calls to onPick during one test; cleanup resets it to zero.
  int picks_ = 0;

  // Presses the emoji button; the popup it opened.
  EmojiPopup* Open() {
    // Control 3007 on the page opens the popup; the popup is then found as a child of the page.
    Control<QPushButton>(page_.get(), 3007)->click();
    EmojiPopup* popup = page_->findChild<EmojiPopup*>();
    if (!popup) return nullptr;
    // The wait fails, and Open returns null, unless the popup actually became the active window,
    // because the close-on-deactivation tests depend on that.
    if (!QTest::qWaitFor([&] { return popup->isActiveWindow(); }, 20000)) return nullptr;
    // Count the picks the page receives.
    auto inner = popup->onPick;
    // Wraps the page's own callback so each pick is counted and then still inserted.
    popup->onPick = [this, inner](const QString& t) {
      picks_++;
      inner(t);
    };
    return popup;
  }

  bool Gone(const QPointer<EmojiPopup>& popup) {
    return QTest::qWaitFor(
        [&] {
          // Deferred deletes are sent explicitly so the popup's deleteLater from WA_DeleteOnClose
          // runs within the wait, and the QPointer turns null.
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
          return popup.isNull();
        },
        20000);
  }

 private slots:
  void initTestCase() {
    // The UI scale must be set up before Scaled is used, both here and in the popup.
    InitUiScale();
    page_ = std::make_unique<MessagesPage>();
    WireChatTools(*page_);
    page_->setGeometry(100, 100, Scaled(900), Scaled(600));
    page_->show();
    page_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(page_.get(), 20000));
  }

  // Each test starts with no picks, an empty input box and the page active, so a popup's later
  // deactivation comes only from what the test does.
  void cleanup() {
    picks_ = 0;
    page_->inputBox->clear();
    page_->activateWindow();
    QVERIFY2(QTest::qWaitForWindowActive(page_.get(), 20000), "page active again");
  }

  void opensAboveTheButtonWithThirtyEmoji() {
    QPointer<EmojiPopup> popup = Open();
    QVERIFY2(popup, "a popup opened and took activation");
    // These are the same cell size and margin ShowAt uses, so the expected geometry follows its
    // layout.
    const int a = Scaled(40), b = Scaled(6);
    const QPoint anchor = page_->emojiButton->mapToGlobal(QPoint(0, 0));
    // Its bottom-left corner lies on the button's top-left corner.
    QCOMPARE(popup->geometry(), QRect(anchor.x(), anchor.y() - 2 * b - 5 * a, 6 * a + 2 * b, 5 * a + 2 * b));
    QVERIFY(popup->windowFlags() & Qt::WindowStaysOnTopHint);
    // 30 buttons fill six columns by five rows.
    QCOMPARE(popup->buttons.size(), size_t{30});
    QCOMPARE(popup->findChild<QPushButton*>("id2000")->text(), QString::fromUcs4(U"\U0001F600", 1));
    // This code point is below 0x10000, so the text is a single QChar.
    QCOMPARE(popup->findChild<QPushButton*>("id2021")->text(), QString(QChar(0x2764)));
    QCOMPARE(popup->findChild<QPushButton*>("id2029")->text(), QString::fromUcs4(U"\U0001F37A", 1));
    // Cells of 40 with a margin of 6: the last button ends 2 short of its cell.
    QPushButton* last = popup->findChild<QPushButton*>("id2029");
    // The last button (index 29, column 5, row 4) checks both the cell step and the 2-pixel gap.
    QCOMPARE(last->geometry().size(), QSize(a - 2, a - 2));
    QCOMPARE(last->geometry().topLeft(), QPoint(1 + 5 * a + b, 1 + 4 * a + b));
    // A screenshot is saved only when this environment variable names a directory.
    const QString shots = qEnvironmentVariable("KELPA_UI_SHOT_DIR");
    if (!shots.isEmpty()) popup->grab().save(shots + "/emoji_popup.png");
    popup->close();
    QVERIFY(Gone(popup));
  }

  void aPickGoesInAtTheCaretAndClosesThePopup() {
    page_->inputBox->setPlainText(QStringLiteral("ab"));
    QTextCursor c = page_->inputBox->textCursor();
    c.setPosition(1);
    page_->inputBox->setTextCursor(c);
    QPointer<EmojiPopup> popup = Open();
    QVERIFY(popup);
    // The caret sits at position 1, between "a" and "b", when the first button is clicked.
    QTest::mouseClick(popup->findChild<QPushButton*>("id2000"), Qt::LeftButton);
    QVERIFY2(Gone(popup), "the popup closed and deleted itself");
    const QString text = page_->inputBox->toPlainText();
    // That code point is above 0xFFFF, so it takes two UTF-16 units, and the length is 1 + 2 + 1.
    QCOMPARE(text.size(), 4);  // a, the surrogate pair, b
    QCOMPARE(text.at(1).unicode(), 0xD83D);
    QCOMPARE(text.at(2).unicode(), 0xDE00);
    QCOMPARE(text, QStringLiteral("a") + QString::fromUcs4(U"\U0001F600", 1) + QStringLiteral("b"));
    // The deactivation that follows the pick's close must not deliver a second pick.
    QCOMPARE(picks_, 1);
    // The insertion is one undoable edit.
    page_->inputBox->undo();
    // One undo takes back the whole surrogate pair, not half of it.
    QCOMPARE(page_->inputBox->toPlainText(), QStringLiteral("ab"));
  }

  void losingActivationClosesWithoutAPick() {
    QPointer<EmojiPopup> popup = Open();
    QVERIFY(popup);
    // Another window takes activation, as a click outside the popup does.
    QWidget other;
    // The window is placed away from the page so it does not depend on overlap, and it lives only
    // for this test.
    other.setGeometry(1200, 100, 200, 200);
    other.show();
    other.activateWindow();
    QVERIFY2(Gone(popup), "the popup closed when it lost activation");
    // Losing activation closes the popup without calling onPick, and the input box stays empty.
    QCOMPARE(picks_, 0);
    QVERIFY(page_->inputBox->toPlainText().isEmpty());
  }

  void pressingTheButtonAgainLeavesOnePopup() {
    QPointer<EmojiPopup> first = Open();
    QVERIFY(first);
    // The second popup taking activation deactivates the first, which then closes itself.
    Control<QPushButton>(page_.get(), 3007)->click();
    QVERIFY2(Gone(first), "the first popup closed when the second took activation");
    // Once the first popup is deleted, exactly one popup remains a child of the page.
    const auto popups = page_->findChildren<EmojiPopup*>();
    QCOMPARE(popups.size(), 1);
    QPointer<EmojiPopup> second = popups[0];
    second->close();
    QVERIFY(Gone(second));
    QCOMPARE(picks_, 0);
  }

  void aSecondCloseIsHarmless() {
    QPointer<EmojiPopup> popup = Open();
    QVERIFY(popup);
    // Index 16 is clicked; the pick runs at once and posts its own queued close.
    QTest::mouseClick(popup->findChild<QPushButton*>("id2016"), Qt::LeftButton);
    // Closed again before the pick's own close ran, then deactivated.
    popup->close();
    popup->close();
    QVERIFY(Gone(popup));
    // Reactivating the page and waiting lets any stray deactivation or queued event run before the
    // counts are checked.
    page_->activateWindow();
    QTest::qWait(50);
    QCOMPARE(picks_, 1);
    QCOMPARE(page_->inputBox->toPlainText(), QString::fromUcs4(U"\U0001F44D", 1));
  }
};

UI_TEST_MAIN(EmojiPopupTest)
#include "emoji_popup_test.moc"
