// Stand-in for the login dialog until the real one is built: it shows the
// heading and can only be left, which ends the program like a cancelled
// login.
#pragma once

#include "widgets/dyn_dialog.h"

class LoginDialog : public DynDialog {
  Q_OBJECT

 protected:
  bool OnInitDialog() override;
};
