// Work off the UI thread: RunAsync runs a job on a worker thread and hands
// its outcome back to the UI thread, where it runs only while the target
// window still exists. WaitForWorkers lets the application wait for them.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

// Event numbers (WM_APP + 100, 101, 102).
inline constexpr int WM_APP_INVOKE = 32868;
inline constexpr int WM_APP_CHAT_MESSAGE = 32869;
inline constexpr int WM_APP_TRAY = 32870;

// The name every worker thread carries.
inline constexpr char kWorkerThreadName[] = "tovari-worker";

using ErrorCallback = std::function<void(const std::string& utf8)>;

// A posted callable; run and freed by OnAppInvoke on the UI thread.
class InvokeEvent : public QEvent {
 public:
  InvokeEvent(QPointer<QObject> target, std::function<void()> fn)
      : QEvent(static_cast<QEvent::Type>(WM_APP_INVOKE)),
        target(std::move(target)),
        fn(std::move(fn)) {}
  QPointer<QObject> target;
  std::function<void()> fn;
};

// Runs work on a new worker thread; then on the UI thread onSuccess, or
// onError with the text of the exception that work threw. Neither runs once
// target is destroyed. Call on the UI thread.
void RunAsync(QObject* target, std::function<void()> work, std::function<void()> onSuccess,
              ErrorCallback onError);

// Waits until every worker has ended and dropped its job, at most bound;
// false when some still run. Completions are not run by the wait.
bool WaitForWorkers(std::chrono::milliseconds bound);

// Posts fn to run on the UI thread while target exists. Any thread.
void PostToUI(const QPointer<QObject>& target, std::function<void()> fn);

// Posts ev to target through the UI thread; ev is dropped (deleted) when
// target is gone by then. Any thread; takes ev over.
void PostToWindow(const QPointer<QObject>& target, QEvent* ev);

// While stopped, completions for target are dropped as if it were destroyed:
// for a window that has ended while its object lives on (a closed dialog).
void StopCompletions(QObject* target, bool stopped);

// Handler of WM_APP_INVOKE: runs the event's callable when it has one and its
// target still exists and takes completions. Returns true when ev was a WM_APP_INVOKE event.
bool OnAppInvoke(QEvent* ev);

// Makes sure the hand-off object lives on the UI thread; RunAsync and the
// subscription call it for you.
void PrepareHandOff();
