// The shares page against real agents and real FUSE mounts: alice shares a
// folder from her page and grants it to bob in the access picker; bob mounts
// it from his page with the mount dialog. The UI is pointed at whichever of
// the two is acting; each has a page of their own.
#include <QApplication>
#include <QFile>
#include <QTest>
#include <filesystem>
#include <cstring>
#include <fstream>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "dialogs/add_share_dialog.h"
#include "dialogs/mount_dialog.h"
#include "dialogs/share_access_picker.h"
#include "pages/shares_page.h"
#include "platform/fuse/folder.h"
#include "testing/peer.h"
#include "testing/shares_testing.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::ChooserAnswers;
using kp::testing::ClickLater;
using kp::testing::PaneButton;
using kp::testing::PaneTexts;
using kp::testing::Peer;
using kp::testing::UiScript;

namespace {

namespace fs = std::filesystem;

// kind:title|subtitle of every row.
QStringList Rows(const SharesPage& p) {
  // Each row becomes "kind:title", or "kind:title|subtitle" when the subtitle is non-empty, so
  // expected lists read as the ShareRowKind number (0 header, 1 own, 2 accessible, 3 notice, 4
  // toggle) followed by the row text.
  QStringList out;
  for (const ShareRow& r : p.rows)
    out << QStringLiteral("%1:%2").arg(r.kind).arg(r.subtitle.isEmpty() ? r.title : r.title + "|" + r.subtitle);
  return out;
}

// Where screenshots go when KELPA_UI_SHOT_DIR is set; empty otherwise.
QString ShotPath(const char* name) {
  // An unset or empty variable gives an empty path, and every caller skips grab().save() on an
  // empty path, so screenshots are written only when a directory is set.
  QString dir = qEnvironmentVariable("KELPA_UI_SHOT_DIR");
  return dir.isEmpty() ? QString() : dir + "/" + name;
}

QByteArray ReadAll(const std::string& path) {
  QFile f(QString::fromStdString(path));
  // A file that cannot be opened reads as "<unreadable>" instead of an empty array, so a failed
  // comparison shows the open failed rather than looking like an empty file.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

}  // namespace

// QtTest runs the private slots in declaration order against one shared PeerWorld, and later slots
// rely on what earlier ones left: the share named 照片 with description 家庭相册, bob's grant on it and
// the expanded state of each page.
class SharesPageTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::PeerWorld> world_;
  Peer* alice_ = nullptr;
  Peer* bob_ = nullptr;
  // One page per user for the whole run, so each page keeps its own rows, selection and toggles
  // between slots.
  std::unique_ptr<SharesPage> alicePage_, bobPage_;
  Peer* ui_ = nullptr;
  std::string photos_;  // alice's folder

