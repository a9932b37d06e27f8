/*
 * Lays out the login form and handles its three buttons. OnLogin checks for empty fields on the UI
 * thread, runs the agent login through RunButtonRequest and ends accepted on success; a failure
 * shows the error and enables the button again. Registration runs a nested RegisterDialog and ends
 * this one accepted with it; the password reset dialog returns to the login form whatever its
 * result.
 */
#include "dialogs/login_dialog.h"

#include <QLabel>

#include "agent/agent_client.h"
#include "dialogs/controls.h"
#include "dialogs/register_dialog.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/plain_label.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

bool LoginDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  const int left = Scaled(28), right = width() - Scaled(28);
  // Width of each bottom button: the row less a Scaled(12) gap, halved; a row from 28 to 352
  // unscaled gives (324 − 12) / 2 = 156.
  const int h = (right - left - Scaled(12)) / 2;
  // Each top is the previous top plus a step, each scaled on its own.
  int top = Scaled(24);
  // Built directly for TitleFont and centred text, yet named id65535 like MakeLabel's labels.
  auto* heading = PlainLabel(QStringLiteral("禾汀 Tovari"), this);
  heading->setObjectName(QStringLiteral("id65535"));
  heading->setFont(TitleFont());
  heading->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  heading->setGeometry(RectLTRB(left, top, right, top + Scaled(36)));
  top += Scaled(52);
  QLabel* userLabel = MakeLabel(this, QStringLiteral("用户名"), RectLTRB(left, top, right, top + Scaled(18)));
  top += Scaled(20);
  userEdit = MakeEdit(this, 1001, RectLTRB(left, top, right, top + Scaled(30)));
  TieLabel(userLabel, userEdit);
  top += Scaled(42);
  QLabel* passwordLabel = MakeLabel(this, QStringLiteral("密码"), RectLTRB(left, top, right, top + Scaled(18)));
  top += Scaled(20);
  passwordEdit = MakeEdit(this, 1002, RectLTRB(left, top, right, top + Scaled(30)), true);
  TieLabel(passwordLabel, passwordEdit);
  top += Scaled(50);
  loginButton = MakeButton(this, 1003, QStringLiteral("登录"),
                           RectLTRB(left, top, right, top + Scaled(34)), true);
  top += Scaled(46);
  auto* reg = MakeButton(this, 1004, QStringLiteral("注册新账号"),
                         RectLTRB(left, top, left + h, top + Scaled(30)));
  auto* forgot = MakeButton(this, 1005, QStringLiteral("忘记密码"),
                            RectLTRB(left + h + Scaled(12), top, right, top + Scaled(30)));
  connect(loginButton, &QPushButton::clicked, this, &LoginDialog::OnLogin);
  connect(reg, &QPushButton::clicked, this, &LoginDialog::OnRegister);
  connect(forgot, &QPushButton::clicked, this, &LoginDialog::OnForgotPassword);
  userEdit->setFocus();
  return false;
}

void LoginDialog::OnLogin() {
  std::string user = Utf16ToUtf8(userEdit->text());
  std::string password = Utf16ToUtf8(passwordEdit->text());
  // The check runs on the raw text, so only truly empty fields stop here; this path leaves the
  // button enabled.
  if (user.empty() || password.empty()) {
    ShowMessage(this, QStringLiteral("请输入用户名和密码"));
    return;
  }
  RunButtonRequest(
      this, loginButton, [user, password] { kp::Agent().Login(user, password); },
      [this] { done(QDialog::Accepted); });
}

void LoginDialog::OnRegister() {
  RegisterDialog dlg;
  if (dlg.RunModal(420, 420, QStringLiteral("注册新账号"), this) == QDialog::Accepted)
    done(QDialog::Accepted);
}

void LoginDialog::OnForgotPassword() {
  ForgotDialog dlg;
  // Its result is ignored; the login fields keep what was typed.
  dlg.RunModal(420, 300, QStringLiteral("找回密码"), this);
}
