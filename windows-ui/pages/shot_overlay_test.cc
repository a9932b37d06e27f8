// The screenshot tool on a real X server (Xvfb with openbox): a window of
// known colours is on the screen, the test drags the selection and draws on
// the overlay, and reads the JPEG that comes out. The last case sends the
// picture from the messages page to a friend's real agent.
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "app/main_frame.h"
#include "pages/shot_overlay.h"
#include "testing/contacts_testing.h"
#include "testing/peer_agent.h"
#include "testing/ui_script.h"
#include "testing/ui_world.h"
#include "widgets/scale.h"

using kp::testing::ClickLater;
using kp::testing::Control;
using shot::ShotOverlay;

namespace {

// Two colours far apart in every channel, so a pixel of the JPEG can be placed in the left or the
// right half despite compression.
const QColor kLeft(0, 160, 0);     // left half of the scene
const QColor kRight(250, 200, 0);  // right half

// A window of two flat colours.
class Scene : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(0, 0, width() / 2, height(), kLeft);
    p.fillRect(width() / 2, 0, width() - width() / 2, height(), kRight);
  }
};

// Compares channel by channel; the default tolerance of 40 absorbs JPEG error, while the startup
// check passes 2 for raw screen pixels.
bool Near(QColor a, QColor b, int tolerance = 40) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}
// Matches the red annotation pen after JPEG blurring but neither scene colour: the green's red is
// 0 and the yellow's green is 200.
bool Reddish(QColor c) { return c.red() > 170 && c.green() < 120 && c.blue() < 120; }

// Only an overlay whose native window is exposed counts, so no input is sent before the X server
// has mapped it.
ShotOverlay* FindOverlay() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* o = qobject_cast<ShotOverlay*>(w))
      if (o->isVisible() && o->windowHandle() && o->windowHandle()->isExposed()) return o;
  return nullptr;
}

// Runs drive on the overlay once it is on the screen, from the capture's own
// loop; cancels the capture when nothing ended it within 30 s.
class OverlayDriver : public QObject {
 public:
  // A 20 ms timer lets drive run inside CaptureScreenshot's nested event loops, the only time the
  // overlay exists.
  explicit OverlayDriver(std::function<void(ShotOverlay*)> drive) : drive_(std::move(drive)) {
    clock_.start();
    timer_.setInterval(20);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_.start();
  }
  bool driven = false;
  QString failure;

 private:
  void Tick() {
    ShotOverlay* o = FindOverlay();
    // drive runs once; after that the timer only watches the 30 s clock.
    if (!driven && o) {
      driven = true;
      drive_(o);
    } else if (clock_.elapsed() > 30000) {
      timer_.stop();
      failure = driven ? QStringLiteral("the capture did not end") : QStringLiteral("no overlay came up");
      if (o) o->Finish(true);
    }
  }
  std::function<void(ShotOverlay*)> drive_;
  QTimer timer_;
  QElapsedTimer clock_;
};

// The midpoint move gives a free-hand stroke a middle point; with release false the drag is left
// in progress.
void Drag(QWidget* w, QPoint from, QPoint to, bool release = true) {
  QTest::mousePress(w, Qt::LeftButton, {}, from);
  QTest::mouseMove(w, (from + to) / 2);
  QTest::mouseMove(w, to);
  if (release) QTest::mouseRelease(w, Qt::LeftButton, {}, to);
}

// The temporary folder is the per-test user's, as initTestCase checks, so the list holds only
// files written by this run.
QStringList Shots() {
  return QDir(QDir::tempPath()).entryList({QStringLiteral("kelpa-shot-*.jpg")}, QDir::Files);
}

}  // namespace

class ShotOverlayTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;
  std::unique_ptr<Scene> scene_;
  QRect sceneOnScreen_;  // in overlay (screen) coordinates
  // For the last case: the UI's agent (alice), a friend's (bob), the server.
  std::unique_ptr<kp::testing::UiWorld> world_;
  std::unique_ptr<kp::testing::PeerAgent> bob_;
  QPointer<MainFrame> frame_;

  // Runs a capture with drive; its path.
  std::u16string Capture(std::function<void(ShotOverlay*)> drive, QString* failure) {
    OverlayDriver driver(std::move(drive));
    std::u16string path = shot::CaptureScreenshot();
    *failure = driver.driven ? driver.failure : QStringLiteral("no overlay came up");
    return path;
  }

 private slots:
  void initTestCase() {
    InitUiScale();
    user_ = std::make_unique<kp::testing::TempUser>();
    // SaveShot writes into QDir::tempPath, so the files checked later must land in this user's
    // folder.
    QCOMPARE(QDir::tempPath(), QString::fromStdString(user_->root()) + "/tmp");
    QVERIFY2(QGuiApplication::platformName() == "xcb", "runs on an X server");

    scene_ = std::make_unique<Scene>();
    scene_->setWindowTitle(QStringLiteral("scene"));
    scene_->setGeometry(300, 250, 400, 300);
    scene_->show();
    QVERIFY2(QTest::qWaitForWindowExposed(scene_.get(), 30000), "the scene window mapped");
    const QRect onScreen(scene_->mapToGlobal(QPoint(0, 0)), scene_->size());
    // The scene's rectangle in primary-screen coordinates, the same coordinates the overlay and
    // its selection use.
    sceneOnScreen_ = onScreen.translated(-QGuiApplication::primaryScreen()->geometry().topLeft());
    // Wait until the X server shows both halves.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   // Polls real screen grabs 50 px inside the top corners of each half, with
                   // tolerance 2, until the X server shows the scene.
                   QImage s = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
                   return Near(s.pixelColor(sceneOnScreen_.topLeft() + QPoint(50, 50)), kLeft, 2) &&
                          Near(s.pixelColor(sceneOnScreen_.topRight() + QPoint(-50, 50)), kRight, 2);
                 },
                 20000),
             "the scene on the screen");
  }

  void cleanupTestCase() {
    delete frame_.data();
    bob_.reset();
    world_.reset();
    scene_.reset();
    user_.reset();
  }

  void theJpegHoldsTheSelectionAndFinishedShapesOnly() {
    const QPoint o = sceneOnScreen_.topLeft();
    // Starting at scene x 20, image column 180 is scene x 200, where green turns to yellow.
    const QRect sel(o + QPoint(20, 20), QSize(300, 200));  // scene x 20..320: green then yellow from 180
    size_t shapesAtDone = 0;
    bool drawingAtDone = false;
    QString failure;
    std::u16string path = Capture(
        [&](ShotOverlay* ov) {
          Drag(ov, sel.topLeft(), sel.topLeft() + QPoint(sel.width(), sel.height()));
          // Cancels rather than drawing on a selection that did not take.
          if (!ov->selectionMade) return ov->Finish(true);
          // A finished rectangle, then an ellipse still being dragged.
          Drag(ov, sel.topLeft() + QPoint(50, 50), sel.topLeft() + QPoint(150, 120));
          ov->toolbar[1]->click();
          // No release: this ellipse is still being dragged when done is pressed.
          Drag(ov, sel.topLeft() + QPoint(200, 30), sel.topLeft() + QPoint(280, 180), false);
          // Read just before done: one finished rectangle, and drawing still true for the ellipse.
          shapesAtDone = ov->shapes.size();
          drawingAtDone = ov->drawing;
          const QString shots = qEnvironmentVariable("KELPA_UI_SHOT_DIR");
          if (!shots.isEmpty()) {
            QTest::qWait(300);  // let the X server show the overlay
            QGuiApplication::primaryScreen()->grabWindow(0).save(shots + "/shot_overlay.png");
          }
          // Index 5 is done, which saves.
          ov->toolbar[5]->click();
        },
        &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(shapesAtDone, size_t{1});
    QVERIFY(drawingAtDone);
    QVERIFY2(!path.empty(), "a file was written");
    const QString file = QString::fromStdU16String(path);
    QCOMPARE(QFileInfo(file).absolutePath(), QDir::tempPath());
    QVERIFY2(QFileInfo(file).fileName().contains(QRegularExpression("^kelpa-shot-[0-9]+\\.jpg$")),
             qPrintable(file));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);  // the picture is the user's alone

    QImage img(file, "JPEG");
    QCOMPARE(img.size(), sel.size());
    // In image coordinates the rectangle spans (50,50) to (150,120), so (100,90) is its inside,
    // which stays unfilled.
    QVERIFY(Near(img.pixelColor(100, 90), kLeft));    // inside the rectangle: the window
    QVERIFY(Near(img.pixelColor(20, 180), kLeft));
    QVERIFY(Near(img.pixelColor(290, 190), kRight));
    // These points on the rectangle's sides at x 50, x 150 and y 50 carry the red pen.
    QVERIFY(Reddish(img.pixelColor(50, 85)));   // the rectangle's left edge
    QVERIFY(Reddish(img.pixelColor(150, 85)));  // its right edge
    QVERIFY(Reddish(img.pixelColor(100, 50)));  // its top edge
    // Where the ellipse being dragged would be: the window only.
    QVERIFY(Near(img.pixelColor(200, 105), kRight));
    QVERIFY(Near(img.pixelColor(240, 30), kRight));
  }

  void aTinySelectionShowsNoToolbarAndEscWritesNothing() {
    const QStringList before = Shots();
    const QPoint o = sceneOnScreen_.topLeft();
    bool tinyToolbar = true, tinyKept = true, secondToolbar = false;
    QString failure;
    std::u16string path = Capture(
        [&](ShotOverlay* ov) {
          // Meant to fall below the Scaled(8) minimum, so the selection is dropped and no toolbar
          // is made.
          Drag(ov, o + QPoint(10, 10), o + QPoint(15, 15));  // 5 x 5
          tinyToolbar = ov->selectionMade || ov->toolbar[0] != nullptr;
          tinyKept = !ov->selection.isEmpty();
          // A dropped selection leaves selectionMade false, so this press starts a new selection,
          // which does get the toolbar.
          Drag(ov, o + QPoint(40, 40), o + QPoint(140, 120));  // a new drag starts
          secondToolbar = ov->selectionMade && ov->toolbar[0] && ov->toolbar[0]->isVisible();
          // Esc reaches the application-wide event filter and cancels.
          QTest::keyClick(ov, Qt::Key_Escape);
        },
        &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(!tinyToolbar);
    QVERIFY(!tinyKept);
    QVERIFY(secondToolbar);
    QVERIFY(path.empty());
    QCOMPARE(Shots(), before);
  }

  void undoTakesBackTheLastShapeAndCancelWritesNothing() {
    const QStringList before = Shots();
    const QPoint o = sceneOnScreen_.topLeft();
    std::vector<size_t> counts;
    QString failure;
    std::u16string path = Capture(
        [&](ShotOverlay* ov) {
          // A selection, then one arrow and one free-hand stroke: two shapes.
          Drag(ov, o + QPoint(10, 10), o + QPoint(300, 250));
          ov->toolbar[2]->click();  // arrow
          Drag(ov, o + QPoint(30, 30), o + QPoint(100, 100));
          ov->toolbar[3]->click();  // free hand
          Drag(ov, o + QPoint(120, 30), o + QPoint(200, 100));
          counts.push_back(ov->shapes.size());
          // Index 4 is undo; it removes the free-hand stroke and leaves the arrow last.
          ov->toolbar[4]->click();
          counts.push_back(ov->shapes.size());
          counts.push_back(static_cast<size_t>(ov->shapes.back().kind));
          // Of these two undos the first removes the arrow and the second finds the list empty and
          // does nothing, so the count ends at 0.
          ov->toolbar[4]->click();
          ov->toolbar[4]->click();  // nothing left to undo
          counts.push_back(ov->shapes.size());
          // Index 6 cancels, so nothing is saved despite the shapes.
          ov->toolbar[6]->click();
        },
        &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(counts, (std::vector<size_t>{2, 1, shot::kArrow, 0}));
    QVERIFY(path.empty());
    QCOMPARE(Shots(), before);
  }

  void closingTheOverlayFromOutsideCancels() {
    const QStringList before = Shots();
    const QPoint o = sceneOnScreen_.topLeft();
    QString failure;
    std::u16string path = Capture(
        [&](ShotOverlay* ov) {
          Drag(ov, o + QPoint(10, 10), o + QPoint(200, 150));
          // close() runs closeEvent, which treats an unfinished overlay as cancelled.
          ov->close();  // as the window manager's close does
        },
        &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(path.empty());
    QCOMPARE(Shots(), before);
  }

  void theToolbarStaysOnTheScreen_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("below the selection") << "middle";
    QTest::newRow("above it at the bottom, shifted in at the right") << "bottom-right";
  }
  void theToolbarStaysOnTheScreen() {
    QFETCH(QString, where);
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // The second selection starts 120 px from the right and 60 from the bottom, too close for the
    // seven-button row to fit to its right or below it.
    const QRect sel = where == "middle" ? QRect(400, 300, 200, 100)
                                        : QRect(screen.width() - 120, screen.height() - 60, 100, 50);
    QRect first;
    QString failure;
    Capture(
        [&](ShotOverlay* ov) {
          Drag(ov, sel.topLeft(), sel.topLeft() + QPoint(sel.width(), sel.height()));
          if (ov->toolbar[0]) first = ov->toolbar[0]->geometry();
          QTest::keyClick(ov, Qt::Key_Escape);
        },
        &failure);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QSize button(Scaled(40), Scaled(36));
    if (where == "middle") {
      // Below the selection: the same x, and Scaled(8) under its bottom edge.
      QCOMPARE(first, QRect(QPoint(sel.x(), sel.y() + sel.height() + Scaled(8)), button));
    } else {
      // Shifted in from the right to leave Scaled(4) of margin, and placed Scaled(8) plus one
      // button height above the selection's top.
      QCOMPARE(first, QRect(QPoint(screen.width() - Scaled(4) - 7 * (Scaled(40) + Scaled(2)),
                                   sel.y() - Scaled(8) - Scaled(36)),
                            button));
    }
  }

  void theScreenshotButtonSendsThePictureToAFriend() {
    world_ = std::make_unique<kp::testing::UiWorld>("alice", "Alice", "13800000001");
    const std::string alice = world_->userId();
    bob_ = world_->Friend("bob", "鲍勃", "13800000002");
    const std::string bobId = bob_->id;
    frame_ = kp::testing::ShownFrame();
    MessagesPage* page = &frame_->messagesPage;
    QVERIFY2(QTest::qWaitFor([&] { return page->currentKey == "user:" + bobId; }, 20000),
             "bob's chat opened");

    const QRect sel(100, 120, 240, 180);
    // Made before the click, so its timer is already polling when the capture starts.
    OverlayDriver driver([&](ShotOverlay* ov) {
      Drag(ov, sel.topLeft(), sel.topLeft() + QPoint(sel.width(), sel.height()));
      Drag(ov, sel.topLeft() + QPoint(20, 20), sel.topLeft() + QPoint(120, 90));
      ov->toolbar[5]->click();
    });
    // Control 3010 of the messages page starts the capture, which the driver then answers.
    ClickLater(Control<QPushButton>(page, 3010));
    nlohmann::json image;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   // Polls the friend's agent for its conversation with the UI's user and keeps
                   // the last image message; a driver failure also ends the wait so that it can be
                   // reported.
                   nlohmann::json r = bob_->Ok("GetConversation", {{"key", "user:" + alice}});
                   for (const auto& m : r["messages"])
                     if (m.value("type", "") == "image") image = m;
                   return !image.is_null() || !driver.failure.isEmpty();
                 },
                 30000),
             "the picture at bob's agent");
    QVERIFY2(driver.failure.isEmpty(), qPrintable(driver.failure));
    QVERIFY(QString::fromStdString(image.value("file_name", "")).startsWith("kelpa-shot-"));
    nlohmann::json got = bob_->Ok("DownloadAttachment", {{"attachment_id", image.value("attachment_id", "")}});
    // The downloaded attachment arrives base64-encoded; decoded, it is a JPEG that must have the
    // selection's size.
    QImage pic = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(got.value("data", ""))), "JPEG");
    QCOMPARE(pic.size(), sel.size());
    // (20,55) lies on the left side of the rectangle drawn from (20,20) to (120,90) in image
    // coordinates.
    QVERIFY(Reddish(pic.pixelColor(20, 55)));  // the rectangle drawn on it
  }
};

UI_TEST_MAIN(ShotOverlayTest)
#include "shot_overlay_test.moc"
