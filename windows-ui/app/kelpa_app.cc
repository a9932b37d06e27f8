#include "app/kelpa_app.h"

#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent/agent_client.h"
#include "platform/signals/signals.h"
#include "app/main_frame.h"
#include "dialogs/login_dialog.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/qt_chinese.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

namespace {
// How long the way out waits for workers once the agent link is closed.
constexpr std::chrono::seconds kExitWait{10};
}  // namespace

CKelpaApp::~CKelpaApp() = default;

int CKelpaApp::Run(int argc, char** argv) {
  // Qt must not scale on top of UiScale.
  DisableQtScaling();
  kelpa::platform::BlockStopSignals();
  QApplication qapp(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // A terminate or interrupt (the session ending, Ctrl+C) leaves like closing
  // the window: the exit steps still run and end an agent we started.
  // exit() rather than quit(): it also ends a modal dialog's loop.
  static bool stopRequested = false;
  QPointer<QObject> target(&qapp);
  PrepareHandOff();
  auto watcher = kelpa::platform::WatchStopSignals([target] {
    PostToUI(target, [] {
      stopRequested = true;
      QCoreApplication::exit(0);
    });
  });
  CKelpaApp app;
  int code = 0;
  if (app.InitInstance() && !stopRequested) code = QApplication::exec();
  return app.ExitInstance(code);
}

bool CKelpaApp::InitInstance() {
  InitUiScale();
  QApplication::setFont(BodyFont());
  // Before the first message box: its buttons are Qt's texts.
  LoadQtChinese();
  PrepareHandOff();

  try {
    kp::Agent().EnsureRunning();
  } catch (const kp::AgentError& e) {
    RunMessageBox(QMessageBox::Critical, Utf8ToCString(e.what()), QMessageBox::Ok, nullptr);
    return false;
  }

  bool loggedIn = false;
  try {
    loggedIn = kp::Agent().SessionState().logged_in;
  } catch (...) {
    loggedIn = false;
  }

  if (!loggedIn) {
    LoginDialog login;
    if (login.RunModal(380, 360, QStringLiteral("禾汀 Tovari 登录"), nullptr) != QDialog::Accepted)
      return false;
  }

  auto* frame = new MainFrame;
  if (!frame->Create(QStringLiteral("禾汀 Tovari"), QRect(0, 0, Scaled(980), Scaled(660)))) {
    delete frame;
    return false;
  }
  CentreOn(frame, nullptr);
  mainWindow_ = frame;
  // The event loop ends when the main window is destroyed.
  QObject::connect(frame, &QObject::destroyed, qApp, &QCoreApplication::quit);
  frame->show();
  frame->update();
  return true;
}

int CKelpaApp::ExitInstance(int code) {
  kp::Agent().Close();  // also ends the calls that workers are inside
  if (!WaitForWorkers(kExitWait)) {
    // A worker is still busy elsewhere: leave without running the
    // destructors of what it may be using.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