  // UseAsUi re-points the UI at the given user's agent only when someone else was acting; every
  // slot goes through As before touching a page so the page's agent calls reach the right user.
  SharesPage& As(Peer& user) {
    if (ui_ != &user) user.UseAsUi();
    ui_ = &user;
    return &user == alice_ ? *alicePage_ : *bobPage_;
  }
  // Waits until a reload after before has come and its pane is built.
  static bool Reloaded(SharesPage& p, int before) {
    // reloaded alone is not enough: after OnReloaded an accessible share's pane may still wait for
    // its mount state, and its texts and buttons exist only once PaneWaiting turns false. Gives up
    // after 30 s.
    return QTest::qWaitFor([&] { return p.reloaded > before && !p.PaneWaiting(); }, 30000);
  }
  // Reloads and waits for the answer.
  bool Reload(SharesPage& p) {
    // Taken before Reload so that a reload which finished earlier cannot satisfy the wait.
    const int before = p.reloaded;
    p.Reload();
    return Reloaded(p, before);
  }
  std::vector<kp::GrantRecord> AliceGrants() {
    // Reads grants from alice's agent through ListMyShares rather than from the page, flattening
    // the grants of every share into one list, so the checks see what the agent recorded.
    nlohmann::json r = alice_->Ok("ListMyShares");
    std::vector<kp::GrantRecord> out;
    for (const auto& s : r["shares"])
      for (const auto& g : s["grants"]) out.push_back(kp::ParseGrantRecord(g));
    return out;
  }
  // Opens the mount dialog from bob's pane and mounts at M:, or under the
  // network path.
  bool MountAtM(SharesPage& page, bool networkPath = false) {
    QPushButton* mount = PaneButton(page, QStringLiteral("挂载到本地"));
    // The button is disabled while the owner is offline; no dialog would then open for the script
    // to answer, so this returns false at once.
    if (!mount || !mount->isEnabled()) return false;
    UiScript s;
    // When the modal MountDialog shows, the handler picks either the network-path radio or "M:" in
    // the drive combo, then presses mount.
    s.OnModal("MountDialog", [networkPath](QWidget* w) {
      auto* dlg = static_cast<MountDialog*>(w);
      if (networkPath)
        dlg->uncRadio->click();
      else
        dlg->driveCombo->setCurrentIndex(dlg->driveCombo->findText(QStringLiteral("M:")));
      dlg->mountButton->click();
    });
    const int before = page.reloaded;
    // The click opens a modal dialog, so it is queued with ClickLater and answered while RunToEnd
    // runs the script, unlike the plain click in UnmountFromPage, which opens no dialog.
    ClickLater(mount);
    if (!s.RunToEnd()) {
      qWarning("%s", qPrintable(s.failure));
      return false;
    }
    // The mount ends in a page reload; waiting for it means the pane already shows the mount point
    // and 卸载 when the caller checks.
    return Reloaded(page, before);
  }
  bool UnmountFromPage(SharesPage& page) {
    QPushButton* unmount = PaneButton(page, QStringLiteral("卸载"));
    if (!unmount) return false;
    const int before = page.reloaded;
    unmount->click();
    return Reloaded(page, before);
  }
  // Opens alice's picker and clicks bob's pill once (adding him first when
  // he is not chosen), then saves.
  bool FlipBobInPicker(SharesPage& page) {
    QPushButton* open = PaneButton(page, QStringLiteral("设置访问权限"));
    if (!open) return false;
    UiScript s;
    s.OnModal("ShareAccessPicker", [&](QWidget* w) {
      auto* p = static_cast<ShareAccessPicker*>(w);
      // Candidates are matched by GranteeKey of type and id, the same key selected uses, so bob is
      // found wherever his row sits.
      const std::string bob = GranteeKey("friend", bob_->id);
      // Maps a list of candidate indexes, one per visible row, to the visible row holding bob, or
      // -1 when he is not there.
      auto rowOf = [&](const std::vector<int>& rows) {
        for (size_t r = 0; r < rows.size(); r++)
          if (GranteeKey(p->candidates[rows[r]].type, p->candidates[rows[r]].id) == bob) return int(r);
        return -1;
      };
      // The x position matters: the candidate list is clicked near its left to add bob, the grant
      // list 80 scaled pixels from its right edge, where the click toggles his permission.
      auto click = [](ClickListBox* list, int row, int x) {
        QRect r = list->visualItemRect(list->item(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(x, r.center().y()));
      };
      // Bob is added only when not yet selected, so the first call grants him read-only and a
      // later call, on his existing grant, only flips ro to rw.
      if (!p->selected.count(bob)) click(p->candidateList, rowOf(p->candidateRows), Scaled(60));
      click(p->grantList, rowOf(p->grantRows), p->grantList->viewport()->width() - Scaled(80));
      p->saveButton->click();
    });
    const int before = page.reloaded;
    ClickLater(open);
    if (!s.RunToEnd()) {
      qWarning("%s", qPrintable(s.failure));
      return false;
    }
    return Reloaded(page, before);
  }

 private slots:
  void initTestCase() {
    // Scaling is set up before any page is built, since every size compared below goes through
    // Scaled.
    InitUiScale();
    // Two users who are friends, each with an agent of their own; error is non-empty when setting
    // them up failed.
    world_ = std::make_unique<kp::testing::PeerWorld>(
        std::vector<kp::testing::PeerUser>{{"alice", "爱丽丝", "13800000031"}, {"bob", "鲍勃", "13800000032"}},
        /*friends=*/true);
    QVERIFY2(world_->error.empty(), world_->error.c_str());
    alice_ = world_->peer(0);
    bob_ = world_->peer(1);
    // The folder alice shares; hello.txt is what bob later reads through his mount.
    photos_ = alice_->home() + "/照片";
    fs::create_directories(photos_);
    std::ofstream(photos_ + "/hello.txt") << "你好，鲍勃";
    // Both pages are shown at 904x660 scaled so rows and panes get real geometry for the height
    // and width checks.
    for (auto* page : {&alicePage_, &bobPage_}) {
      *page = std::make_unique<SharesPage>();
      (*page)->resize(Scaled(904), Scaled(660));
      (*page)->show();
    }
  }

  void cleanupTestCase() {
    alicePage_.reset();
    bobPage_.reset();
    world_.reset();
  }

  void anEmptyPageShowsBothNotices() {
    SharesPage& page = As(*alice_);
    QVERIFY2(Reload(page), "alice's first reload");
    // Neither user has shares yet, so each section is its header followed by a notice row.
    QCOMPARE(Rows(page), (QStringList{"0:我的共享", "3:暂无共享，点右上角 + 添加", "0:可访问的共享",
                                      "3:暂无可访问的共享"}));
    // Headers are 28 and notices 26 pixels high before scaling.
    const int heights[] = {28, 26, 28, 26};
    for (int i = 0; i < 4; i++)
      QCOMPARE(page.shareList->visualItemRect(page.shareList->item(i)).height(), Scaled(heights[i]));
    // No row is selected (currentRow stays -1), so the detail area has no texts.
    QVERIFY(PaneTexts(page).isEmpty());
    QCOMPARE(page.NextCommandId(), 6000);
    QCOMPARE(page.shareList->currentRow(), -1);
  }

  void aliceSharesAFolderAndBobMountsItReadOnlyThenReadWrite() {
    // Alice adds the folder: picker, then the add-share dialog.
    SharesPage& a = As(*alice_);
    // The chooser returns photos_ only when asked with the add button's title; any other title
    // gets an empty string, which cancels.
    ChooserAnswers folder({.folder = [&](QWidget*, const QString& title) {
      return title == QStringLiteral("选择要共享的目录") ? QString::fromStdString(photos_).toStdU16String()
                                                          : std::u16string();
    }});
    UiScript add;
    add.OnModal("AddShareDialog", [](QWidget* w) {
      auto* dlg = static_cast<AddShareDialog*>(w);
      QCOMPARE(w->windowTitle(), QStringLiteral("添加共享目录"));
      // The proposed name is the folder's last path component.
      QCOMPARE(dlg->nameEdit->text(), QStringLiteral("照片"));
      dlg->descriptionEdit->setPlainText(QStringLiteral("家庭相册"));
      dlg->createButton->click();
    });
    int before = a.reloaded;
    ClickLater(a.addButton);
    QVERIFY2(add.RunToEnd(), qPrintable(add.failure));
    QTRY_VERIFY2_WITH_TIMEOUT(a.reloaded > before, "alice's reload after AddShare", 30000);
    QCOMPARE(Rows(a), (QStringList{"0:我的共享", "1:照片|家庭相册", "0:可访问的共享", "3:暂无可访问的共享"}));
    // With no grants yet the pane reads 尚未授权任何人.
    QCOMPARE(PaneTexts(a), (QStringList{"照片", "家庭相册", "目录：" + QString::fromStdString(photos_), "已授权",
                                        "尚未授权任何人"}));
    QVERIFY(a.findChild<ShareTile*>(QStringLiteral("id4104")));

    // She grants bob read-only in the access picker.
    QVERIFY2(FlipBobInPicker(a), "alice's picker granting bob");
    // AliceGrants asks the agent afresh on each call, so these check what the picker saved.
    QCOMPARE(AliceGrants().size(), size_t{1});
    QCOMPARE(AliceGrants()[0].perm, std::string("ro"));
    QVERIFY2(PaneTexts(a).contains(QStringLiteral("鲍勃  ·  只读")), qPrintable(PaneTexts(a).join('/')));
    QCOMPARE(Rows(a)[1], QStringLiteral("1:照片|家庭相册"));
    if (!ShotPath("shares_page_own.png").isEmpty()) a.grab().save(ShotPath("shares_page_own.png"));

    // Bob sees it among the shares he may use, and mounts it at M:.
    SharesPage& b = As(*bob_);
    // Reloads bob's page until alice's share shows as online, giving up after 30 s.
    QTRY_VERIFY2_WITH_TIMEOUT(Reload(b) && Rows(b).contains(QStringLiteral("2:照片|只读 · 在线")),
                              "alice's share online on bob's page", 30000);
    QCOMPARE(Rows(b), (QStringList{"0:我的共享", "3:暂无共享，点右上角 + 添加", "0:可访问的共享",
                                   "2:照片|只读 · 在线"}));
    QCOMPARE(PaneTexts(b), (QStringList{"照片", "家庭相册", "所有者：爱丽丝", "权限：只读        状态：在线"}));
    // The local directory that a mount at M: maps to, checked below with IsMounted.
    const std::string m = bob_->MountPath("M");
    QVERIFY2(MountAtM(b), "bob's mount through the mount dialog");
    QVERIFY(kelpa::platform::fuse::IsMounted(m));
    QVERIFY2(PaneTexts(b).contains(QStringLiteral("挂载点：~/kelpa/M")), qPrintable(PaneTexts(b).join('/')));
    if (!ShotPath("shares_page_mounted.png").isEmpty()) b.grab().save(ShotPath("shares_page_mounted.png"));
    QCOMPARE(ReadAll(m + "/hello.txt"), QByteArray("你好，鲍勃"));
    // While mounted, M: is no longer offered as a free letter.
    QVERIFY(!MountDialog::FreeDriveLetters().contains(QStringLiteral("M:")));
    {
      QFile w(QString::fromStdString(m + "/from-bob.txt"));
      // Opening for writing has to fail, since bob's grant is read-only.
      QVERIFY2(!w.open(QIODevice::WriteOnly), "a write through a read-only grant");
    }
    // With bob's agent stopped, building the pane and unmounting wait for
    // it off the UI thread: the window stays live.
    {
      // Bob's agent is paused for this block; ShowAccessibleShare must return with the pane empty
      // and waiting, and Resumed staying false shows the call did not sit until the agent ran
      // again.
      kp::testing::PausedAgent paused(*bob_);
      b.ShowAccessibleShare(0);
      QVERIFY2(!paused.Resumed(), "the pane waited for the stopped agent on the UI thread");
      QVERIFY(b.PaneWaiting() && PaneTexts(b).isEmpty());
    }
    // After the paused block the pane must finish within 30 s and offer 卸载, since the share is
    // mounted.
    QVERIFY2(QTest::qWaitFor([&] { return !b.PaneWaiting(); }, 30000), "the pane once the agent runs");
    QVERIFY(PaneButton(b, QStringLiteral("卸载")));
    {
      kp::testing::PausedAgent paused(*bob_);
      const int before = b.reloaded;
      PaneButton(b, QStringLiteral("卸载"))->click();
      QVERIFY2(!paused.Resumed(), "the unmount waited for the stopped agent on the UI thread");
      // The button stays disabled while the unmount runs, so a second click cannot start another.
      QVERIFY2(!PaneButton(b, QStringLiteral("卸载"))->isEnabled(), "卸载 is off while it runs");
      paused.Resume();
      QVERIFY2(Reloaded(b, before), "the reload after the unmount");
    }
    QVERIFY(!kelpa::platform::fuse::IsMounted(m));
    QVERIFY(PaneButton(b, QStringLiteral("挂载到本地")));

    // A mount that ends after its dialog was closed still shows on the page.
    {
      UiScript s;
      // The dialog is rejected right after mount is pressed, before the mount ends; the page must
      // still reload and show 卸载 once the mount finishes.
      s.OnModal("MountDialog", [](QWidget* w) {
         auto* dlg = static_cast<MountDialog*>(w);
         dlg->driveCombo->setCurrentIndex(dlg->driveCombo->findText(QStringLiteral("M:")));
         dlg->mountButton->click();
         dlg->reject();
       }).Wait([] { return !QApplication::activeModalWidget(); }, QStringLiteral("the dialog to end"));
      const int before = b.reloaded;
      ClickLater(PaneButton(b, QStringLiteral("挂载到本地")));
      QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
      QVERIFY2(Reloaded(b, before), "the reload after the late mount");
      QVERIFY2(PaneButton(b, QStringLiteral("卸载")), qPrintable(PaneTexts(b).join('/')));
      QVERIFY(kelpa::platform::fuse::IsMounted(m));
    }
    QVERIFY2(UnmountFromPage(b), "bob's unmount after the late mount");
    QVERIFY(!kelpa::platform::fuse::IsMounted(m));

    // Read-write after alice flips the pill; bob's write lands in her folder.
    SharesPage& a2 = As(*alice_);
    // As switches the UI back to alice, and her page reloads so its pane shows the current share
    // before the picker opens.
    QVERIFY(Reload(a2));
    QVERIFY2(FlipBobInPicker(a2), "alice's picker switching bob to rw");
    // Bob's grant already existed, so the second flip changed ro to rw.
    QCOMPARE(AliceGrants()[0].perm, std::string("rw"));
    SharesPage& b2 = As(*bob_);
    QVERIFY(Reload(b2));
    QCOMPARE(Rows(b2).last(), QStringLiteral("2:照片|读写 · 在线"));
    QVERIFY2(MountAtM(b2), "bob's second mount");
    {
      QFile w(QString::fromStdString(m + "/from-bob.txt"));
      QVERIFY2(w.open(QIODevice::WriteOnly), qPrintable(w.errorString()));
      QCOMPARE(w.write("鲍勃写的"), qint64(strlen("鲍勃写的")));
    }
    // Bob's write through the FUSE mount lands in alice's real folder.
    QCOMPARE(ReadAll(photos_ + "/from-bob.txt"), QByteArray("鲍勃写的"));
    QVERIFY2(UnmountFromPage(b2), "bob's second unmount");
    QVERIFY(!kelpa::platform::fuse::IsMounted(m));

    // The network path mounts and unmounts from the page as well.
    const std::string net = bob_->MountPath("net/alice@照片");
    QVERIFY2(MountAtM(b2, true), "bob's network-path mount");
    QVERIFY(kelpa::platform::fuse::IsMounted(net));
    QVERIFY2(PaneTexts(b2).contains(QStringLiteral("挂载点：~/kelpa/net/alice@照片")),
             qPrintable(PaneTexts(b2).join('/')));
    QVERIFY2(UnmountFromPage(b2), "bob's network-path unmount");
    QVERIFY(!kelpa::platform::fuse::IsMounted(net));
  }

  void addingARefusedShareShowsWhy() {
    SharesPage& a = As(*alice_);
    const std::string other = alice_->home() + "/别的";
    fs::create_directories(other);
    std::u16string answer;
    // answer is captured by reference, so each later assignment changes what the chooser returns.
    ChooserAnswers folder({.folder = [&](QWidget*, const QString&) { return answer; }});
    // A cancelled folder picker does nothing.
    const int reloads = a.reloads;
    // answer is still empty, so the chooser cancels and no dialog opens.
    a.addButton->click();
    QVERIFY(!QApplication::activeModalWidget());

    // The root proposes no name, which the dialog refuses; a name that is
    // taken is refused by the server.
    answer = std::u16string(1, u'/');  // GCC 12 warns falsely on a one-character literal here
    UiScript s;
    s.OnModal("AddShareDialog", [](QWidget* w) {
       auto* dlg = static_cast<AddShareDialog*>(w);
       QCOMPARE(dlg->nameEdit->text(), QString());
       // A name of only spaces is refused by the dialog with a message box, after which the dialog
       // is still open and the script rejects it.
       dlg->nameEdit->setText(QStringLiteral("   "));
       ClickLater(dlg->createButton);
     })
        .Box()
        .OnModal("AddShareDialog", [](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    ClickLater(a.addButton);
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QCOMPARE(s.boxes, QStringList{QStringLiteral("共享名不能为空")});

    answer = QString::fromStdString(other).toStdU16String();
    UiScript dup;
    dup.OnModal("AddShareDialog", [](QWidget* w) {
         auto* dlg = static_cast<AddShareDialog*>(w);
         QCOMPARE(dlg->nameEdit->text(), QStringLiteral("别的"));
         // Trimmed, this is the name of alice's existing share, so the agent refuses it and the
         // box shows its error text as is.
         dlg->nameEdit->setText(QStringLiteral(" 照片 "));
         dlg->createButton->click();
       })
        .Box();
    ClickLater(a.addButton);
    QVERIFY2(dup.RunToEnd(), qPrintable(dup.failure));
    QCOMPARE(dup.boxes, QStringList{QStringLiteral("rpc error: code = AlreadyExists desc = a share with this name exists")});
    // Neither refused attempt led to a reload.
    QCOMPARE(a.reloads, reloads);
  }

  void enterInTheDescriptionPressesCreate() {
    AddShareDialog dlg;
    UiScript s;
    s.OnModal("AddShareDialog", [](QWidget* w) {
       auto* d = static_cast<AddShareDialog*>(w);
       d->descriptionEdit->setFocus();
       kp::testing::Type(d->descriptionEdit, QStringLiteral("周末的照片"));
       // Return inside the multi-line description ends the dialog as accepted rather than adding a
       // line.
       QTest::keyClick(d->descriptionEdit, Qt::Key_Return);
     }).Wait([] { return !QApplication::activeModalWidget(); }, QStringLiteral("Enter to end the dialog"));
    bool leftOpen = false;
    // Closes the dialog if it is still open once the script ends, and reports that in leftOpen.
    kp::testing::CloseWhenDone closer(s, &dlg, &leftOpen);
    // The default name comes from the folder path passed here.
    const int result = dlg.Run(nullptr, QStringLiteral("/home/a/照片"));
    QVERIFY2(s.failure.isEmpty() && !leftOpen, qPrintable(s.failure));
    QCOMPARE(result, int(QDialog::Accepted));
    QVERIFY(dlg.accepted);
    QCOMPARE(dlg.shareName, QStringLiteral("照片"));
    QCOMPARE(dlg.description, QStringLiteral("周末的照片"));
  }

  void theFilterMatchesNameAndDescription() {
    SharesPage& a = As(*alice_);
    QVERIFY(Reload(a));
    struct Case {
      QString filter;
      bool shown;
    } cases[] = {{QStringLiteral("照"), true}, {QStringLiteral("家庭"), true}, {QStringLiteral("xyz"), false}};
    for (const Case& c : cases) {
      // Setting the text rebuilds the rows at once; no reload happens.
      a.searchEdit->setText(c.filter);
      QCOMPARE(Rows(a)[1], c.shown ? QStringLiteral("1:照片|家庭相册") : QStringLiteral("3:暂无共享，点右上角 + 添加"));
    }
    a.searchEdit->clear();
    QCOMPARE(Rows(a)[1], QStringLiteral("1:照片|家庭相册"));
  }

  void textRules() {
    QVERIFY(SharesPage::MatchesFilter("", "a", "b"));
    QVERIFY(SharesPage::MatchesFilter("PHO", "Photos", ""));
    QVERIFY(SharesPage::MatchesFilter("trip", "x", "Summer TRIP"));
    QVERIFY(!SharesPage::MatchesFilter("z", "Photos", "trip"));
    QCOMPARE(AddShareDialog::DefaultShareName("/home/a/照片"), QStringLiteral("照片"));
    QCOMPARE(AddShareDialog::DefaultShareName("/home/a/docs/"), QStringLiteral("docs"));
    QCOMPARE(AddShareDialog::DefaultShareName("/"), QString());
    QCOMPARE(AddShareDialog::DefaultShareName("plain"), QStringLiteral("plain"));

    // This page is never shown and has no data from an agent; the name maps are filled by hand.
    SharesPage p;
    p.friendNames["f1"] = QStringLiteral("鲍勃");
    p.groupNames["g1"] = QStringLiteral("周末");
    p.labelNames["l1"] = QStringLiteral("同事");
    // An unknown group id falls back to "[群] 群聊", an unknown label to its prefix with an empty
    // name, and an unknown friend to the raw id.
    const std::pair<kp::GrantRecord, QString> grantees[] = {
        {{"public", "", "ro"}, QStringLiteral("所有人（我的好友）")},
        {{"group", "g1", "ro"}, QStringLiteral("[群] 周末")},
        {{"group", "g9", "ro"}, QStringLiteral("[群] 群聊")},
        {{"label", "l1", "ro"}, QStringLiteral("[分组] 同事")},
        {{"label", "l9", "ro"}, QStringLiteral("[分组] ")},
        {{"friend", "f1", "ro"}, QStringLiteral("鲍勃")},
        {{"friend", "f9", "ro"}, QStringLiteral("f9")},
    };
    for (const auto& [g, text] : grantees) QCOMPARE(p.GranteeLabel(g), text);
    kp::ShareRecord s;
    // Without a description the subtitle counts grants; any description replaces the count.
    QCOMPARE(p.OwnShareSubtitle(s), QStringLiteral("0 人/组授权"));
    s.grants = {{"public", "", "ro"}, {"friend", "f1", "rw"}};
    QCOMPARE(p.OwnShareSubtitle(s), QStringLiteral("2 人/组授权"));
    s.description = "desc";
    QCOMPARE(p.OwnShareSubtitle(s), QStringLiteral("desc"));

    // Perms other than "ro" read as read-write; a recorded-nowhere folder is
    // valid; names from others stay plain text.
    kp::AccessibleShare odd;
    // perm is left empty, and anything but "ro" reads as read-write.
    odd.name = "x";
    odd.owner_online = true;
    p.accessibleShares = {odd};
    kp::ShareRecord mine;
    mine.name = "<b>bold</b>";
    mine.description = "<i>" + std::string(300, 'x');
    p.myShares = {mine};
    // An empty recorded path marked valid makes the pane say 本机未记录路径.
    p.sharePaths = {""};
    p.pathValid = {true};
    p.RebuildList();
    QCOMPARE(Rows(p)[1], QStringLiteral("1:<b>bold</b>|<i>") + QString(300, 'x'));
    QCOMPARE(Rows(p)[3], QStringLiteral("2:x|读写 · 在线"));
    p.resize(Scaled(904), Scaled(660));
    p.Layout();  // a hidden page gets its resize event only when shown
    p.ShowOwnShare(0);
    QCOMPARE(PaneTexts(p)[0], QStringLiteral("<b>bold</b>"));
    QVERIFY(PaneTexts(p).contains(QStringLiteral("目录：（本机未记录路径）")));
    // The pane's text labels are the page's direct children named id65535; each is plain text, so
    // HTML in names shows literally.
    for (QLabel* l : p.findChildren<QLabel*>(QStringLiteral("id65535"), Qt::FindDirectChildrenOnly)) {
      QCOMPARE(l->textFormat(), Qt::PlainText);
      // A cut text shows in full as its tooltip, escaped.
      if (l->text().startsWith(QStringLiteral("<i>"))) QVERIFY(l->toolTip().contains(QStringLiteral("&lt;i&gt;xxx")));
    }
  }

  void theSplitterStopsAtItsLimits() {
    SharesPage p;
    p.resize(Scaled(904), Scaled(660));
    const struct {
      int delta, width;
    } drags[] = {{50, 318}, {1000, 560}, {-1000, 180}, {-5, 180}};
    for (const auto& d : drags) {
      p.OnSplitterDrag(Scaled(d.delta));
      QCOMPARE(p.listWidth, Scaled(d.width));
      QCOMPARE(p.shareList->width(), Scaled(d.width));
    }
  }

  void aGoneFolderIsStaleAndAStoppedOwnerOffline() {
    SharesPage& a = As(*alice_);
    // Removing the folder makes alice's share stale: it moves out of the list into a collapsed
    // toggle counting one share.
    fs::remove_all(photos_);
    QVERIFY(Reload(a));
    QCOMPARE(Rows(a), (QStringList{"0:我的共享", "4:失效共享 (1)", "0:可访问的共享", "3:暂无可访问的共享"}));
    QVERIFY2(PaneTexts(a).contains("目录：" + QString::fromStdString(photos_) + "（目录已失效）"),
             qPrintable(PaneTexts(a).join('/')));
    for (QLabel* l : a.findChildren<QLabel*>(QStringLiteral("id65535"), Qt::FindDirectChildrenOnly))
      if (l->text().startsWith(QStringLiteral("目录："))) QCOMPARE(a.LabelColor(l), kBadgeColor);
    // Selecting the toggle row expands its section under it; selecting row 1 again collapses it.
    a.shareList->setCurrentRow(1);
    QVERIFY(a.staleExpanded);
    QCOMPARE(Rows(a)[2], QStringLiteral("1:照片|目录已失效"));
    a.shareList->setCurrentRow(1);
    QVERIFY(!a.staleExpanded);

    SharesPage& b = As(*bob_);
    // With alice's agent stopped her share turns offline on bob's page; this may take up to 60 s.
    alice_->StopAgent();
    QTRY_VERIFY2_WITH_TIMEOUT(Reload(b) && Rows(b).contains(QStringLiteral("4:离线共享 (1)")),
                              "alice's share offline on bob's page", 60000);
    QCOMPARE(Rows(b), (QStringList{"0:我的共享", "3:暂无共享，点右上角 + 添加", "0:可访问的共享",
                                   "4:离线共享 (1)"}));
    QPushButton* mount = PaneButton(b, QStringLiteral("挂载到本地"));
    QVERIFY(mount);
    // The mount button stays in the pane but is disabled while the owner is offline.
    QVERIFY(!mount->isEnabled());
    QVERIFY(PaneTexts(b).contains(QStringLiteral("权限：读写        状态：离线")));
    // Selecting the offline toggle expands its section, showing the share as the last row.
    b.shareList->setCurrentRow(3);
    QCOMPARE(Rows(b).last(), QStringLiteral("2:照片|读写 · 离线"));
    // A filter that leaves only offline shares keeps the toggle, no notice.
    b.searchEdit->setText(QStringLiteral("家庭"));
    // A filter matching only offline shares keeps the toggle and its expanded rows, with no notice
    // row.
    QCOMPARE(Rows(b).mid(2), (QStringList{"0:可访问的共享", "4:离线共享 (1)", "2:照片|读写 · 离线"}));
    b.searchEdit->setText(QStringLiteral("xyz"));
    // When nothing matches, the toggle goes and the section shows its notice.
    QCOMPARE(Rows(b).mid(2), (QStringList{"0:可访问的共享", "3:暂无可访问的共享"}));
    b.searchEdit->clear();
    if (!ShotPath("shares_page_offline.png").isEmpty()) b.grab().save(ShotPath("shares_page_offline.png"));
  }
};

UI_TEST_MAIN(SharesPageTest)
#include "shares_page_test.moc"
