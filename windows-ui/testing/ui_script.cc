/*
 * UiScript keeps a queue of steps, each a test that is retried until it returns true. A 20 ms
 * timer calls Tick, which runs only the front step: on true the step is popped and the tick count
 * reset, on false the count grows until the step times out and failure is set. Once failure is
 * set, each tick closes the active modal widget, so nested modal loops unwind back to the test.
 * RunToEnd spins the event loop until the queue is empty or a failure is recorded, within a
 * whole-script limit. The free helpers find, type into and click the widgets that the steps act
 * on.
 */
#include "testing/ui_script.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QTest>

namespace kp::testing {

namespace {
constexpr int kTickMs = 20;
// Generous for a loaded CI machine, and still inside the Qt test
// function's own limit (QTEST_FUNCTION_TIMEOUT), so the script's message
// about what it waited for is the one that reaches the log.
constexpr int kStepTicks = 45000 / kTickMs;
// A bound on the whole script across all its steps, checked by RunToEnd, not per step.
constexpr int kScriptMs = 80000;
}  // namespace

// Qt data function: the test runs once per row, and only the left button row expects the click to
// act.
void MouseButtonRows() {
  QTest::addColumn<Qt::MouseButton>("button");
  QTest::addColumn<bool>("acts");
  QTest::newRow("left") << Qt::LeftButton << true;
  QTest::newRow("right") << Qt::RightButton << false;
  QTest::newRow("middle") << Qt::MiddleButton << false;
}

// The timer starts at once, so steps added later begin running from whichever event loop turns
// next, a modal dialog's own loop included.
UiScript::UiScript() {
  timer.setInterval(kTickMs);
  connect(&timer, &QTimer::timeout, this, &UiScript::Tick);
  timer.start();
}

UiScript::~UiScript() = default;

UiScript& UiScript::Wait(std::function<bool()> cond, QString what) {
  steps.push_back({std::move(cond), std::move(what)});
  return *this;
}

UiScript& UiScript::Do(std::function<void()> action) {
  // An action counts as a step that always succeeds, so it runs exactly once, on the first tick
  // that reaches it.
  steps.push_back({[action] {
                     action();
                     return true;
                   },
                   QStringLiteral("action")});
  return *this;
}

UiScript& UiScript::Box(QMessageBox::StandardButton answer) {
  // Returns false while no visible message box is the active modal, so the step is retried;
  // done(answer) ends that box's run as if the button had been pressed.
  steps.push_back({[this, answer] {
                     auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                     if (!box || !box->isVisible()) return false;
                     boxes << box->text();
                     box->done(answer);
                     return true;
                   },
                   QStringLiteral("a message box")});
  return *this;
}

UiScript& UiScript::OnModal(const char* className, std::function<void(QWidget*)> action) {
  // Only the className pointer is captured, so its characters must outlive the step.
  steps.push_back({[className, action] {
                     QWidget* w = TopModal(className);
                     if (!w) return false;
                     action(w);
                     return true;
                   },
                   QStringLiteral("a modal ") + className});
  return *this;
}

void UiScript::Tick() {
  if (!failure.isEmpty()) {
    // Unwind every modal run so that the test can report.
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
    return;
  }
  if (steps.empty()) return;
  if (steps.front().fn()) {
    steps.pop_front();
    ticks = 0;
  } else if (++ticks > kStepTicks) {
    failure = QStringLiteral("timed out waiting for ") + steps.front().what +
              QStringLiteral("; boxes so far: ") + boxes.join(QStringLiteral(" | "));
  }
}

bool UiScript::RunToEnd() {
  // On timeout with no failure, Finished() is false, so steps is not empty and front() is valid;
  // the message names the step still waiting, after 80000 / 1000 = 80 s.
  if (!QTest::qWaitFor([this] { return Finished() || !failure.isEmpty(); }, kScriptMs) && failure.isEmpty())
    failure = QStringLiteral("script unfinished after %1 s, waiting for ").arg(kScriptMs / 1000) +
              steps.front().what;
  if (!failure.isEmpty()) qWarning("UiScript: %s", qPrintable(failure));
  // True only when every step ran and no failure was recorded.
  return Finished() && failure.isEmpty();
}

// Only the active modal is checked: a modal of the class covered by another modal gives nullptr.
QWidget* TopModal(const char* className) {
  QWidget* w = QApplication::activeModalWidget();
  if (!w || !w->isVisible() || qstrcmp(w->metaObject()->className(), className) != 0)
    return nullptr;
  return w;
}

// Text with any unit of 128 or more goes as one committed input method event; plain ASCII is sent
// as key clicks, one per character.
void Type(QWidget* edit, const QString& text) {
  bool ascii = true;
  for (QChar c : text) ascii = ascii && c.unicode() < 128;
  if (ascii) {
    QTest::keyClicks(edit, text);
    return;
  }
  QInputMethodEvent ev;
  ev.setCommitString(text);
  QApplication::sendEvent(edit, &ev);
}

void ClickLater(QAbstractButton* button) {
  // The button is the context object, so if it is destroyed before the zero timer fires the click
  // does not run.
  QTimer::singleShot(0, button, [button] { button->click(); });
}

}  // namespace kp::testing
