// A quit of the program while the screenshot overlay is up ends the capture
// with nothing written, and the quit still reaches the program's own loop.
// The offscreen platform's screen can be captured, so no X server is needed.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include "agent/agent_fixture.h"
#include "pages/shot_overlay.h"
#include "widgets/scale.h"

class ShotQuitTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;

 private slots:
  void initTestCase() {
    InitUiScale();
    user_ = std::make_unique<kp::testing::TempUser>();  // TMPDIR too
  }
  void cleanupTestCase() { user_.reset(); }

  // Last: the quit stays pending for every later event loop of this binary.
  void aQuitEndsTheCaptureAndStillEndsTheProgram() {
    bool sawOverlay = false;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<shot::ShotOverlay*>(w) && w->isVisible()) {
          sawOverlay = true;
          poll.stop();
          QCoreApplication::exit(0);
        }
    });
    poll.start();
    // Without a quit the capture would wait for the user; this bounds it.
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, [] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* o = qobject_cast<shot::ShotOverlay*>(w)) o->Finish(true);
    });
    guard.start(30000);
    QElapsedTimer clock;
    clock.start();
    const std::u16string path = shot::CaptureScreenshot();
    QVERIFY2(sawOverlay, "the overlay came up");
    QVERIFY2(guard.isActive(), "the quit ended the capture, not the guard");
    QVERIFY(path.empty());
    QVERIFY(QDir(QDir::tempPath()).entryList(QDir::Files).isEmpty());
    for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY(!qobject_cast<shot::ShotOverlay*>(w));
    // The program's loop, entered now, ends at once.
    QEventLoop main;
    QTimer::singleShot(10000, &main, [&] { main.exit(7); });
    clock.restart();
    QVERIFY(main.exec() != 7);
    QVERIFY(clock.elapsed() < 5000);
  }
};

UI_TEST_MAIN(ShotQuitTest)
#include "shot_quit_test.moc"
