/*
 * Tests the worker hand-off. RunAsync must deliver exactly one outcome on the UI thread: onError
 * with the exception's text, or onSuccess. Outcomes arrive in the order the jobs finish, and none
 * runs once the target is deleted or merely closed. PostToWindow must deliver only to targets that
 * still exist, and OnAppInvoke must claim only its own event type. Window records the custom
 * events it receives. WaitJobGone waits until a job has been dropped and then flushes the posted
 * events.
 */
#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QThread>
#include <atomic>
#include <future>
#include <memory>

#include "agent/agent_error.h"
#include "agent/agent_fixture.h"
#include "widgets/dyn_dialog.h"
#include "widgets/worker.h"

namespace {

// Records the custom events that reach it.
class Window : public QObject {
 public:
  std::vector<int> seen;
  bool event(QEvent* e) override {
    // Only custom types, QEvent::User and above, are recorded; every other event goes to the base
    // class.
    if (e->type() >= QEvent::User) {
      seen.push_back(e->type());
      return true;
    }
    return QObject::event(e);
  }
};

// Waits until the worker has handed its outcome off: the job (and the token
// its work holds) is destroyed only after the post.
void WaitJobGone(const std::shared_ptr<int>& token) {
  // The work lambda holds a copy of token, so a count of 1 means the job, and with it that copy,
  // has been destroyed.
  QVERIFY(QTest::qWaitFor([&] { return token.use_count() == 1; }, 20000));
  // Two rounds: the first delivers to the hand-off object, which reposts forwarded events to their
  // target; the second delivers those.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents();
}

}  // namespace

class WorkerTest : public QObject {
  Q_OBJECT

 private slots:
  void errorTextOnUiThread() {
    Window w;
    QString error;
    bool onUiThread = false;
    int successes = 0;
    RunAsync(
        &w, [] { throw kp::AgentError("未知错误"); }, [&] { successes++; },
        [&](const std::string& text) {
          error = QString::fromStdString(text);
          onUiThread = QThread::currentThread() == qApp->thread();
        });
    QVERIFY(QTest::qWaitFor([&] { return !error.isEmpty(); }, 20000));
    QCOMPARE(error, QStringLiteral("未知错误"));
    QVERIFY(onUiThread);
    // The failing job must not also report success.
    QCOMPARE(successes, 0);
  }

  void otherExceptionsGiveTheirText() {
    Window w;
    std::string error;
    // Any std::exception passes its what() text to onError.
    RunAsync(&w, [] { throw std::out_of_range("boom"); }, [] {},
             [&](const std::string& text) { error = text; });
    QVERIFY(QTest::qWaitFor([&] { return !error.empty(); }, 20000));
    QCOMPARE(error, std::string("boom"));
  }

  void successExactlyOnce() {
    Window w;
    auto token = std::make_shared<int>(0);
    int successes = 0, errors = 0;
    bool onUiThread = false;
    // token is captured only so that WaitJobGone can see when the job is gone.
    RunAsync(&w, [token] {}, [&] {
      successes++;
      onUiThread = QThread::currentThread() == qApp->thread();
    }, [&](const std::string&) { errors++; });
    WaitJobGone(token);
    QCOMPARE(successes, 1);
    QCOMPARE(errors, 0);
    QVERIFY(onUiThread);
  }

  void completionsFollowFinishingOrder() {
    Window w;
    std::vector<int> order;
    std::promise<void> secondDone;
    std::shared_future<void> released = secondDone.get_future().share();
    // The first work waits until the second has completed on the UI thread.
    RunAsync(&w, [released] { released.wait(); }, [&] { order.push_back(1); },
             [](const std::string&) {});
    RunAsync(&w, [] {}, [&] {
      order.push_back(2);
      secondDone.set_value();
    }, [](const std::string&) {});
    QVERIFY(QTest::qWaitFor([&] { return order.size() == 2; }, 20000));
    // Completions follow the order the jobs finish, not the order they were started.
    QCOMPARE(order, (std::vector<int>{2, 1}));
  }

  void noCallbackAfterTargetDestroyed_data() {
    QTest::addColumn<bool>("destroyed");
    QTest::newRow("dialog destroyed") << true;
    QTest::newRow("dialog closed, object alive") << false;
  }
  void noCallbackAfterTargetDestroyed() {
    QFETCH(bool, destroyed);
    // On the heap so that the test can delete it while the job is still running.
    auto* dialog = new DynDialog;
    dialog->show();
    std::promise<void> closed;
    std::shared_future<void> gate = closed.get_future().share();
    auto token = std::make_shared<int>(0);
    std::atomic<bool> workDone{false};
    int callbacks = 0;
    // The work waits on gate, so its outcome is posted only after the dialog has been deleted or
    // closed.
    RunAsync(dialog, [gate, token, &workDone] {
      gate.wait();
      workDone = true;
    }, [&] { callbacks++; }, [&](const std::string&) { callbacks++; });
    if (destroyed)
      delete dialog;
    else
      dialog->done(QDialog::Accepted);
    // Released only after the target has changed state, so no completion can slip in first.
    closed.set_value();
    WaitJobGone(token);
    QVERIFY(workDone);
    QCOMPARE(callbacks, 0);
    // In the closed case the object is still alive and is freed here.
    if (!destroyed) delete dialog;
  }

  void postedEventsFollowTheirWindow() {
    auto* gone = new Window;
    Window alive;
    QPointer<QObject> gonePtr(gone), alivePtr(&alive);
    // Deleted before the posts, so gonePtr is already null when the event is forwarded.
    delete gone;
    std::thread([&] {
      PostToWindow(gonePtr, new QEvent(static_cast<QEvent::Type>(WM_APP_CHAT_MESSAGE)));
      PostToWindow(alivePtr, new QEvent(static_cast<QEvent::Type>(WM_APP_CHAT_MESSAGE)));
    }).join();
    QVERIFY(QTest::qWaitFor([&] { return !alive.seen.empty(); }, 20000));
    // Exactly one event arrives; the one addressed to the deleted window is dropped.
    QCOMPARE(alive.seen, (std::vector<int>{WM_APP_CHAT_MESSAGE}));
  }

  void invokeWithoutCallableDoesNothing() {
    Window w;
    InvokeEvent empty(QPointer<QObject>(&w), nullptr);
    // The event counts as handled even though there is nothing to call.
    QVERIFY(OnAppInvoke(&empty));
    QEvent other(QEvent::User);
    // Any type other than WM_APP_INVOKE is left for the caller to handle.
    QVERIFY(!OnAppInvoke(&other));
  }
};

UI_TEST_MAIN(WorkerTest)
#include "worker_test.moc"
