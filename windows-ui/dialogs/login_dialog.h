// The login dialog that stands between start-up and the main frame while
// the agent has no logged-in user. It ends accepted only after a
// successful login or registration.
#pragma once

#include <QLineEdit>
#include <QPushButton>

#include "widgets/dyn_dialog.h"

class LoginDialog : public DynDialog {
  Q_OBJECT

 protected:
  bool OnInitDialog() override;

 private:
  void OnLogin();
  void OnRegister();
  void OnForgotPassword();

  QLineEdit* userEdit = nullptr;      // 1001
  QLineEdit* passwordEdit = nullptr;  // 1002
  QPushButton* loginButton = nullptr; // 1003
};
