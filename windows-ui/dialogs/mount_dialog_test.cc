// The mount dialog against real agents: alice's (the UI's) mounts "photos",
// the folder that bob shares with her, through real FUSE mounts.
#include <QApplication>
#include <QFile>
#include <QTest>
#include <QTextDocumentFragment>
#include <filesystem>
#include <fstream>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "dialogs/mount_dialog.h"
#include "platform/fuse/folder.h"
#include "testing/peer.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::Control;
using kp::testing::Peer;
using kp::testing::RejectOnExit;
using kp::testing::UiScript;

namespace {

namespace fs = std::filesystem;

// Inclusive on both ends: ('D', 'F') gives "D:", "E:", "F:".
QStringList Letters(char from, char to) {
  QStringList out;
  for (char c = from; c <= to; c++) out << QStringLiteral("%1:").arg(QChar(c));
  return out;
}

}  // namespace

// One world of two peers serves the whole case: the second shares a folder with the first, and
// photos_ is that share as the first peer sees it.
class MountDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::PeerWorld> world_;
  Peer* alice_ = nullptr;
  Peer* bob_ = nullptr;
  kp::AccessibleShare photos_;

  // The empty relative path gives the folder that holds every per-letter and net/ mount folder.
  std::string MountRoot() const { return alice_->MountPath(""); }
  // Drive folders that hold a file count as drives in use.
  void UseDrives(const QStringList& drives) {
    // The root is wiped first, so only the drives listed for this row count as used. d.left(1)
    // drops the colon: "F:" becomes folder F.
    fs::remove_all(MountRoot());
    for (const QString& d : drives) {
      std::string folder = alice_->MountPath(d.left(1).toStdString());
      fs::create_directories(folder);
      std::ofstream(folder + "/taken") << "x";
    }
  }
  // The tests read kind 0 as nothing mounted and kind 2 as a network-path mount.
  kp::MountStatus Info() { return kp::Agent().MountInfo(photos_.share_id); }

 private slots:
  void initTestCase() {
    // The scale must be set before Scaled() is used, both by the dialog and by the size checks
    // below.
    InitUiScale();
    world_ = std::make_unique<kp::testing::PeerWorld>(
        std::vector<kp::testing::PeerUser>{{"alice", "爱丽丝", "13800000011"}, {"bob", "鲍勃", "13800000012"}},
        /*friends=*/true);
    QVERIFY2(world_->error.empty(), world_->error.c_str());
    alice_ = world_->peer(0);
    bob_ = world_->peer(1);
    const std::string folder = bob_->home() + "/photos";
    fs::create_directories(folder);
    std::ofstream(folder + "/hello.txt") << "hello from bob";
    nlohmann::json share = bob_->Ok(
        "AddShare", {{"name", "photos"}, {"description", ""}, {"local_path", folder}});
    QVERIFY2(!share.is_null(), bob_->lastError.c_str());
    QVERIFY(!bob_->Ok("GrantShare", {{"share_id", share["share_id"]}, {"grantee_type", "friend"},
                                     {"grantee_id", alice_->id}, {"perm", "rw"}})
                 .is_null());
    // After this, the kp::Agent() calls in the test and in the dialog go to alice_'s agent.
    alice_->UseAsUi();
    // The share and its owner's online state reach alice_ asynchronously, so the list is polled
    // for up to 30 s until photos appears with its owner online.
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
          for (const kp::AccessibleShare& s : kp::Agent().ListAccessibleShares())
            if (s.name == "photos" && s.owner_online) photos_ = s;
          return !photos_.share_id.empty();
        }(),
        "bob's photos, online, among alice's accessible shares", 30000);
  }

  void cleanupTestCase() {
    world_.reset();
  }

  // Runs after every test, so drive folders or mounts left by one test don't change the letters
  // the next one sees.
  void cleanup() { fs::remove_all(MountRoot()); }

  void offersTheFreeLettersFromDToZ_data() {
    QTest::addColumn<QStringList>("used");
    QTest::addColumn<QStringList>("offered");
    QTest::newRow("none in use") << QStringList{} << Letters('D', 'Z');
    // "C:" lies outside D to Z, so only D and E are removed. In "gaps" a used Z: is simply left
    // out. When every letter is taken, the fallback "Z:" is offered alone.
    QTest::newRow("C to E in use") << QStringList{"C:", "D:", "E:"} << Letters('F', 'Z');
    QTest::newRow("gaps") << QStringList{"F:", "Z:"} << (Letters('D', 'E') + Letters('G', 'Y'));
    QTest::newRow("all in use") << Letters('D', 'Z') << QStringList{"Z:"};
  }
  void offersTheFreeLettersFromDToZ() {
    QFETCH(QStringList, used);
    QFETCH(QStringList, offered);
    UseDrives(used);
    // The static list is checked first, then the combo built from it. The dialog preselects the
    // combo's last item, hence chosen == offered.last().
    QCOMPARE(MountDialog::FreeDriveLetters(), offered);
    MountDialog dlg;
    QStringList items;
    QString chosen;
    UiScript s;
    s.OnModal("MountDialog", [&](QWidget*) {
      // The guard is held across checks that return from the lambda when they fail.
      RejectOnExit guard{dlg};
      for (int i = 0; i < dlg.driveCombo->count(); i++) items << dlg.driveCombo->itemText(i);
      chosen = dlg.driveCombo->currentText();
      dlg.cancelButton->click();
    });
    QCOMPARE(dlg.Run(nullptr, photos_), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QCOMPARE(items, offered);
    QCOMPARE(chosen, offered.last());
  }

  void theNetworkPathModeShowsTheAgentsPath() {
    const QString path = QStringLiteral("\\\\kelpa\\bob@photos");
    MountDialog dlg;
    UiScript s;
    s.OnModal("MountDialog", [&](QWidget* w) {
      RejectOnExit guard{dlg};
      QCOMPARE(w->windowTitle(), QStringLiteral("挂载共享"));
      // The frame size checked is the 460×300 that Run passes, scaled.
      QCOMPARE(w->frameGeometry().size(), QSize(Scaled(460), Scaled(300)));
      QVERIFY(dlg.driveRadio->isChecked());
      QVERIFY(dlg.driveCombo->isVisible());
      QVERIFY(!dlg.uncPathLabel->isVisible());
      QCOMPARE(dlg.uncPath, path);
      // The hint names the folder the chosen drive mounts at.
      QCOMPARE(dlg.hintLabel->text(), QStringLiteral("挂载后可在「~/kelpa/Z」中像本地磁盘一样访问该共享。"));
      // Editing the combo fires currentTextChanged, which rewrites the hint while drive mode is
      // checked. The padded lowercase text must come out as folder K.
      dlg.driveCombo->setEditText(QStringLiteral(" k: "));
      QCOMPARE(dlg.hintLabel->text(), QStringLiteral("挂载后可在「~/kelpa/K」中像本地磁盘一样访问该共享。"));
      // The radio is found by its id number, which checks the object-name scheme.
      Control<QRadioButton>(w, 1602)->click();
      QVERIFY(!dlg.driveCombo->isVisible());
      QVERIFY(dlg.uncPathLabel->isVisible());
      // The main line is the folder the path mounts at.
      QCOMPARE(Control<QLabel>(w, 1604)->text(), QStringLiteral("~/kelpa/net/bob@photos"));
      QCOMPARE(dlg.hintLabel->text(),
               QStringLiteral("挂载后把 ~/kelpa/net/bob@photos 粘贴到文件管理器地址栏即可访问，无需占用盘符。"));
      Control<QRadioButton>(w, 1601)->click();
      QVERIFY(dlg.driveCombo->isVisible());
      QVERIFY(!dlg.uncPathLabel->isVisible());
      // Going back to drive mode rebuilds the hint from the combo's current text, K, not from the
      // first choice, Z.
      QCOMPARE(dlg.hintLabel->text(), QStringLiteral("挂载后可在「~/kelpa/K」中像本地磁盘一样访问该共享。"));
      // Escape rejects the dialog, as the expected Rejected below shows.
      QTest::keyClick(w, Qt::Key_Escape);
    });
    QCOMPARE(dlg.Run(nullptr, photos_), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
  }

  // The title is one line in plain text (names come from friends); a long
  // name is cut with "…" and shows whole in the tooltip.
  void theTitleIsOnePlainLine_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("cut");
    // Markup must show literally, with no bold; a short name is not cut, so the label holds the
    // whole title.
    QTest::newRow("markup") << QStringLiteral("<b>x</b>") << false;
    // Sixty wide characters don't fit a 460-wide dialog, so the title must be elided.
    QTest::newRow("long") << QString(60, QChar(0x957F)) << true;  // 长…
  }
  void theTitleIsOnePlainLine() {
    QFETCH(QString, name);
    QFETCH(bool, cut);
    kp::AccessibleShare share = photos_;
    share.name = name.toStdString();
    const QString whole = QStringLiteral("挂载共享：") + name;
    MountDialog dlg;
    UiScript s;
    s.OnModal("MountDialog", [&](QWidget* w) {
      RejectOnExit guard{dlg};
      QLabel* title = nullptr;
      for (QLabel* l : w->findChildren<QLabel*>())
        if (l->text().startsWith(QStringLiteral("挂载共享："))) title = l;
      QVERIFY(title);
      for (QLabel* l : w->findChildren<QLabel*>()) QCOMPARE(l->textFormat(), Qt::PlainText);
      QVERIFY(!title->wordWrap());
      // Whatever the name, the shown text must fit the label's width on one line.
      QVERIFY(title->fontMetrics().horizontalAdvance(title->text()) <= title->width());
      if (cut) {
        QVERIFY2(title->text().endsWith(QStringLiteral("…")), qPrintable(title->text()));
        // The tooltip is compared as plain text, which allows it to be rich text.
        QCOMPARE(QTextDocumentFragment::fromHtml(title->toolTip()).toPlainText(), whole);
      } else {
        QCOMPARE(title->text(), whole);
      }
      dlg.reject();
    });
    dlg.Run(nullptr, share);
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
  }

  void aRefusedMountShowsTheAgentsTextAndCanBeSentAgain() {
    // Every letter in use: only Z: is offered, and the agent refuses it.
    UseDrives(Letters('D', 'Z'));
    MountDialog dlg;
    UiScript s;
    s.OnModal("MountDialog", [&](QWidget*) {
       QCOMPARE(dlg.driveCombo->currentText(), QStringLiteral("Z:"));
       dlg.mountButton->click();
       // OnMount disables the button before the work is handed off, so this holds right after the
       // click.
       QVERIFY(!dlg.mountButton->isEnabled());
     })
        .Box()
        .Wait([&] { return dlg.mountButton->isEnabled(); }, "the mount button enabled again")
        .Do([&] { dlg.mountButton->click(); })
        .Box()
        .Wait([&] { return dlg.mountButton->isEnabled(); }, "the mount button enabled again")
        .Do([&] { dlg.cancelButton->click(); });
    QCOMPARE(dlg.Run(nullptr, photos_), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    const QString refusal =
        QStringLiteral("mount: mount failed (is fuse3 installed, /dev/fuse usable and the mountpoint free?)");
    QCOMPARE(s.boxes, (QStringList{refusal, refusal}));
    // Both refusals leave nothing mounted for the share.
    QCOMPARE(Info().kind, 0);
  }

  void aBlankDriveTextSendsNothing() {
    MountDialog dlg;
    UiScript s;
    s.OnModal("MountDialog", [&](QWidget*) {
      RejectOnExit guard{dlg};
      // Spaces trim to an empty point: OnMount re-enables the button at once and starts no work,
      // so no box appears and nothing is mounted.
      dlg.driveCombo->setEditText(QStringLiteral("   "));
      dlg.mountButton->click();
      QVERIFY(dlg.mountButton->isEnabled());
      dlg.reject();
    });
    QCOMPARE(dlg.Run(nullptr, photos_), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QVERIFY(s.boxes.isEmpty());
    QCOMPARE(Info().kind, 0);
  }

  // There is no guard here: a successful mount ends the dialog itself with Accepted.
  void aNetworkPathMountEndsTheDialogWithOk() {
    MountDialog dlg;
    UiScript s;
    s.OnModal("MountDialog", [&](QWidget*) {
      dlg.uncRadio->click();
      dlg.mountButton->click();
    });
    QCOMPARE(dlg.Run(nullptr, photos_), int(QDialog::Accepted));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    kp::MountStatus st = Info();
    QCOMPARE(st.kind, 2);
    // The agent records the network path as the mount point, and the FUSE folder under net/ must
    // serve the owner's file.
    QCOMPARE(st.point, std::string("\\\\kelpa\\bob@photos"));
    const std::string folder = alice_->MountPath("net/bob@photos");
    QVERIFY(kelpa::platform::fuse::IsMounted(folder));
    QFile hello(QString::fromStdString(folder + "/hello.txt"));
    QVERIFY(hello.open(QIODevice::ReadOnly));
    QCOMPARE(hello.readAll(), QByteArray("hello from bob"));
    hello.close();
    // The unmount is waited on for up to 10 s so the folder is free for the tests that follow.
    kp::Agent().UnmountUNC(photos_.share_id);
    QTRY_VERIFY2_WITH_TIMEOUT(!kelpa::platform::fuse::IsMounted(folder), "the network path unmounted",
                              10000);
  }

  void aDialogClosedWhileItsMountRunsGetsNoAnswer() {
    // The drive text is trimmed: the agent would refuse "  K:  ".
    MountDialog dlg;
    UiScript s;
    s.OnModal("MountDialog", [&](QWidget*) {
      RejectOnExit guard{dlg};
      dlg.driveCombo->setEditText(QStringLiteral("  K:  "));
      dlg.mountButton->click();
      // Cancel comes right after the click, while the mount is still running; done sets open to
      // false, so the late success is ignored.
      dlg.cancelButton->click();
    });
    QCOMPARE(dlg.Run(nullptr, photos_), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    // The agent carries the mount through on its own.
    QTRY_VERIFY2_WITH_TIMEOUT(Info().point == "K:", "the agent's drive mount at K:", 60000);
    QVERIFY(kelpa::platform::fuse::IsMounted(alice_->MountPath("K")));
    // Its answer reached the closed dialog and was dropped.
    QTest::qWait(500);
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QVERIFY(!dlg.mountButton->isEnabled());
    QVERIFY(!QApplication::activeModalWidget());
    // The K mount folder now makes K: a letter in use.
    QVERIFY(!MountDialog::FreeDriveLetters().contains(QStringLiteral("K:")));
    kp::Agent().Unmount(photos_.share_id);
    QTRY_VERIFY2_WITH_TIMEOUT(!kelpa::platform::fuse::IsMounted(alice_->MountPath("K")),
                              "K: unmounted", 10000);
  }

  // Last: alice's agent goes away.
  void aFailedNetworkPathLookupIsShownAndTheDialogStillOpens() {
    // Run last because alice_'s agent is stopped. The path lookup then throws inside OnInitDialog,
    // so the box comes before the modal's script, hence Box() first.
    alice_->StopAgent();
    MountDialog dlg;
    UiScript s;
    s.Box().OnModal("MountDialog", [&](QWidget*) {
      RejectOnExit guard{dlg};
      // An empty uncPath leaves the network-path label empty, yet mounting stays possible, since
      // the mount goes by owner and share name.
      QCOMPARE(dlg.uncPath, QString());
      dlg.uncRadio->click();
      QCOMPARE(dlg.uncPathLabel->text(), QString());
      QVERIFY(dlg.mountButton->isEnabled());
    });
    QCOMPARE(dlg.Run(nullptr, photos_), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QCOMPARE(s.boxes, QStringList{QStringLiteral("与 kelpa-agent 通信失败")});
  }
};

UI_TEST_MAIN(MountDialogTest)
#include "mount_dialog_test.moc"
