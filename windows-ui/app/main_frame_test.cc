// The main frame against a real agent and server: start-up, rail, badge,
// settings and logout.
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QTest>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "app/main_frame.h"
#include "dialogs/login_dialog.h"
#include "dialogs/settings_dialog.h"
#include "testing/contacts_testing.h"
#include "testing/text_recorder.h"
#include "testing/ui_script.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"

using kp::testing::ClickLater;
using kp::testing::Control;
using kp::testing::Type;
using kp::testing::UiScript;

namespace {

// Registers through the shared client, which is then logged in as username.
std::string Register(const kp::testing::RealServer& server, const std::string& username,
                     const std::string& phone) {
  // Register is passed the code the server holds for this phone after SendSmsCode, so the two
  // calls must stay in this order.
  kp::Agent().SendSmsCode(phone, "register");
  kp::Agent().Register(username, username + "-pass", username, phone, server.LastCode(phone));
  // Register leaves the shared client logged in as the new user, so the session gives that user's
  // id.
  return kp::Agent().SessionState().user_id;
}

// Only a release is sent because the rail acts on release; the button defaults to left, the one
// button the rail answers.
void ClickRail(NavRail& rail, QPoint pt, Qt::MouseButton button = Qt::LeftButton) {
  QMouseEvent ev(QEvent::MouseButtonRelease, pt, rail.mapToGlobal(pt), button, Qt::NoButton, {});
  QApplication::sendEvent(&rail, &ev);
}

// Empty when KELPA_UI_SHOT_DIR is unset, which callers treat as "take no screenshot".
QString OutPng(const char* name) {
  QString dir = qEnvironmentVariable("KELPA_UI_SHOT_DIR");
  return dir.isEmpty() ? QString() : dir + "/" + name;
}

}  // namespace

class MainFrameTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;
  std::unique_ptr<kp::testing::RealServer> server_;
  std::unique_ptr<kp::testing::RealAgent> agent_;
  // Alice's user id, set in init for every test.
  std::string alice_;

 private slots:
  void initTestCase() { InitUiScale(); }
  // Each test gets a fresh temp user, server and agent, with alice registered and logged in on the
  // shared client.
  void init() {
    user_ = std::make_unique<kp::testing::TempUser>();
    server_ = std::make_unique<kp::testing::RealServer>();
    agent_ = std::make_unique<kp::testing::RealAgent>();
    kp::Agent().EnsureRunning();
    alice_ = Register(*server_, "alice", "13800000001");
  }
  // Tears down in the reverse order of init, closing the shared client before the agent it talks
  // to goes away.
  void cleanup() {
    kp::Agent().Close();
    agent_.reset();
    server_.reset();
    user_.reset();
  }

  void startsUpAndCountsFriendRequests() {
    // bob asks alice to be friends while she is away.
    kp::Agent().Logout();
    // Registering logs the shared client in as bob, so the friend request below comes from him.
    Register(*server_, "bob", "13800000002");
    kp::Agent().SendFriendRequest(alice_, "hi");
    kp::Agent().Logout();
    kp::Agent().Login("alice", "alice-pass");

    QPointer<MainFrame> frame = kp::testing::ShownFrame();
    // Right after showing, the agent's start-up work has not finished yet, so started is still
    // false and the test has to wait for it.
    QVERIFY(!frame->started);
    QVERIFY(QTest::qWaitFor([&] { return frame->started; }, 20000));
    QCOMPARE(frame->ownUserId, alice_);
    QVERIFY(frame->messagesPage.startupQuiet);
    QCOMPARE(frame->messagesPage.reloads, 1);
    // The second rail item's badge is set by the poll from bob's one pending request.
    QVERIFY(QTest::qWaitFor([&] { return frame->rail.badges[1] == 1; }, 20000));
    QCOMPARE(frame->friendRequestCount, 1);
    QCOMPARE(frame->trayAdded, QSystemTrayIcon::isSystemTrayAvailable());

    // Rail and pages share the client; the window has a minimum size.
    QCOMPARE(frame->rail.geometry(), QRect(0, 0, Scaled(76), frame->height()));
    QCOMPARE(frame->messagesPage.geometry(),
             QRect(Scaled(76), 0, frame->width() - Scaled(76), frame->height()));
    // The minimum size plus the window decoration must come to the scaled 760 by 520, so the
    // minimum applies to the outer frame.
    QCOMPARE(frame->minimumSize() + (frame->frameGeometry().size() - frame->size()),
             QSize(Scaled(760), Scaled(520)));
    // With a shot directory set, saves a screenshot showing a badge of 5 on the first item, then
    // clears it so the rest of the test sees no such badge.
    if (!OutPng("main_frame.png").isEmpty()) {
      frame->rail.badges[0] = 5;
      frame->grab().save(OutPng("main_frame.png"));
      frame->rail.badges[0] = 0;
    }

    // Items switch pages and refresh them.
    RailRects r = frame->rail.ItemRects();
    ClickRail(frame->rail, r.items[1].center());
    QCOMPARE(frame->currentPage, 1);
    QVERIFY(frame->contactsPage.isVisible() && !frame->messagesPage.isVisible());
    QCOMPARE(frame->contactsPage.reloads, 1);
    ClickRail(frame->rail, r.items[2].center());
    QCOMPARE(frame->rail.selected, 2);
    QCOMPARE(frame->sharesPage.reloads, 1);
    // The avatar is not an entry, so clicking it leaves page 2 shown.
    ClickRail(frame->rail, r.avatar.center());
    QCOMPARE(frame->currentPage, 2);
    frame->close();
    // The QPointer turns null once the closed frame has been deleted.
    QVERIFY(QTest::qWaitFor([&] { return frame.isNull(); }, 20000));
  }

  // Each row gives a mouse button and whether the rail should act on it.
  void railTakesTheLeftButtonOnly_data() { kp::testing::MouseButtonRows(); }
  void railTakesTheLeftButtonOnly() {
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, acts);
    NavRail rail;
    rail.resize(Scaled(76), Scaled(660));
    std::vector<int> selected;
    int settings = 0;
    rail.onSelect = [&](int i) { selected.push_back(i); };
    rail.onSettings = [&] { settings++; };
    RailRects r = rail.ItemRects();
    // Item 2 then settings: a button that does not act must leave selected at 0 and call neither
    // callback.
    ClickRail(rail, r.items[2].center(), button);
    ClickRail(rail, r.settings.center(), button);
    QCOMPARE(selected, acts ? std::vector<int>{2} : std::vector<int>{});
    QCOMPARE(rail.selected, acts ? 2 : 0);
    QCOMPARE(settings, acts ? 1 : 0);
  }

  void railLabelsSitAtTheTopOfTheirBand() {
    SetUiScale(300);  // the band is then plainly taller than the line
    NavRail rail;
    rail.resize(Scaled(76), Scaled(660));
    kp::testing::TextRecorder rec(rail.size());
    rail.render(&rec);
    const std::optional<qreal> baseline = rec.BaselineOf(QStringLiteral("联系人"));
    // The label's baseline measured from the top of its text band, which starts 38 scaled units
    // below the item's top.
    const qreal below = baseline.value_or(-1000) - (rail.ItemRects().items[1].top() + Scaled(38));
    const qreal atTop = kp::testing::TextRecorder::TopBaseline(QStringLiteral("联系人"), SmallFont());
    // The scale is restored before the checks, since a failing QVERIFY returns at once and would
    // leave later tests at 300.
    InitUiScale();
    QVERIFY(baseline);
    QVERIFY2(qAbs(below - atTop) <= 1, qPrintable(QString("%1 vs %2").arg(below).arg(atTop)));
  }

  void badgeTextAndWidth() {
    SetUiScale(100);
    QCOMPARE(NavRail::BadgeText(5), QStringLiteral("5"));
    QCOMPARE(NavRail::BadgeWidth(5), 18);
    // 120 is capped to the two-character "99", which takes the wider pill.
    QCOMPARE(NavRail::BadgeText(120), QStringLiteral("99"));
    QCOMPARE(NavRail::BadgeWidth(120), 22);
    InitUiScale();
  }

  void settingsChangesProfileThenLogsOut() {
    QPointer<MainFrame> frame = kp::testing::ShownFrame();
    QVERIFY(QTest::qWaitFor([&] { return frame->started; }, 20000));
    // The picture goes into the temp user's directory, removed with it in cleanup.
    QString picture = QString::fromStdString(user_->root()) + "/face.png";
    QImage img(32, 32, QImage::Format_RGB32);
    img.fill(Qt::red);
    QVERIFY(img.save(picture));

    // Filled in by the OnModal handler once the settings dialog is up.
    SettingsDialog* d = nullptr;
    UiScript s;
    s.OnModal("SettingsDialog", [&](QWidget* m) {
       d = static_cast<SettingsDialog*>(m);
       QCOMPARE(m->windowTitle(), QStringLiteral("设置"));
       QCOMPARE(m->frameGeometry().size(), QSize(Scaled(420), Scaled(460)));
     })
        .Wait([&] { return d->accountValue->text() == QStringLiteral("alice"); }, "the profile")
        .Do([&] {
          QCOMPARE(d->phoneValue->text(), QStringLiteral("13800000001"));
          QCOMPARE(d->displayNameEdit->text(), QStringLiteral("alice"));
          d->displayNameEdit->clear();
          // A name of spaces only is refused with the empty-name box, the first entry of boxes
          // below.
          Type(d->displayNameEdit, "   ");
          ClickLater(d->saveButton);
        })
        .Box()
        .Do([&] {
          d->displayNameEdit->clear();
          // The spaces around the name are dropped on save, as the profile read back below shows.
          Type(d->displayNameEdit, QStringLiteral("  爱丽丝  "));
          Type(d->descriptionEdit, QStringLiteral("你好"));
          ClickLater(d->saveButton);
        })
        .Box()
        .Do([&] {
          kp::MyProfile p = kp::Agent().GetMyProfile();
          QCOMPARE(QString::fromStdString(p.display_name), QStringLiteral("爱丽丝"));
          QCOMPARE(QString::fromStdString(p.description), QStringLiteral("你好"));
          // Makes the open-file chooser return the red picture, so the avatar button needs no real
          // file dialog.
          SetFileChoosers({.open = [&](QWidget*, const QString&, const FileFilter&) {
            return picture.toStdU16String();
          }});
          ClickLater(d->avatarButton);
        })
        .Box()
        .Do([&] {
          QVERIFY(!d->avatar.empty());
          // Logout is asked twice: the first confirmation is answered Cancel, the second Ok.
          ClickLater(d->logoutButton);
        })
        .Box(QMessageBox::Cancel)
        .Do([&] { ClickLater(d->logoutButton); })
        .Box(QMessageBox::Ok)
        .Box();
    // This click opens settings, while which the scripted steps run; failures are collected in
    // s.failure.
    ClickRail(frame->rail, frame->rail.ItemRects().settings.center());
    QVERIFY2(s.failure.isEmpty(), qPrintable(s.failure));
    QVERIFY(s.RunToEnd());
    // Removes the stub so later tests get the normal file chooser.
    SetFileChoosers({});
    QCOMPARE(s.boxes, (QStringList{QStringLiteral("昵称不能为空"), QStringLiteral("资料已更新"),
                                   QStringLiteral("头像已更新"), QStringLiteral("确定退出当前账号？"),
                                   QStringLiteral("确定退出当前账号？"),
                                   QStringLiteral("已退出，请重启程序重新登录")}));
    QCOMPARE(frame->rail.selected, 0);  // settings leaves the selection
    // The frame closes itself after the notice.
    QVERIFY(QTest::qWaitFor([&] { return frame.isNull(); }, 20000));
    // Brings the agent up again to check that the session is no longer logged in.
    kp::Agent().EnsureRunning();
    QVERIFY(!kp::Agent().SessionState().logged_in);
  }

  void loginDialogLooksRight() {
    // The test only takes a screenshot, so without a shot directory it has nothing to do.
    if (OutPng("login.png").isEmpty()) QSKIP("KELPA_UI_SHOT_DIR not set");
    LoginDialog dlg;
    UiScript s;
    s.OnModal("LoginDialog", [&](QWidget* w) {
      w->grab().save(OutPng("login.png"));
      // Closing the dialog lets RunModal return.
      w->close();
    });
    dlg.RunModal(380, 360, QStringLiteral("禾汀 Tovari 登录"), nullptr);
    QVERIFY(s.Finished());
  }
};

UI_TEST_MAIN(MainFrameTest)
#include "main_frame_test.moc"
