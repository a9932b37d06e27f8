// Windows closed while their calls to the agent are still in flight: no
// completion runs on the destroyed window, and every worker ends. Built with
// AddressSanitizer, so a completion touching freed state fails the run.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <future>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "agent/scripted_peer.h"
#include "app/main_frame.h"
#include "dialogs/settings_dialog.h"
#include "widgets/scale.h"
#include "widgets/worker.h"

using kp::testing::PeerReply;
using kp::testing::ScriptedPeer;

namespace {

QStringList Threads() {
  QStringList names;
  for (const QString& t : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + t + "/comm");
    names << (comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : t);
  }
  return names;
}

const char kProfile[] =
    R"({"user_id":"u1","username":"alice","display_name":"Alice","phone":"13800000001","description":"","avatar":""})";

bool HasMethod(const std::vector<std::string>& lines, const std::string& method) {
  for (const auto& l : lines)
    if (l.find("\"method\":\"" + method + "\"") != std::string::npos) return true;
  return false;
}

}  // namespace

class CloseInFlightTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::atomic<bool> hold_{false};
  std::promise<void> release_;
  std::shared_future<void> gate_;
  bool released_ = false;

  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

  // Lets the held answers go, then every worker must end and its posted
  // completions (for a window that is gone) must do nothing.
  void ReleaseAndExpectWorkersGone() {
    Release();
    QVERIFY2(WaitForWorkers(std::chrono::seconds(10)), "the workers ending");
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
    QTRY_VERIFY2_WITH_TIMEOUT(!Threads().contains(kWorkerThreadName),
                              qPrintable("no worker thread left; threads now: " + Threads().join(",")), 10000);
  }

 private slots:
  void initTestCase() { InitUiScale(); }

  void init() {
    user_ = std::make_unique<kp::testing::TempUser>();
    release_ = std::promise<void>();
    gate_ = release_.get_future().share();
    released_ = false;
    hold_ = false;
    // While held, every answer waits for the release (bounded, so that a
    // failing test still ends).
    peer_ = std::make_unique<ScriptedPeer>([this](const std::string&) {
      if (hold_) gate_.wait_for(std::chrono::seconds(20));
      return PeerReply{ScriptedPeer::Ok(kProfile)};
    });
    kp::Agent().EnsureRunning();
  }

  void cleanup() {
    Release();
    kp::Agent().Close();
    peer_.reset();
    user_.reset();
  }

  void mainFrameClosedDuringStartUp() {
    hold_ = true;
    QVERIFY(!Threads().contains(kWorkerThreadName));
    auto* frame = new MainFrame;
    frame->Create(QStringLiteral("禾汀 Tovari"), QRect(0, 0, Scaled(980), Scaled(660)));
    frame->show();
    QTRY_VERIFY2_WITH_TIMEOUT(HasMethod(peer_->Lines(), "Start"), "the frame's start-up call reaching the agent",
                              10000);
    delete frame;  // also closes the agent link under the waiting call
    ReleaseAndExpectWorkersGone();
  }

  void dialogClosedWhileItsProfileLoads() {
    hold_ = true;
    QVERIFY(!Threads().contains(kWorkerThreadName));
    bool sawCall = false;
    {
      SettingsDialog dialog;
      // Ends the modal dialog once its profile request waits at the agent.
      QTimer poll;
      auto start = std::chrono::steady_clock::now();
      connect(&poll, &QTimer::timeout, [&] {
        sawCall = HasMethod(peer_->Lines(), "GetMyProfile");
        if (sawCall || std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) dialog.done(QDialog::Rejected);
      });
      poll.start(10);
      dialog.RunModal(420, 460, QStringLiteral("设置"), nullptr);
    }
    QVERIFY2(sawCall, "the profile request reaching the agent while the dialog was open");
    // The link stays open: the answer arrives for a dialog that is gone.
    ReleaseAndExpectWorkersGone();
  }
};

UI_TEST_MAIN(CloseInFlightTest)
#include "close_in_flight_test.moc"
