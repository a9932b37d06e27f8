// Drives modal windows in tests. Every modal run (dialog, message box)
// spins its own event loop, so a test cannot wait in line behind it: the
// script's steps run from a timer, which fires inside whatever loop is
// current, and each step returns at once.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>

#include "widgets/choose_file.h"

namespace kp::testing {

class UiScript : public QObject {
  Q_OBJECT

 public:
  UiScript();
  ~UiScript() override;

  // Waits until cond holds (45 s at most, then the script fails).
  UiScript& Wait(std::function<bool()> cond, QString what);
  // Runs action once.
  UiScript& Do(std::function<void()> action);
  // Waits for a message box, notes its text and answers it.
  UiScript& Box(QMessageBox::StandardButton answer = QMessageBox::Ok);
  // Waits for a modal window of the class and runs action on it.
  UiScript& OnModal(const char* className, std::function<void(QWidget*)> action);

  bool Finished() const { return steps.empty(); }
  // Runs the event loop until every step ran or the script failed.
  bool RunToEnd();
  QString failure;
  QStringList boxes;  // texts of the message boxes answered, in order

 private:
  void Tick();
  struct Step {
    std::function<bool()> fn;
    QString what;
  };
  std::deque<Step> steps;
  QTimer timer;
  int ticks = 0;
};

// Closes a modal dialog that is still open a few seconds after its script
// finished or failed (a failed check may have skipped the step that ends
// it), so that a test never waits on it for ever; *leftOpen tells.
class CloseWhenDone : public QObject {
 public:
  CloseWhenDone(const UiScript& script, QDialog* dialog, bool* leftOpen);

 private:
  QTimer timer;
  int idleTicks = 0;
};

// Rejects a dialog still open when a check inside its modal run returns
// early, so that the run ends and the failure is reported; armed = false
// leaves it open.
struct RejectOnExit {
  QDialog& dlg;
  bool armed = true;
  ~RejectOnExit() {
    if (armed && dlg.isVisible()) dlg.reject();
  }
};

// The modal window on top, when it is of the class.
QWidget* TopModal(const char* className);
// Finds a child control by its id.
template <class T>
T* Control(QWidget* w, int id) {
  return w->findChild<T*>(QStringLiteral("id%1").arg(id));
}
// Types text into an edit as a user would (Chinese through the input
// method).
void Type(QWidget* edit, const QString& text);
// Clicks a button later, from the event loop, so that a modal run it starts
// does not block the caller.
void ClickLater(QAbstractButton* button);

// Test data of a case run once per mouse button: columns "button" and
// "acts" (true for the left button only).
void MouseButtonRows();

// Answers the file, save and folder choosers for one scope instead of the
// real modal dialogs, which do not always close under the offscreen platform.
class ChooserAnswers {
 public:
  explicit ChooserAnswers(FileChoosers answers) { SetFileChoosers(std::move(answers)); }
  ~ChooserAnswers() { SetFileChoosers({}); }
  ChooserAnswers(const ChooserAnswers&) = delete;
  ChooserAnswers& operator=(const ChooserAnswers&) = delete;
};

}  // namespace kp::testing
