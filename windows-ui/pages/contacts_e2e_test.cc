// One road through the contacts page, end to end: bob asks alice over his
// pipe, alice accepts on her page, finds him with the web search, puts him
// under a new label and mounts his shared folder from his pane through the
// mount dialog (real FUSE mounts, at a drive letter and under the network
// path), reads a file from it and unmounts.
#include <QApplication>
#include <QComboBox>
#include <QRadioButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "app/main_frame.h"
#include "platform/fuse/testing.h"
#include "testing/contacts_testing.h"
#include "testing/peer.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::ButtonNamed;
using kp::testing::ClickLater;
using kp::testing::Control;
using kp::testing::LabelNamed;
using kp::testing::Peer;
using kp::testing::Type;
using kp::testing::UiScript;


namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
int MountsBelow(const std::string& dir) {
  return static_cast<int>(kelpa::platform::fuse::testing::TempHome::mountsBelow(dir).size());
}

}  // namespace

class ContactsE2ETest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::PeerWorld> world_;
  Peer* alice_ = nullptr;
  Peer* bob_ = nullptr;
  QPointer<MainFrame> frame_;
  ContactsPage* page_ = nullptr;

  // Shows the page again (the rail's click), and waits for its answer.
  void ShowContacts() {
    frame_->rail.onSelect(1);
    QVERIFY2(QTest::qWaitFor([&] { return page_->reloadsDone == page_->reloads; }, 30000),
             "the page's reload");
  }

 private slots:
  void initTestCase() {
    InitUiScale();
    world_ = std::make_unique<kp::testing::PeerWorld>(
        std::vector<kp::testing::PeerUser>{{"alice", "爱丽丝", "13800000041"}, {"bob", "鲍勃", "13800000042"}},
        /*friends=*/false);
    QVERIFY2(world_->error.empty(), world_->error.c_str());
    alice_ = world_->peer(0);
    bob_ = world_->peer(1);
    alice_->UseAsUi();
    frame_ = kp::testing::StartedFrame();
    QVERIFY2(frame_, "the frame's start-up request");
    page_ = &frame_->contactsPage;
  }

  void cleanupTestCase() {
    delete frame_.data();
    world_.reset();
  }

  void fromFriendRequestToAFileReadThroughTheFriendsShare() {
    // Bob asks over his pipe; alice's page counts it.
    QVERIFY2(!bob_->Ok("SendFriendRequest", {{"target_user_id", alice_->id}, {"message", "加个好友"}})
                  .is_null(),
             bob_->lastError.c_str());
    WAIT_FOR(frame_->rail.badges[1] == 1, "the badge counting bob's request");
    ShowContacts();
    QCOMPARE(page_->rows[0].text, QStringLiteral("新的朋友 (1)"));
    WAIT_FOR(LabelNamed(page_, QStringLiteral("鲍勃 (@bob)")), "bob's request in the pane");
    QVERIFY(LabelNamed(page_, QStringLiteral("加个好友")));

    // Alice accepts there; both list each other.
    ButtonNamed(page_, QStringLiteral("接受"))->click();
    WAIT_FOR(page_->friends.size() == 1, "bob among alice's friends on the page");
    QCOMPARE(page_->friends[0].user_id, bob_->id);
    QCOMPARE(kp::Agent().ListFriends().size(), size_t{1});
    nlohmann::json bobsFriends = bob_->Ok("ListFriends")["friends"];
    QVERIFY2(bobsFriends.size() == 1 && bobsFriends[0].value("user_id", "") == alice_->id,
             "alice among bob's friends");
    WAIT_FOR(frame_->rail.badges[1] == 0, "the badge cleared by its next poll");

    // The web-search row finds bob by his username.
    Type(page_->searchEdit, "bob");
    QCOMPARE(page_->rows.back().text, QStringLiteral("网络搜索：bob"));
    page_->contactList->setCurrentRow(static_cast<int>(page_->rows.size()) - 1);
    WAIT_FOR(ButtonNamed(page_, QStringLiteral("鲍勃  (@bob)")), "bob among the search results");
    QCOMPARE(page_->searchResults.at(0).user_id, bob_->id);
    page_->searchEdit->clear();

    // A new label "同事" from the label dialog holds bob.
    page_->contactList->setCurrentRow(kp::testing::RowOfFriend(*page_, bob_->id));
    WAIT_FOR(LabelNamed(page_, QStringLiteral("标签：无")), "bob's pane without labels");
    {
      UiScript s;
      s.Do([&] { ClickLater(ButtonNamed(page_, QStringLiteral("设置标签"))); })
          .OnModal("SetLabelsDialog", [](QWidget* dlg) {
            Type(Control<QLineEdit>(dlg, 1701), QStringLiteral("同事"));
            ClickLater(Control<QPushButton>(dlg, 1702));
          })
          .Wait([] { return !QApplication::activeModalWidget(); }, QStringLiteral("the dialog to end"));
      QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    }
    std::vector<kp::Label> labels = kp::Agent().ListLabels();
    QCOMPARE(labels.size(), size_t{1});
    QCOMPARE(labels[0].name, std::string("同事"));
    QCOMPARE(labels[0].member_ids, std::vector<std::string>{bob_->id});
    WAIT_FOR(LabelNamed(page_, QStringLiteral("标签：同事")), "the reloaded pane with the label");

    // Bob shares a folder with alice; she mounts it from his pane.
    const std::string folder = bob_->home() + "/资料";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/你好.txt") << "来自鲍勃的问候";
    nlohmann::json share = bob_->Ok("AddShare", {{"name", "资料"}, {"description", ""}, {"local_path", folder}});
    QVERIFY2(!share.is_null(), bob_->lastError.c_str());
    QVERIFY(!bob_->Ok("GrantShare", {{"share_id", share["share_id"]}, {"grantee_type", "friend"},
                                     {"grantee_id", alice_->id}, {"perm", "ro"}})
                 .is_null());
    WAIT_FOR(
        [&] {
          auto shares = kp::Agent().ListAccessibleShares();
          return shares.size() == 1 && shares[0].owner_online;
        }(),
        "bob's share, online");
    ShowContacts();
    page_->ShowFriendById(bob_->id);
    WAIT_FOR(LabelNamed(page_, QStringLiteral("资料 · 只读")), "bob's share in his pane");
    const std::string mounted = alice_->MountPath("M");
    {
      UiScript s;
      s.Do([&] { ClickLater(ButtonNamed(page_, QStringLiteral("挂载"))); })
          .OnModal("MountDialog", [](QWidget* dlg) {
            Control<QComboBox>(dlg, 1603)->setCurrentText(QStringLiteral("M:"));
            ClickLater(Control<QPushButton>(dlg, 1606));
          })
          .Wait([] { return !QApplication::activeModalWidget(); }, QStringLiteral("the mount to end the dialog"));
      QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    }
    WAIT_FOR(LabelNamed(page_, QStringLiteral("资料 · 只读 · 已挂载")), "the pane shows the share mounted");
    QCOMPARE(ReadWhole(mounted + "/你好.txt"), std::string("来自鲍勃的问候"));

    // "卸载" asks how it is mounted and unmounts it, off the UI thread: with
    // the agent stopped the click comes back at once.
    {
      kp::testing::PausedAgent paused(*alice_);
      ButtonNamed(page_, QStringLiteral("卸载"))->click();
      QVERIFY2(!paused.Resumed(), "the unmount waited for the stopped agent on the UI thread");
      QVERIFY2(!ButtonNamed(page_, QStringLiteral("卸载"))->isEnabled(), "卸载 is off while it runs");
    }
    WAIT_FOR(LabelNamed(page_, QStringLiteral("资料 · 只读")), "the pane after the unmount");
    QVERIFY(ButtonNamed(page_, QStringLiteral("挂载"))->isEnabled());
    WAIT_FOR(MountsBelow(alice_->home()) == 0, "nothing left mounted below alice's home");

    // Under its network path; "卸载" then ends that kind of mount.
    {
      UiScript s;
      s.Do([&] { ClickLater(ButtonNamed(page_, QStringLiteral("挂载"))); })
          .OnModal("MountDialog", [](QWidget* dlg) {
            Control<QRadioButton>(dlg, 1602)->click();
            ClickLater(Control<QPushButton>(dlg, 1606));
          })
          .Wait([] { return !QApplication::activeModalWidget(); }, QStringLiteral("the mount to end the dialog"));
      QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    }
    QCOMPARE(kp::Agent().MountInfo(share.value("share_id", "")).kind, 2);
    WAIT_FOR(ButtonNamed(page_, QStringLiteral("卸载")), "the pane shows the network-path mount");
    const auto points = kelpa::platform::fuse::testing::TempHome::mountsBelow(alice_->home());
    QCOMPARE(points.size(), size_t{1});
    QCOMPARE(ReadWhole(points[0] + "/你好.txt"), std::string("来自鲍勃的问候"));
    ButtonNamed(page_, QStringLiteral("卸载"))->click();
    WAIT_FOR(ButtonNamed(page_, QStringLiteral("挂载")), "the pane after the network-path unmount");
    QCOMPARE(kp::Agent().MountInfo(share.value("share_id", "")).kind, 0);
    WAIT_FOR(MountsBelow(alice_->home()) == 0, "the network-path mount gone");

    // A mount that ends after its dialog was closed shows in the pane too.
    {
      UiScript s;
      s.Do([&] { ClickLater(ButtonNamed(page_, QStringLiteral("挂载"))); })
          .OnModal("MountDialog", [](QWidget* dlg) {
            Control<QComboBox>(dlg, 1603)->setCurrentText(QStringLiteral("M:"));
            Control<QPushButton>(dlg, 1606)->click();
            static_cast<QDialog*>(dlg)->reject();
          })
          .Wait([] { return !QApplication::activeModalWidget(); }, QStringLiteral("the dialog to end"));
      QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    }
    WAIT_FOR(LabelNamed(page_, QStringLiteral("资料 · 只读 · 已挂载")), "the late mount in the pane");
    QCOMPARE(ReadWhole(mounted + "/你好.txt"), std::string("来自鲍勃的问候"));
    ButtonNamed(page_, QStringLiteral("卸载"))->click();
    WAIT_FOR(MountsBelow(alice_->home()) == 0, "the late mount gone");
  }
};

UI_TEST_MAIN(ContactsE2ETest)
#include "contacts_e2e_test.moc"
