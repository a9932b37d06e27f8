// Registration and password reset: both ask the agent for an SMS code
// first, and then hold the code button back for 60 seconds.
#pragma once

#include <QBasicTimer>
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "widgets/dyn_dialog.h"

// The code request and its countdown, on the phone edit and the get-code
// button of the derived dialog.
class SmsCodeDialog : public DynDialog {
  Q_OBJECT

 public:
  explicit SmsCodeDialog(std::string purpose) : purpose(std::move(purpose)) {}

 protected:
  void OnGetCode();
  void timerEvent(QTimerEvent* ev) override;
  // Reads an edit as UTF-8, exactly as typed.
  static std::string Text(const QLineEdit* edit);

  QLineEdit* phoneEdit = nullptr;
  QPushButton* codeButton = nullptr;  // 1009
  int countdown = 0;

 private:
  std::string purpose;  // "register" or "reset"
  QBasicTimer countdownTimer;
};

class RegisterDialog : public SmsCodeDialog {
  Q_OBJECT

 public:
  RegisterDialog() : SmsCodeDialog("register") {}

 protected:
  bool OnInitDialog() override;

 private:
  void OnSubmit();

  QLineEdit* userEdit = nullptr;
  QLineEdit* passwordEdit = nullptr;
  QLineEdit* displayNameEdit = nullptr;
  QLineEdit* codeEdit = nullptr;        // 1008
  QPushButton* submitButton = nullptr;  // 1010
};

class ForgotDialog : public SmsCodeDialog {
  Q_OBJECT

 public:
  ForgotDialog() : SmsCodeDialog("reset") {}

 protected:
  bool OnInitDialog() override;

 private:
  void OnSubmit();

  QLineEdit* codeEdit = nullptr;         // 1008
  QLineEdit* newPasswordEdit = nullptr;  // 1011
  QPushButton* submitButton = nullptr;   // 1010
};
