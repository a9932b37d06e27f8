/*
 * Builds the registration and password-reset forms and sends their requests through the agent.
 * SmsCodeDialog holds the shared get-code step. It reads the phone edit and uses the code button,
 * both of which the derived OnInitDialog creates, so layout must run before any click. It then
 * sends the code request with its purpose string and, once that completes, drives a one-second
 * QBasicTimer that counts the button down from 60. RegisterDialog and ForgotDialog each lay out
 * their rows with Rows, wire the code button to OnGetCode and the submit button to OnSubmit, and
 * close with Accepted once their agent call completes.
 */
#include "dialogs/register_dialog.h"

#include <QTimerEvent>

#include "agent/agent_client.h"
#include "dialogs/controls.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

namespace {

// Shared by the button's first text and by timerEvent when the countdown ends, so both dialogs
// show the same words in both places.
const QString kGetCode = QStringLiteral("获取验证码");

// Rows of label and edit: first at 20, then every 40, each 28 high.
struct Rows {
  // All in pixels after Scaled: left and right come from FirstRow, and top moves down with Next.
  int left, right, top;
  int labelRight() const { return left + Scaled(80); }
  // The edit starts 4 past labelRight, leaving a small gap between a label and its field.
  int editLeft() const { return left + Scaled(84); }
  QRect Label() const { return RectLTRB(left, top, labelRight(), top + Scaled(28)); }
  // rightInset frees room at the right end: Edit(Scaled(124)) beside the 116-wide CodeButton
  // leaves an 8-pixel gap at scale 1 between the code field and its button.
  QRect Edit(int rightInset = 0) const {
    return RectLTRB(editLeft(), top, right - rightInset, top + Scaled(28));
  }
  QRect CodeButton() const { return RectLTRB(right - Scaled(116), top, right, top + Scaled(28)); }
  void Next(int step = 40) { top += Scaled(step); }
};

// Margins of 28 on both sides of the dialog's width at the time of the call.
Rows FirstRow(QWidget* dialog) {
  return Rows{Scaled(28), dialog->width() - Scaled(28), Scaled(20)};
}

}  // namespace

std::string SmsCodeDialog::Text(const QLineEdit* edit) { return Utf16ToUtf8(edit->text()); }

void SmsCodeDialog::OnGetCode() {
  std::string phone = Text(phoneEdit);
  if (phone.empty()) {
    ShowMessage(this, QStringLiteral("请先填写手机号"));
    return;
  }
  // Copies of phone and purpose go into the request, so the work reads nothing from the dialog
  // while it runs.
  std::string why = purpose;
  RunButtonRequest(this, codeButton, [phone, why] { kp::Agent().SendSmsCode(phone, why); },
                   [this] {
                     // Runs in the request's completion, so the countdown starts only after the
                     // agent call has returned.
                     countdown = 60;
                     countdownTimer.start(1000, this);
                     codeButton->setText(QStringLiteral("60秒后重发"));
                   });
}

void SmsCodeDialog::timerEvent(QTimerEvent* ev) {
  // Any other timer belongs to the base dialog and is passed on untouched.
  if (ev->timerId() != countdownTimer.timerId()) {
    DynDialog::timerEvent(ev);
    return;
  }
  // Example: started at 60, the first tick shows 59. The sixtieth tick reaches 0, stops the timer,
  // restores kGetCode and enables the button again.
  countdown--;
  if (countdown <= 0) {
    countdownTimer.stop();
    codeButton->setText(kGetCode);
    codeButton->setEnabled(true);
  } else {
    codeButton->setText(QStringLiteral("%1秒后重发").arg(countdown));
  }
}

