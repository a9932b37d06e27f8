// Start-up and exit of the UI against a real kelpa-agent.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <signal.h>

#include <QProcess>
#include <fstream>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "app/kelpa_app.h"
#include "dialogs/login_dialog.h"
#include "widgets/choose_file.h"
#include "widgets/scale.h"

namespace {

// What was on screen when the first modal window came up; then that window
// is cancelled, as a user closing it would.
struct Seen {
  QString className, title;
  QSize size;
  QPoint centre;
  pid_t agentPid = 0;
};

void CancelFirstModal(Seen* seen) {
  QTimer::singleShot(0, [seen] {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    seen->className = w->metaObject()->className();
    seen->title = w->windowTitle();
    seen->size = w->frameGeometry().size();
    seen->centre = w->frameGeometry().center();
    seen->agentPid = kp::Agent().AgentPid();
    static_cast<QDialog*>(w)->reject();
  });
}

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;

 private slots:
  void init() { user_ = std::make_unique<kp::testing::TempUser>(); }
  void cleanup() {
    kp::Agent().Close();
    user_.reset();
  }

  void loggedOutOpensLoginFirstAndLeavesRunningAgent() {
    kp::testing::RealAgent agent;
    CKelpaApp app;
    Seen seen;
    CancelFirstModal(&seen);
    QVERIFY(!app.InitInstance());
    QCOMPARE(seen.className, QStringLiteral("LoginDialog"));
    QCOMPARE(seen.title, QStringLiteral("禾汀 Tovari 登录"));
    // 380 x 360 at 96 DPI, 570 x 540 at 144.
    QCOMPARE(seen.size, QSize(MulDiv(380, kp::testing::TestDpi(), 96), MulDiv(360, kp::testing::TestDpi(), 96)));
    QCOMPARE(seen.centre, QApplication::primaryScreen()->availableGeometry().center());
    QCOMPARE(seen.agentPid, pid_t(0));
    QVERIFY(app.MainWindow() == nullptr);
    app.ExitInstance();
    QVERIFY(agent.running());
  }

  // Qt's own texts are in the UI's language from start-up on: the buttons
  // of the program's message boxes and what the file choosers show.
  void qtsOwnTextsAreChinese() {
    kp::testing::RealAgent agent;
    CKelpaApp app;
    Seen seen;
    CancelFirstModal(&seen);
    QVERIFY(!app.InitInstance());
    app.ExitInstance();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tovari"), QStringLiteral("x"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(box.button(QMessageBox::Ok)->text(), QStringLiteral("确定"));
    QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("取消"));
    // Qt's own chooser, made but never run.
    auto folder = FolderDialog(nullptr, QStringLiteral("选择要共享的目录"));
    folder->setOption(QFileDialog::DontUseNativeDialog);
    QLabel* lookIn = folder->findChild<QLabel*>(QStringLiteral("lookInLabel"));
    QVERIFY(lookIn);
    QCOMPARE(lookIn->text(), QStringLiteral("查找范围："));
    auto* buttons = folder->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QVERIFY(buttons);
    QStringList texts;
    for (QAbstractButton* b : buttons->buttons()) texts << b->text();
    QCOMPARE(texts, (QStringList{QStringLiteral("选择(&C)"), QStringLiteral("取消")}));
  }

  void cancelledLoginEndsTheAgentItStarted() {
    CKelpaApp app;
    Seen seen;
    CancelFirstModal(&seen);
    QVERIFY(!app.InitInstance());
    QCOMPARE(seen.className, QStringLiteral("LoginDialog"));
    QVERIFY(seen.agentPid > 0);
    QVERIFY(kp::testing::ProcessAlive(seen.agentPid));
    app.ExitInstance();
    QVERIFY(!kp::testing::ProcessAlive(seen.agentPid));
  }

  void loggedInOpensMainFrameDirectly() {
    kp::testing::RealServer server;
    kp::testing::RealAgent agent;
    kp::testing::RegisterThroughAgent(server, "alice");
    CKelpaApp app;
    Seen seen;
    CancelFirstModal(&seen);
    QVERIFY(app.InitInstance());
    QWidget* frame = app.MainWindow();
    QVERIFY(frame != nullptr);
    QCOMPARE(frame->windowTitle(), QStringLiteral("禾汀 Tovari"));
    QVERIFY(frame->isVisible());
    QCoreApplication::processEvents();
    QVERIFY(seen.className.isEmpty());  // no dialog came up
    QRect outer = frame->frameGeometry();
    // 980 x 660 at 96 DPI, 1470 x 990 at 144, centred on the 1920 x 1080 screen.
    QSize expected(MulDiv(980, kp::testing::TestDpi(), 96), MulDiv(660, kp::testing::TestDpi(), 96));
    QCOMPARE(outer.size(), expected);
    QCOMPARE(outer.topLeft(), QPoint((1920 - expected.width()) / 2, (1080 - expected.height()) / 2));
    // Closing the main window ends the event loop and the program.
    bool quit = false;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { quit = true; });
    QTimer::singleShot(0, frame, &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(quit);
    QVERIFY(app.MainWindow() == nullptr);
    app.ExitInstance();
    QVERIFY(agent.running());
  }

  void terminatedUiStillEndsItsAgent() {
    QProcess ui;
    ui.setProcessChannelMode(QProcess::ForwardedChannels);
    ui.start(QStringLiteral(UI_BIN_DIR "/Tovari"), {});
    QVERIFY(ui.waitForStarted());
    // The UI started its agent and waits in the login dialog.
    QVERIFY(QTest::qWaitFor([] { return kp::testing::EndpointAnswers(); }, 20000));
    std::vector<pid_t> agents = kp::testing::Children(ui.processId());
    kp::testing::EndAgentsOnExit guard{agents};
    QCOMPARE(agents.size(), size_t(1));
    QVERIFY(kp::testing::ProcessAlive(agents[0]));
    ::kill(static_cast<pid_t>(ui.processId()), SIGTERM);
    QVERIFY(ui.waitForFinished(20000));
    QCOMPARE(ui.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ui.exitCode(), 0);
    QVERIFY(!kp::testing::ProcessAlive(agents[0]));
  }
};

UI_TEST_MAIN(StartupTest)
#include "startup_test.moc"
