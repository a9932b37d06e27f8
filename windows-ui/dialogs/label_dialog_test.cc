// The label dialog against a real agent (alice, the UI's) and a real
// kelpa-server, with bob as her friend.
#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <algorithm>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "dialogs/label_dialog.h"
#include "testing/peer.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::ClickLater;
using kp::testing::Control;
using kp::testing::Type;
using kp::testing::UiScript;

// The tests run in order on one agent, and later ones use labels made earlier: 家人 with bob and 球友
// without him come from the first.
class LabelDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::PeerWorld> world_;
  kp::testing::Peer* alice_ = nullptr;
  kp::testing::Peer* bob_ = nullptr;

  // The label of that name as the agent lists it now (empty id when none).
  kp::Label Find(const std::string& name) {
    // Reads the agent's current list on every call, so changes made by the dialog's worker are
    // seen.
    for (const kp::Label& l : kp::Agent().ListLabels())
      if (l.name == name) return l;
    // The empty label has no members, so HoldsBob is false for a missing name.
    return {};
  }
  bool HoldsBob(const std::string& name) {
    auto ids = Find(name).member_ids;
    return std::find(ids.begin(), ids.end(), bob_->id) != ids.end();
  }
  // Makes a label, with bob in it when withBob.
  void Make(const std::string& name, bool withBob) {
    kp::Label l = kp::Agent().CreateLabel(name);
    // false as the third argument adds bob, as the dialog does for a checked box.
    if (withBob) kp::Agent().AssignLabel(l.label_id, bob_->id, false);
  }
  // Matches the box's text, which equals the name only when the name has no '&', since the dialog
  // doubles it.
  QCheckBox* Box(QWidget* dlg, const std::string& name) {
    for (QCheckBox* b : dlg->findChildren<QCheckBox*>())
      if (b->text() == QString::fromStdString(name)) return b;
    return nullptr;
  }
  // Runs the dialog for bob with the script's steps; its result, or -1
  // when the script failed or left the dialog open.
  int Run(UiScript& s) {
    SetLabelsDialog dlg;
    dlg.friendId = bob_->id;
    bool leftOpen = false;
    kp::testing::CloseWhenDone guard(s, &dlg, &leftOpen);
    int r = dlg.RunModal(360, 420, QStringLiteral("设置标签"), nullptr);
    // The script's own failure text is logged before the result is judged.
    if (!s.failure.isEmpty()) qWarning("%s", qPrintable(s.failure));
    if (leftOpen) qWarning("the script ended with the dialog still open");
    // -1 matches no QDialog result, so a broken script fails the caller's QCOMPARE.
    return s.Finished() && s.failure.isEmpty() && !leftOpen ? r : -1;
  }

 private slots:
  void initTestCase() {
    InitUiScale();
    world_ = std::make_unique<kp::testing::PeerWorld>(
        std::vector<kp::testing::PeerUser>{{"alice", "Alice", "13800000001"}, {"bob", "鲍勃", "13800000002"}},
        /*friends=*/true);
    // PeerWorld reports setup problems in error; the tests cannot run without both peers.
    QVERIFY2(world_->error.empty(), world_->error.c_str());
    alice_ = world_->peer(0);
    bob_ = world_->peer(1);
    alice_->UseAsUi();
  }

  void cleanupTestCase() {
    world_.reset();
  }

  void opensWithOneBoxPerLabelCheckedWhereTheFriendIs() {
    Make("家人", true);
    Make("球友", false);
    UiScript s;
    s.OnModal("SetLabelsDialog", [&](QWidget* w) {
      QCOMPARE(w->windowTitle(), QStringLiteral("设置标签"));
      // RunModal's 360 by 420 is the frame size, scaled.
      QCOMPARE(w->frameGeometry().size(), QSize(Scaled(360), Scaled(420)));
      // The test expects ListLabels in creation order, so 家人 gets 1710 and 球友 1711.
      auto* first = Control<QCheckBox>(w, 1710);
      auto* second = Control<QCheckBox>(w, 1711);
      QVERIFY(first && second);
      QCOMPARE(first->text(), QStringLiteral("家人"));
      QVERIFY(first->isChecked());
      QCOMPARE(second->text(), QStringLiteral("球友"));
      QVERIFY(!second->isChecked());
      QCOMPARE(second->y() - first->y(), Scaled(30));
      QVERIFY(Control<QLineEdit>(w, 1701)->text().isEmpty());
    });
    // Rejecting sends nothing, so bob is still in 家人 afterwards.
    s.Do([] { static_cast<QDialog*>(QApplication::activeModalWidget())->reject(); });
    QCOMPARE(Run(s), static_cast<int>(QDialog::Rejected));
    QVERIFY(HoldsBob("家人"));
  }

  void savingWithoutChangeEndsWithOkAndWritesNothing() {
    const size_t before = kp::Agent().ListLabels().size();
    UiScript s;
    s.OnModal("SetLabelsDialog", [&](QWidget* w) {
      Type(Control<QLineEdit>(w, 1701), "   ");  // blanks only: no label
      ClickLater(Control<QPushButton>(w, 1702));
    });
    // Accepted, as the worker had nothing to send and onSuccess ran.
    QCOMPARE(Run(s), static_cast<int>(QDialog::Accepted));
    // The blank name created no label, and the unchanged boxes sent nothing.
    QCOMPARE(kp::Agent().ListLabels().size(), before);
    QVERIFY(HoldsBob("家人"));
    QVERIFY(!HoldsBob("球友"));
  }

  void onlyChangedBoxesAreWritten() {
    Make("邻居", false);
    UiScript s;
    s.OnModal("SetLabelsDialog", [&](QWidget* w) {
      Box(w, "家人")->click();  // out
      Box(w, "球友")->click();  // in
      Box(w, "邻居")->click();  // in and out again: nothing to send
      Box(w, "邻居")->click();
      ClickLater(Control<QPushButton>(w, 1702));
    });
    QCOMPARE(Run(s), static_cast<int>(QDialog::Accepted));
    QVERIFY(!HoldsBob("家人"));
    QVERIFY(HoldsBob("球友"));
    // Only 家人 and 球友 changed; 邻居 was back at its initial state when saved.
    QVERIFY(!HoldsBob("邻居"));
  }

  void aTypedNameIsTrimmedCreatedAndHoldsTheFriend() {
    UiScript s;
    s.OnModal("SetLabelsDialog", [&](QWidget* w) {
      Type(Control<QLineEdit>(w, 1701), QStringLiteral("  同学 "));
      ClickLater(Control<QPushButton>(w, 1702));
    });
    QCOMPARE(Run(s), static_cast<int>(QDialog::Accepted));
    QVERIFY2(HoldsBob("同学"), "the new label holds bob");
    // The trimmed name was sent: no label carries the typed blanks.
    QVERIFY(Find("  同学 ").label_id.empty());
  }

  void aFailureHalfWayKeepsWhatWasSentAndTheDialogOpen() {
    Make("旧同事", false);
    QWidget* dlg = nullptr;
    UiScript s;
    s.OnModal("SetLabelsDialog", [&](QWidget* w) {
       dlg = w;
       Box(w, "旧同事")->click();
       Type(Control<QLineEdit>(w, 1701), QStringLiteral("家人"));  // exists already
       // The worker first adds bob to 旧同事, then CreateLabel fails on the existing 家人, so a box
       // appears and the dialog stays open.
       ClickLater(Control<QPushButton>(w, 1702));
     })
        .Box()
        .Do([&] {
          // Back to editing: the boxes as the user left them, save enabled.
          QVERIFY(Control<QPushButton>(dlg, 1702)->isEnabled());
          QVERIFY(Box(dlg, "旧同事")->isChecked());
        })
        .Do([&] { static_cast<QDialog*>(dlg)->reject(); });
    QCOMPARE(Run(s), static_cast<int>(QDialog::Rejected));
    // The single box shows the agent's error text unchanged.
    QCOMPARE(s.boxes, QStringList{QStringLiteral(
                          "rpc error: code = AlreadyExists desc = a label with this name exists")});
    QVERIFY2(HoldsBob("旧同事"), "the assignment before the failing call stays made");
  }

  // Last: it logs alice out.
  void withoutTheLabelListOnlyTheNewLabelPartShows() {
    kp::Agent().Logout();
    UiScript s;
    s.OnModal("SetLabelsDialog", [&](QWidget* w) {
       QVERIFY(w->findChildren<QCheckBox*>().empty());
       // No labels means no rows, so the field sits at the list's top plus the 8 and 24 steps.
       QCOMPARE(Control<QLineEdit>(w, 1701)->y(), Scaled(46 + 8 + 24));
       Type(Control<QLineEdit>(w, 1701), QStringLiteral("新标签"));
       // Logged out, the worker's CreateLabel fails and the save ends in a box.
       ClickLater(Control<QPushButton>(w, 1702));
     })
        .Box()
        .Do([] { static_cast<QDialog*>(QApplication::activeModalWidget())->reject(); });
    // Rejected: the error left the dialog open for the script to close.
    QCOMPARE(Run(s), static_cast<int>(QDialog::Rejected));
    QCOMPARE(s.boxes.size(), 1);
    QVERIFY2(!s.boxes.value(0).isEmpty(), "the agent's error text");
  }
};

UI_TEST_MAIN(LabelDialogTest)
#include "label_dialog_test.moc"