bool RegisterDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  Rows row = FirstRow(this);
  const char16_t* labels[] = {u"用户名", u"密码", u"昵称", u"手机号"};
  QLineEdit** edits[] = {&userEdit, &passwordEdit, &displayNameEdit, &phoneEdit};
  // Rows for user name, password, display name and phone sit at top 20, 60, 100 and 140 at scale
  // 1. The last MakeEdit argument is true only for the password edit, where i == 1.
  for (int i = 0; i < 4; i++) {
    if (i) row.Next();
    QLabel* label = MakeLabel(this, QString::fromUtf16(labels[i]), row.Label());
    *edits[i] = MakeEdit(this, 1101, row.Edit(), i == 1);
    TieLabel(label, *edits[i]);
  }
  // The code row sits at 180. row.Next(52) then puts the submit button at 232, 34 high across the
  // full row width.
  row.Next();
  QLabel* codeLabel = MakeLabel(this, QStringLiteral("验证码"), row.Label());
  // Made first, so that Tab reaches the button before the field it fills.
  codeButton = MakeButton(this, 1009, kGetCode, row.CodeButton());
  codeEdit = MakeEdit(this, 1008, row.Edit(Scaled(124)));
  TieLabel(codeLabel, codeEdit);
  row.Next(52);
  submitButton = MakeButton(this, 1010, QStringLiteral("注册"),
                            RectLTRB(row.left, row.top, row.right, row.top + Scaled(34)), true);
  connect(codeButton, &QPushButton::clicked, this, &RegisterDialog::OnGetCode);
  connect(submitButton, &QPushButton::clicked, this, &RegisterDialog::OnSubmit);
  userEdit->setFocus();
  return false;
}

void RegisterDialog::OnSubmit() {
  std::string user = Text(userEdit), password = Text(passwordEdit);
  std::string displayName = Text(displayNameEdit), phone = Text(phoneEdit), code = Text(codeEdit);
  // Only user name and password are checked here. Display name, phone and code go to the agent as
  // typed, even when empty.
  if (user.empty() || password.empty()) {
    ShowMessage(this, QStringLiteral("用户名和密码不能为空"));
    return;
  }
  RunButtonRequest(
      this, submitButton, [=] { kp::Agent().Register(user, password, displayName, phone, code); },
      [this] { done(QDialog::Accepted); });
}

bool ForgotDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  Rows row = FirstRow(this);
  QLabel* phoneLabel = MakeLabel(this, QStringLiteral("手机号"), row.Label());
  phoneEdit = MakeEdit(this, 1007, row.Edit());
  TieLabel(phoneLabel, phoneEdit);
  row.Next();
  QLabel* codeLabel = MakeLabel(this, QStringLiteral("验证码"), row.Label());
  // Made first, so that Tab reaches the button before the field it fills.
  codeButton = MakeButton(this, 1009, kGetCode, row.CodeButton());
  codeEdit = MakeEdit(this, 1008, row.Edit(Scaled(124)));
  TieLabel(codeLabel, codeEdit);
  row.Next();
  QLabel* newPasswordLabel = MakeLabel(this, QStringLiteral("新密码"), row.Label());
  newPasswordEdit = MakeEdit(this, 1011, row.Edit(), true);
  TieLabel(newPasswordLabel, newPasswordEdit);
  row.Next(52);
  submitButton = MakeButton(this, 1010, QStringLiteral("重置密码"),
                            RectLTRB(row.left, row.top, row.right, row.top + Scaled(34)), true);
  connect(codeButton, &QPushButton::clicked, this, &ForgotDialog::OnGetCode);
  connect(submitButton, &QPushButton::clicked, this, &ForgotDialog::OnSubmit);
  phoneEdit->setFocus();
  return false;
}

void ForgotDialog::OnSubmit() {
  std::string phone = Text(phoneEdit), code = Text(codeEdit), password = Text(newPasswordEdit);
  // Unlike registration, a reset needs all three fields filled before any request is sent.
  if (phone.empty() || code.empty() || password.empty()) {
    ShowMessage(this, QStringLiteral("请填写完整"));
    return;
  }
  RunButtonRequest(this, submitButton,
                   [=] { kp::Agent().ResetPassword(phone, code, password); }, [this] {
                     // The user is told before the dialog closes with Accepted.
                     ShowMessage(this, QStringLiteral("密码已重置，请用新密码登录"));
                     done(QDialog::Accepted);
                   });
}
