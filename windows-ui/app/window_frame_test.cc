// Outer and client sizes of the login dialog and the main frame on a real X
// server with a window manager, which puts a frame around them once they
// are mapped. Run under scripts/in-x11 --wm at 96 and 144 DPI.
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include "agent/agent_fixture.h"
#include "app/main_frame.h"
#include "dialogs/login_dialog.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"
#include "widgets/window_geometry.h"

using kp::testing::Control;
using kp::testing::UiScript;

namespace {

// The frame the window manager drew, once it has.
QMargins Drawn(QWidget* w) {
  return w->windowHandle() ? w->windowHandle()->frameMargins() : QMargins();
}

// True once the window manager has framed w and the geometry has reached
// outer, or after 10 s; while w is being mapped its geometry passes through
// intermediate values.
std::function<bool()> Settled(QWidget*& w, QSize outer) {
  auto since = std::make_shared<QElapsedTimer>();
  since->start();
  return [&w, outer, since] {
    if (since->hasExpired(10000)) return true;
    return w && w->isVisible() && !Drawn(w).isNull() && w->frameGeometry().size() == outer;
  };
}

}  // namespace

class WindowFrameTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;

 private slots:
  void initTestCase() {
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"),
             "needs a real X server (scripts/in-x11 --wm)");
    InitUiScale();
    QCOMPARE(ScreenDpi(), kp::testing::TestDpi());
    user_ = std::make_unique<kp::testing::TempUser>();
  }
  void cleanupTestCase() { user_.reset(); }

  void dialogOuterSizeHoldsItsFrame_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QSize>("size");   // unscaled outer size
    QTest::addColumn<int>("mainAction");  // the button that spans to R
    QTest::newRow("login, no owner") << "LoginDialog" << QSize(380, 360) << 1003;
    QTest::newRow("registration, from the login") << "RegisterDialog" << QSize(420, 420) << 1010;
  }
  void dialogOuterSizeHoldsItsFrame() {
    QFETCH(QString, dialog);
    QFETCH(QSize, size);
    QFETCH(int, mainAction);
    const QSize outer(Scaled(size.width()), Scaled(size.height()));
    const bool fromLogin = dialog != QStringLiteral("LoginDialog");
    const QByteArray className = dialog.toLatin1();
    LoginDialog dlg;
    QWidget* login = nullptr;
    QWidget* w = nullptr;
    QSize frameSize, client;
    QMargins drawn;
    int actionRight = 0;
    UiScript s;
    s.OnModal("LoginDialog", [&](QWidget* m) {
       login = m;
       if (fromLogin) kp::testing::ClickLater(Control<QPushButton>(m, 1004));
     })
        .OnModal(className.constData(), [&](QWidget* m) { w = m; })
        .Wait(Settled(w, outer), "the window manager's frame")
        .Do([&] {
          frameSize = w->frameGeometry().size();
          client = w->size();
          drawn = Drawn(w);
          QWidget* action = Control<QWidget>(w, mainAction);
          actionRight = action->geometry().left() + action->width();
          w->close();
        });
    if (fromLogin)
      s.Wait([&] { return kp::testing::TopModal("LoginDialog") != nullptr; }, "back at login")
          .Do([&] { login->close(); });
    dlg.RunModal(380, 360, QStringLiteral("禾汀 Tovari 登录"), nullptr);
    QVERIFY2(s.failure.isEmpty(), qPrintable(s.failure));
    QVERIFY(s.Finished());
    QVERIFY2(drawn.top() > 0, "a title bar");
    QCOMPARE(frameSize, outer);
    QCOMPARE(client, outer.shrunkBy(drawn));
    // The layout was made for the client area the frame leaves.
    QCOMPARE(actionRight, client.width() - Scaled(28));
  }

  void mainFrameOuterSizeHoldsItsFrame() {
    const QSize outer(Scaled(980), Scaled(660));
    auto* frame = new MainFrame;
    QVERIFY(frame->Create(QStringLiteral("禾汀 Tovari"), QRect(QPoint(0, 0), outer)));
    CentreOn(frame, nullptr);
    frame->show();
    QWidget* shown = frame;
    QVERIFY(QTest::qWaitFor(Settled(shown, outer), 20000));
    const QMargins drawn = Drawn(frame);
    QVERIFY2(drawn.top() > 0, "a title bar");
    QCOMPARE(frame->frameGeometry().size(), outer);
    QCOMPARE(frame->size(), outer.shrunkBy(drawn));
    QCOMPARE(frame->rail.height(), frame->height());
    QCOMPARE(frame->minimumSize().grownBy(drawn), QSize(Scaled(760), Scaled(520)));
    // Activated, the frame keeps the focus: the search box shows its cue.
    QVERIFY(QTest::qWaitForWindowActive(frame, 20000));
    QLineEdit* search = Control<QLineEdit>(frame, 3001);
    QVERIFY(QApplication::focusWidget() != search);
    QCOMPARE(search->placeholderText(), QStringLiteral("搜索联系人 / 群"));
    delete frame;
  }

  // Each page's search box shows its cue only while it is empty and has no
  // focus, here with the focus a click gives it on a real screen.
  void searchBoxesHideTheirCueWhileFocused_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("cue");
    QTest::newRow("messages") << 0 << 3001 << QStringLiteral("搜索联系人 / 群");
    QTest::newRow("contacts") << 1 << 4001 << QStringLiteral("搜索联系人 / 用户名");
    QTest::newRow("shares") << 2 << 4101 << QStringLiteral("搜索共享名称 / 描述");
  }
  void searchBoxesHideTheirCueWhileFocused() {
    QFETCH(int, page);
    QFETCH(int, id);
    QFETCH(QString, cue);
    auto* frame = new MainFrame;
    QVERIFY(frame->Create(QStringLiteral("禾汀 Tovari"), QRect(0, 0, Scaled(980), Scaled(660))));
    CentreOn(frame, nullptr);
    frame->show();
    QVERIFY(QTest::qWaitForWindowActive(frame, 20000));
    frame->ShowPage(page);
    QLineEdit* search = Control<QLineEdit>(frame, id);
    QVERIFY(search && search->isVisible());
    QCOMPARE(search->placeholderText(), cue);
    QTest::mouseClick(search, Qt::LeftButton);
    QVERIFY2(QTest::qWaitFor([&] { return search->hasFocus(); }, 20000), "the click's focus");
    QCOMPARE(search->placeholderText(), QString());
    frame->setFocus(Qt::OtherFocusReason);
    QVERIFY2(QTest::qWaitFor([&] { return !search->hasFocus(); }, 20000), "the focus gone");
    QCOMPARE(search->placeholderText(), cue);
    delete frame;
  }
};

UI_TEST_MAIN(WindowFrameTest)
#include "window_frame_test.moc"
