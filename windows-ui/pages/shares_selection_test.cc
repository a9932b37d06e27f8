// The shares page keeps the share acted on chosen and shown over the
// reloads that follow a mount and an unmount, against real agents and a
// real FUSE mount: alice grants bob two folders, bob mounts the one that is
// not shown first.
#include <QTest>
#include <filesystem>

#include "agent/agent_fixture.h"
#include "dialogs/mount_dialog.h"
#include "pages/shares_page.h"
#include "platform/fuse/folder.h"
#include "testing/peer.h"
#include "testing/shares_testing.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::ClickLater;
using kp::testing::PaneButton;
using kp::testing::PaneTexts;
using kp::testing::UiScript;

class SharesSelectionTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::PeerWorld> world_;

  // Waits up to 30 s for the page's reload counter to pass the value read before the action and
  // for the pane to stop waiting, so a check never reads the pane left by an earlier reload.
  static bool Reloaded(SharesPage& p, int before) {
    return QTest::qWaitFor([&] { return p.reloaded > before && !p.PaneWaiting(); }, 30000);
  }

 private slots:
  void initTestCase() {
    InitUiScale();
    world_ = std::make_unique<kp::testing::PeerWorld>(
        std::vector<kp::testing::PeerUser>{{"alice", "爱丽丝", "13800000041"}, {"bob", "鲍勃", "13800000042"}},
        /*friends=*/true);
    QVERIFY2(world_->error.empty(), world_->error.c_str());
  }

  void cleanupTestCase() { world_.reset(); }

  void theShareActedOnStaysChosenAfterMountAndUnmount() {
    kp::testing::Peer& alice = *world_->peer(0);
    kp::testing::Peer& bob = *world_->peer(1);
    // Each folder is made under the granting peer's home, added as a share and granted read-only
    // to the second peer as a friend, so the second peer sees exactly two accessible shares.
    for (const char* name : {"照片", "文档"}) {
      const std::string folder = alice.home() + "/" + name;
      std::filesystem::create_directories(folder);
      nlohmann::json share = alice.Ok("AddShare", {{"name", name}, {"description", ""}, {"local_path", folder}});
      QVERIFY2(!share.is_null(), alice.lastError.c_str());
      QVERIFY(!alice.Ok("GrantShare", {{"share_id", share["share_id"]}, {"grantee_type", "friend"},
                                       {"grantee_id", bob.id}, {"perm", "ro"}})
                   .is_null());
    }
    bob.UseAsUi();
    SharesPage page;
    page.resize(Scaled(904), Scaled(660));
    page.show();
    // The counter is read before Reload so that the wait below can tell this reload apart from any
    // that ran earlier.
    int before = page.reloaded;
    page.Reload();
    QVERIFY2(Reloaded(page, before), "bob's first reload");
    QCOMPARE(page.accessibleShares.size(), size_t{2});
    // The pane shows the first share; bob chooses the other one.
    const QString first = PaneTexts(page).value(0);
    // Takes the last accessible row whose title differs from the pane's first text; with two
    // shares that is the one not shown at first, and row stays -1 if none matches.
    int row = -1;
    for (size_t i = 0; i < page.rows.size(); i++)
      if (page.rows[i].kind == RowAccessible && page.rows[i].title != first) row = static_cast<int>(i);
    QVERIFY(row >= 0);
    const QString chosen = page.rows[row].title;
    // Selecting the row loads its pane; the mount button is looked for only once that pane has
    // stopped waiting.
    page.shareList->setCurrentRow(row);
    QVERIFY2(QTest::qWaitFor([&] { return !page.PaneWaiting() && PaneButton(page, QStringLiteral("挂载到本地")); },
                             30000),
             "the chosen share's pane");
    QCOMPARE(PaneTexts(page).value(0), chosen);

    UiScript s;
    // Answers the mount dialog when it opens modally by picking drive M: and pressing mount, so
    // the script runs to its end without a person.
    s.OnModal("MountDialog", [](QWidget* w) {
      auto* dlg = static_cast<MountDialog*>(w);
      dlg->driveCombo->setCurrentIndex(dlg->driveCombo->findText(QStringLiteral("M:")));
      dlg->mountButton->click();
    });
    // Read again before each action, since the mount and the unmount each bring their own reload.
    before = page.reloaded;
    ClickLater(PaneButton(page, QStringLiteral("挂载到本地")));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QVERIFY2(Reloaded(page, before), "the reload after the mount");
    QVERIFY(kelpa::platform::fuse::IsMounted(bob.MountPath("M")));
    // The reload after the mount must keep the same row current rather than fall back to the first
    // share, and the pane must still show the chosen share with its unmount button.
    QCOMPARE(page.shareList->currentRow(), row);
    QCOMPARE(PaneTexts(page).value(0), chosen);
    QVERIFY2(PaneButton(page, QStringLiteral("卸载")), qPrintable(PaneTexts(page).join('/')));

    before = page.reloaded;
    PaneButton(page, QStringLiteral("卸载"))->click();
    QVERIFY2(Reloaded(page, before), "the reload after the unmount");
    // The FUSE mount under M is gone on the system, not only in the pane.
    QVERIFY(!kelpa::platform::fuse::IsMounted(bob.MountPath("M")));
    // The same checks after the unmount's reload: the row stays current, and the pane offers the
    // mount button again.
    QCOMPARE(page.shareList->currentRow(), row);
    QCOMPARE(PaneTexts(page).value(0), chosen);
    QVERIFY(PaneButton(page, QStringLiteral("挂载到本地")));
  }
};

UI_TEST_MAIN(SharesSelectionTest)
#include "shares_selection_test.moc"
