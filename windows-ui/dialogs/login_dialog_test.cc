// Login, registration and password reset against a real agent and server.
#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "dialogs/controls.h"
#include "dialogs/login_dialog.h"
#include "dialogs/register_dialog.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::ClickLater;
using kp::testing::Control;
using kp::testing::Type;
using kp::testing::UiScript;

namespace {

const QString kLoginTitle = QStringLiteral("禾汀 Tovari 登录");
const std::string kPhone = "13800000001";  // the phone RegisterThroughAgent uses

// Every login run uses a 380 by 360 frame with no parent.
int RunLogin(LoginDialog& dlg) { return dlg.RunModal(380, 360, kLoginTitle, nullptr); }

QPushButton* Button(QWidget* w, int id) { return Control<QPushButton>(w, id); }
QLineEdit* Edit(QWidget* w, int id) { return Control<QLineEdit>(w, id); }

}  // namespace

class LoginTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;

 private slots:
  void initTestCase() { InitUiScale(); }
  // Each test gets a fresh TempUser, and cleanup closes the agent, so no login carries over.
  void init() { user_ = std::make_unique<kp::testing::TempUser>(); }
  void cleanup() {
    kp::Agent().Close();
    user_.reset();
  }

  void loginValidatesThenShowsFailureThenSucceeds() {
    kp::testing::RealServer server;
    kp::testing::RealAgent agent;
    // alice exists on the server before the dialog opens.
    kp::testing::RegisterThroughAgent(server, "alice");
    kp::Agent().EnsureRunning();
    // Logged out after registering, so the dialog starts with no session.
    kp::Agent().Logout();

    LoginDialog dlg;
    QWidget* w = nullptr;
    UiScript s;
    s.OnModal("LoginDialog", [&](QWidget* m) {
       w = m;
       // OnInitDialog put the focus on the user edit.
       QCOMPARE(w->focusWidget(), Edit(w, 1001));
       for (QLabel* l : w->findChildren<QLabel*>())
         if (l->text() == QStringLiteral("禾汀 Tovari")) QCOMPARE(l->alignment(), Qt::AlignHCenter | Qt::AlignTop);
       QVERIFY(Button(w, 1003)->isDefault());
       // Both fields are empty: this click yields the first box, the validation message, with no
       // request sent.
       ClickLater(Button(w, 1003));
     })
        .Box()
        .Do([&] {
          Type(Edit(w, 1001), "alice");
          Type(Edit(w, 1002), "wrong-pass");
          // Enter presses the default button, nothing else.
          Edit(w, 1002)->setFocus();
          QTest::keyClick(Edit(w, 1002), Qt::Key_Return);
        })
        .Box()
        .Wait([&] { return Button(w, 1003)->isEnabled(); }, "login enabled again")
        .Do([&] {
          // The error path has re-enabled the button, and both fields keep what was typed.
          QCOMPARE(Edit(w, 1001)->text(), QStringLiteral("alice"));
          QCOMPARE(Edit(w, 1002)->text(), QStringLiteral("wrong-pass"));
          Edit(w, 1002)->clear();
          Type(Edit(w, 1002), "secret-pass");
          ClickLater(Button(w, 1003));
        });
    QCOMPARE(RunLogin(dlg), int(QDialog::Accepted));
    QVERIFY2(s.failure.isEmpty(), qPrintable(s.failure));
    QVERIFY(s.Finished());
    // Exactly two boxes: the validation message, then the login error.
    QCOMPARE(s.boxes.size(), 2);
    QCOMPARE(s.boxes[0], QStringLiteral("请输入用户名和密码"));
    // The second box is the agent's error text for the wrong password.
    QVERIFY2(s.boxes[1].startsWith("rpc error: code = Unauthenticated desc = "), qPrintable(s.boxes[1]));
    // The session is logged in once the dialog ends accepted.
    QVERIFY(kp::Agent().SessionState().logged_in);
  }

  void escapeCancelsTheLogin() {
    kp::testing::RealAgent agent;
    kp::Agent().EnsureRunning();
    LoginDialog dlg;
    UiScript s;
    // Escape rejects the dialog, so RunModal returns Rejected.
    s.OnModal("LoginDialog", [](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
    QCOMPARE(RunLogin(dlg), int(QDialog::Rejected));
    QVERIFY(s.Finished());
  }

  void registrationWithSmsCodeLogsInAndClosesBoth() {
    kp::testing::RealServer server;
    kp::testing::RealAgent agent;
    kp::Agent().EnsureRunning();
    LoginDialog dlg;
    QWidget* r = nullptr;
    UiScript s;
    // The script walks two nested modals: 1004 opens registration on top of the login dialog.
    s.OnModal("LoginDialog", [](QWidget* w) { ClickLater(Button(w, 1004)); })
        .OnModal("RegisterDialog", [&](QWidget* m) {
          r = m;
          QCOMPARE(m->windowTitle(), QStringLiteral("注册新账号"));
          QCOMPARE(m->frameGeometry().size(), QSize(Scaled(420), Scaled(420)));
          // All four registration row edits share id1101; m_edit picks them by row.
          QCOMPARE(m->findChildren<QLineEdit*>("id1101").size(), 4);
          // 1009 with no phone gives the first box, 请先填写手机号.
          ClickLater(Button(m, 1009));
        })
        .Box()
        .Do([&] {
          // Row 3 is the phone.
          Type(m_edit(r, 3), QString::fromStdString(kPhone));
          ClickLater(Button(r, 1009));
        })
        .Wait([&] { return Button(r, 1009)->text() == QStringLiteral("60秒后重发"); }, "60秒后重发")
        .Do([&] { QVERIFY(!Button(r, 1009)->isEnabled()); })
        .Wait([&] { return Button(r, 1009)->text() == QStringLiteral("59秒后重发"); }, "59秒后重发")
        .Do([&] {
          // 1009 counted down from 60 to 59 and stayed disabled after the code was sent.
          QVERIFY(!Button(r, 1009)->isEnabled());
          ClickLater(Button(r, 1010));  // nothing typed yet
        })
        .Box()
        .Do([&] {
          Type(m_edit(r, 0), "carol");
          Type(m_edit(r, 1), "carol-pass");
          Type(m_edit(r, 2), QStringLiteral("小卡"));
          // The code the server sent to kPhone is read back from the test server.
          Type(Edit(r, 1008), QString::fromStdString(server.LastCode(kPhone)));
          ClickLater(Button(r, 1010));
        });
    // The accepted registration ends the login dialog accepted too, logged in as carol.
    QCOMPARE(RunLogin(dlg), int(QDialog::Accepted));
    QVERIFY2(s.failure.isEmpty(), qPrintable(s.failure));
    QVERIFY(s.Finished());
    QCOMPARE(s.boxes, (QStringList{QStringLiteral("请先填写手机号"),
                                   QStringLiteral("用户名和密码不能为空")}));
    QVERIFY(kp::Agent().SessionState().logged_in);
    // The third row's text became the display name.
    QCOMPARE(QString::fromStdString(kp::Agent().GetMyProfile().display_name), QStringLiteral("小卡"));
  }

  void passwordResetReturnsToTheLoginDialog() {
    kp::testing::RealServer server;
    kp::testing::RealAgent agent;
    kp::testing::RegisterThroughAgent(server, "alice");
    kp::Agent().EnsureRunning();
    kp::Agent().Logout();
    LoginDialog dlg;
    QWidget* w = nullptr;
    QWidget* f = nullptr;
    UiScript s;
    s.OnModal("LoginDialog", [&](QWidget* m) {
       w = m;
       Type(Edit(w, 1001), "alice");
       // 1005 opens the password reset dialog; the typed name must survive it.
       ClickLater(Button(w, 1005));
     })
        .OnModal("ForgotDialog", [&](QWidget* m) {
          f = m;
          QCOMPARE(m->windowTitle(), QStringLiteral("找回密码"));
          QCOMPARE(m->frameGeometry().size(), QSize(Scaled(420), Scaled(300)));
          Type(Edit(f, 1007), QString::fromStdString(kPhone));
          // 1010 with only the phone gives 请填写完整.
          ClickLater(Button(f, 1010));
        })
        .Box()
        .Do([&] { ClickLater(Button(f, 1009)); })
        .Wait([&] { return !server.LastCode(kPhone).empty() && !Button(f, 1009)->isEnabled() &&
                           Button(f, 1009)->text() != QStringLiteral("获取验证码"); },
              "a code")
        .Do([&] {
          // The code exists on the server and 1009 has left its idle text to count down.
          Type(Edit(f, 1008), QString::fromStdString(server.LastCode(kPhone)));
          Type(Edit(f, 1011), "new-pass");
          ClickLater(Button(f, 1010));
        })
        .Box()
        .Wait([&] { return kp::testing::TopModal("LoginDialog") != nullptr; }, "back at login")
        .Do([&] {
          // The reset dialog closed itself after its success box, and the name is still there.
          QCOMPARE(Edit(w, 1001)->text(), QStringLiteral("alice"));
          // The password field was left empty for the new password.
          QVERIFY(Edit(w, 1002)->text().isEmpty());
          Type(Edit(w, 1002), "new-pass");
          // Logs in with the new password to prove the reset.
          ClickLater(Button(w, 1003));
        });
    QCOMPARE(RunLogin(dlg), int(QDialog::Accepted));
    QVERIFY2(s.failure.isEmpty(), qPrintable(s.failure));
    QVERIFY(s.Finished());
    QCOMPARE(s.boxes, (QStringList{QStringLiteral("请填写完整"),
                                   QStringLiteral("密码已重置，请用新密码登录")}));
  }

  void multiLineEditLeavesEnterAndTabToTheDialog() {
    QDialog dlg;
    dlg.resize(300, 200);
    int saves = 0;
    // A bare QDialog with a default button tests the multi-line edit alone.
    QPushButton* save = MakeButton(&dlg, 1505, QStringLiteral("保存资料"), QRect(10, 150, 200, 30), true);
    connect(save, &QPushButton::clicked, [&] { saves++; });
    QPlainTextEdit* edit = MakeMultiLineEdit(&dlg, 1504, QRect(10, 10, 200, 50));
    dlg.show();
    edit->setFocus();
    Type(edit, QStringLiteral("描述"));
    // Return is filtered to the dialog and presses save once; Tab moves focus; neither enters the
    // text.
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(saves, 1);
    QCOMPARE(edit->toPlainText(), QStringLiteral("描述"));
    // Twenty lines overflow the 50-pixel height, yet no scroll bar shows.
    for (int i = 0; i < 20; i++) edit->appendPlainText(QStringLiteral("line"));
    QApplication::processEvents();
    QVERIFY(!edit->verticalScrollBar()->isVisible());
  }

  void failedCodeRequestEnablesTheButtonAtOnce() {
    // No server: the agent cannot send the code.
    kp::testing::RealAgent agent;
    kp::Agent().EnsureRunning();
    ForgotDialog dlg;
    QWidget* f = nullptr;
    UiScript s;
    s.OnModal("ForgotDialog", [&](QWidget* m) {
       f = m;
       Type(Edit(f, 1007), QString::fromStdString(kPhone));
       ClickLater(Button(f, 1009));
     })
        .Box()
        .Do([&] {
          // The failure re-enables 1009 at once, with its idle text and no countdown.
          QVERIFY(Button(f, 1009)->isEnabled());
          QCOMPARE(Button(f, 1009)->text(), QStringLiteral("获取验证码"));
          // Closing ends RunModal; its result is not checked.
          f->close();
        });
    dlg.RunModal(420, 300, QStringLiteral("找回密码"), nullptr);
    QVERIFY2(s.failure.isEmpty(), qPrintable(s.failure));
    QVERIFY(s.Finished());
    // The only box holds the agent's error, whatever its wording.
    QVERIFY(!s.boxes[0].isEmpty());
  }

 private:
  // The registration's four row edits share id 1101; they come in row order.
  static QLineEdit* m_edit(QWidget* r, int row) { return r->findChildren<QLineEdit*>("id1101")[row]; }
};

UI_TEST_MAIN(LoginTest)
#include "login_dialog_test.moc"
