#include "widgets/worker.h"

#include <pthread.h>

#include <QCoreApplication>
#include <QVariant>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "shared/base/threads.h"

namespace {

const char kCompletionsStopped[] = "kelpaCompletionsStopped";

// Workers never touch a window: they post to this object, which lives on the
// UI thread for the whole run and checks the target there. Posting straight
// to a window from a worker would race with the window's destruction.
class HandOff : public QObject {
 public:
  static const QEvent::Type kForward;

  bool event(QEvent* ev) override {
    if (OnAppInvoke(ev)) return true;
    if (ev->type() == kForward) {
      auto* f = static_cast<ForwardEvent*>(ev);
      if (f->target) QCoreApplication::postEvent(f->target.data(), f->inner.release());
      return true;
    }
    return QObject::event(ev);
  }

  struct ForwardEvent : QEvent {
    ForwardEvent(QPointer<QObject> t, QEvent* e) : QEvent(kForward), target(std::move(t)), inner(e) {}
    QPointer<QObject> target;
    std::unique_ptr<QEvent> inner;
  };
};

const QEvent::Type HandOff::kForward = static_cast<QEvent::Type>(QEvent::registerEventType());

HandOff* TheHandOff() {
  // Never destroyed: a worker that outlived WaitForWorkers may still post.
  static HandOff* h = [] {
    auto* o = new HandOff;
    if (QCoreApplication::instance()) o->moveToThread(QCoreApplication::instance()->thread());
    return o;
  }();
  return h;
}

// Owner of every worker: counts each one until it has dropped its job, so
// that the application can wait for them before it ends. Never destroyed,
// like the hand-off.
const std::shared_ptr<kelpa::ThreadCount>& Workers() {
  static auto* w = new std::shared_ptr<kelpa::ThreadCount>(std::make_shared<kelpa::ThreadCount>());
  return *w;
}

struct AsyncJob {
  QPointer<QObject> target;
  std::function<void()> work;
  std::function<void()> onSuccess;
  ErrorCallback onError;
};

void PostError(const AsyncJob& job, std::string text) {
  ErrorCallback onError = job.onError;
  PostToUI(job.target, [onError, text = std::move(text)] {
    if (onError) onError(text);
  });
}

void AsyncThreadMain(AsyncJob& job) {
  // Named so that a worker can be told apart in a debugger and in tests.
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  try {
    job.work();
  } catch (const std::exception& e) {
    PostError(job, e.what());
    return;
  } catch (...) {
    PostError(job, "未知错误");
    return;
  }
  PostToUI(job.target, job.onSuccess ? job.onSuccess : [] {});
}

}  // namespace

void PrepareHandOff() { TheHandOff(); }

void RunAsync(QObject* target, std::function<void()> work, std::function<void()> onSuccess,
              ErrorCallback onError) {
  PrepareHandOff();
  auto job = std::make_unique<AsyncJob>(
      AsyncJob{QPointer<QObject>(target), std::move(work), std::move(onSuccess), std::move(onError)});
  try {
    kelpa::SpawnCounted(Workers(), [job = std::shared_ptr<AsyncJob>(std::move(job))] { AsyncThreadMain(*job); });
  } catch (const std::system_error&) {
    // No thread, no callback.
  }
}

bool WaitForWorkers(std::chrono::milliseconds bound) { return Workers()->WaitZeroFor(bound); }

void PostToUI(const QPointer<QObject>& target, std::function<void()> fn) {
  QCoreApplication::postEvent(TheHandOff(), new InvokeEvent(target, std::move(fn)));
}

void PostToWindow(const QPointer<QObject>& target, QEvent* ev) {
  QCoreApplication::postEvent(TheHandOff(), new HandOff::ForwardEvent(target, ev));
}

void StopCompletions(QObject* target, bool stopped) {
  target->setProperty(kCompletionsStopped, stopped);
}

bool OnAppInvoke(QEvent* ev) {
  if (ev->type() != static_cast<QEvent::Type>(WM_APP_INVOKE)) return false;
  auto* inv = static_cast<InvokeEvent*>(ev);
  if (inv->fn && inv->target && !inv->target->property(kCompletionsStopped).toBool()) inv->fn();
  return true;
}
