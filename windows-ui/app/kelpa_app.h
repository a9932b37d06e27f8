// The application object: start-up (scale, fonts, agent, session, login,
// main frame) and exit, in that order.
#pragma once

#include <QPointer>
#include <QWidget>

class CKelpaApp {
 public:
  CKelpaApp() = default;
  virtual ~CKelpaApp();

  // Runs the whole program: QApplication, InitInstance, the event loop,
  // ExitInstance. Returns the exit code.
  static int Run(int argc, char** argv);

  // True to run the event loop; false ends the program (ExitInstance still
  // runs). Needs a QApplication.
  virtual bool InitInstance();
  // Runs on every way out after InitInstance; returns the exit code.
  virtual int ExitInstance(int code = 0);

  QWidget* MainWindow() const { return mainWindow_.data(); }

 private:
  QPointer<QWidget> mainWindow_;
};
