// The chat-info dialog and the member picker, opened from the messages page
// of the main frame, against a real kelpa-server, the UI's agent (alice)
// and two friends' agents (bob and carol).
#include <QApplication>
#include <QTest>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "app/main_frame.h"
#include "dialogs/chat_info_dialog.h"
#include "dialogs/member_picker.h"
#include "testing/contacts_testing.h"
#include "testing/peer_agent.h"
#include "testing/ui_script.h"
#include "testing/ui_world.h"
#include "widgets/scale.h"

using kp::testing::ClickLater;
using kp::testing::Control;
using kp::testing::PeerAgent;
using kp::testing::TopModal;
using kp::testing::Type;
using kp::testing::UiScript;

namespace {

// It is eleven UTF-16 units long. Joined after "鲍勃、", it goes past the 13-unit limit of
// NewGroupName, so the group name gets cut.
const QString kCarol = QStringLiteral("卡罗琳·伊丽莎白·温莎");  // 11 characters

// Finds a label by how its text starts, which for the members line is "成员：". Returns an empty
// string when no label matches.
QString LabelText(QWidget* dialog, const QString& prefix) {
  for (QLabel* l : dialog->findChildren<QLabel*>())
    if (l->text().startsWith(prefix)) return l->text();
  return {};
}

// Clicks the row of list whose candidate is named name.
bool ClickRow(MemberPicker* picker, ClickListBox* list, const QString& name) {
  // List rows map to candidate indices through visibleRows for the left list, which the search
  // filters, and through selectedRows for the right list. A row's position i is its item index in
  // that list.
  const std::vector<int>& rows = list == picker->candidateList ? picker->visibleRows : picker->selectedRows;
  for (size_t i = 0; i < rows.size(); i++) {
    if (picker->candidates[rows[i]].name != name) continue;
    QRect r = list->visualItemRect(list->item(static_cast<int>(i)));
    // The click goes to the viewport at the item's centre, as a user's click would, rather than
    // selecting the item directly.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    return true;
  }
  return false;
}

// Saves a picture of w when KELPA_UI_SHOT_DIR names a folder.
void Shot(QWidget* w, const char* name) {
  const QString dir = qEnvironmentVariable("KELPA_UI_SHOT_DIR");
  if (!dir.isEmpty()) w->grab().save(dir + "/" + name);
}

// Returns a pointer into groups, so the vector must outlive the pointer's use. Callers that
// dereference it keep the result of Groups() in a local first.
const nlohmann::json* FindGroup(const std::vector<nlohmann::json>& groups, const std::string& id) {
  for (const auto& g : groups)
    if (g.value("group_id", "") == id) return &g;
  return nullptr;
}

std::vector<std::string> MemberIds(const nlohmann::json& g) {
  std::vector<std::string> out;
  for (const auto& m : g["members"]) out.push_back(m.value("user_id", ""));
  // The ids are sorted so that comparisons do not depend on the order the server lists members in.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

class ChatInfoDialogTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::UiWorld> world_;
  // bob and carol are agents for two friends, running alongside the UI's own agent, which belongs
  // to alice.
  std::unique_ptr<PeerAgent> bob_, carol_;
  std::string alice_, bobId_, carolId_;
  // A QPointer, so cleanupTestCase deletes nothing if the frame is already gone.
  QPointer<MainFrame> frame_;
  MessagesPage* page_ = nullptr;

  // Both helpers scan the page's loaded conversation list, not the server. Callers poll them with
  // qWaitFor after a reload.
  bool Listed(const std::string& key) {
    for (const auto& e : page_->conversations)
      if (e.key == key) return true;
    return false;
  }
  QString ListedName(const std::string& key) {
    for (const auto& e : page_->conversations)
      if (e.key == key) return e.name;
    return {};
  }
  // Opens the conversation and waits for its history.
  bool Open(const std::string& key, const QString& title) {
    page_->OpenConversation(key, title);
    return QTest::qWaitFor([&] { return page_->currentKey == key; }, 20000);
  }
  // Presses "…" and runs the script against the dialogs it opens; true when
  // every step ran and the dialog has ended.
  bool RunChatInfo(UiScript& s) {
    // The final step waits until no modal window is left. The script therefore finishes only once
    // the chat-info dialog and any box it opened have closed.
    s.Wait([] { return QApplication::activeModalWidget() == nullptr; }, QStringLiteral("the chat-info dialog to end"));
    // Button 3011 on the messages page opens the chat-info dialog. The press goes through
    // ClickLater because the dialog runs modally, and the script must already be running to answer
    // it.
    ClickLater(Control<QPushButton>(page_, 3011));
    if (!s.RunToEnd()) {
      qWarning("%s", qPrintable(s.failure));
      return false;
    }
    return true;
  }

 private slots:
  void initTestCase() {
    InitUiScale();
    world_ = std::make_unique<kp::testing::UiWorld>("alice", "Alice", "13800000001");
    alice_ = world_->userId();

    bob_ = world_->Friend("bob", "鲍勃", "13800000002");
    bobId_ = bob_->id;
    carol_ = world_->Friend("carol", kCarol.toStdString(), "13800000003");
    carolId_ = carol_->id;
    // bob's two messages give alice a one-to-one history, which the clearing case needs, and put
    // bob's conversation in the list.
    for (const char* body : {"早上好", "今天开会吗？"})
      bob_->Ok("SendMessage", {{"target_type", "user"}, {"target_id", alice_}, {"body", body}});

    frame_ = kp::testing::ShownFrame();
    page_ = &frame_->messagesPage;
    // The later cases build on this state and on one another, because QtTest runs the slots in the
    // order they are declared.
    QVERIFY2(QTest::qWaitFor([&] { return frame_->started && page_->conversations.size() == 2; }, 20000),
             "the page lists bob and carol");
  }

  void cleanupTestCase() {
    // The frame is deleted first, before the agents and the world it was started against are torn
    // down.
    delete frame_.data();
    bob_.reset();
    carol_.reset();
    world_.reset();
  }

  void groupNamesAreJoinedAndCut_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("expected");
    QTest::newRow("three") << QStringList{"张三", "李四", "王五"} << QStringLiteral("张三、李四、王五");
    QTest::newRow("twelve stay") << QStringList{"一二三四五", "六七八九十一"} << QStringLiteral("一二三四五、六七八九十一");
    QTest::newRow("thirteen cut") << QStringList{"一二三四五", "六七八九十一二"} << QStringLiteral("一二三四五、六七八九十一…");
    // An empty first name adds no separator.
    QTest::newRow("empty first") << QStringList{"", "李四"} << QStringLiteral("李四");
    // A character outside the basic plane is never cut in half.
    QTest::newRow("surrogate pair") << QStringList{QStringLiteral("一二三四五六七八九十一\U0001F600二")}
                                    << QStringLiteral("一二三四五六七八九十一…");
  }
  void groupNamesAreJoinedAndCut() {
    QFETCH(QStringList, names);
    QFETCH(QString, expected);
    QCOMPARE(NewGroupName(std::vector<QString>(names.begin(), names.end())), expected);
  }

  void aPeerNoLongerAFriendShowsTheTitle() {
    // gone-user is not a friend of alice, so the members line falls back to the title passed to
    // Open.
    QVERIFY(Open("user:gone-user", QStringLiteral("旧朋友")));
    UiScript s;
    s.OnModal("ChatInfoDialog", [&](QWidget* d) {
      QCOMPARE(LabelText(d, QStringLiteral("成员：")), QStringLiteral("成员：旧朋友"));
      // Every label uses plain text, so names that contain markup show literally.
      for (QLabel* l : d->findChildren<QLabel*>()) QCOMPARE(l->textFormat(), Qt::PlainText);
      QCOMPARE(Control<QPushButton>(d, 1952)->text(), QStringLiteral("发起群聊"));
      // A one-to-one chat gets neither the group-name edit nor the leave button.
      QVERIFY(!Control<QLineEdit>(d, 1955));
      QVERIFY(!Control<QPushButton>(d, 1954));
      QCOMPARE(d->windowTitle(), QStringLiteral("聊天信息"));
      static_cast<QDialog*>(d)->reject();
    });
    QVERIFY(RunChatInfo(s));
  }

  void thePickerFiltersOnlyTheLeftAndChoosingNobodyDoesNothing() {
    QVERIFY(Open("user:" + bobId_, QStringLiteral("鲍勃")));
    // Counted beforehand to show that choosing nobody creates no group.
    const size_t groupsBefore = bob_->Groups().size();
    UiScript s;
    s.OnModal("ChatInfoDialog", [&](QWidget* d) {
       QCOMPARE(LabelText(d, QStringLiteral("成员：")), QStringLiteral("成员：鲍勃"));
       ClickLater(Control<QPushButton>(d, 1952));
     })
        .OnModal("MemberPicker", [&](QWidget* w) {
          auto* p = static_cast<MemberPicker*>(w);
          QCOMPARE(p->windowTitle(), QStringLiteral("发起群聊"));
          // The peer is chosen in advance, so one person counts as chosen before any click, and
          // both friends are listed on the left.
          QCOMPARE(p->countLabel->text(), QStringLiteral("已选 1 人"));
          QCOMPARE(p->candidateList->count(), 2);
          QCOMPARE(p->selectedList->count(), 1);
          QCOMPARE(p->candidateList->visualItemRect(p->candidateList->item(0)).height(), Scaled(48));
          // The search filters only the left list: typing "卡罗" leaves only carol there, while bob
          // stays on the right.
          Type(p->searchEdit, QStringLiteral("卡罗"));
          QCOMPARE(p->candidateList->count(), 1);
          QCOMPARE(p->candidates[p->visibleRows[0]].name, kCarol);
          QCOMPARE(p->selectedList->count(), 1);  // bob stays chosen
          p->searchEdit->clear();
          QCOMPARE(p->candidateList->count(), 2);
          // Clicking bob on the right takes him off the chosen list, leaving nobody. Pressing done
          // with that empty choice returns to the chat-info dialog without creating a group.
          QVERIFY(ClickRow(p, p->selectedList, QStringLiteral("鲍勃")));
          QCOMPARE(p->countLabel->text(), QStringLiteral("已选 0 人"));
          QCOMPARE(p->selectedList->count(), 0);
          p->doneButton->click();
        })
        .Wait([] { return TopModal("ChatInfoDialog") != nullptr; }, QStringLiteral("the chat-info dialog again"))
        .Do([] { static_cast<QDialog*>(TopModal("ChatInfoDialog"))->reject(); });
    QVERIFY(RunChatInfo(s));
    QCOMPARE(page_->currentKey, "user:" + bobId_);
    QCOMPARE(bob_->Groups().size(), groupsBefore);
  }

  void aGroupStartedFromAChatIsNamedAfterItsMembersAndOpens() {
    QVERIFY(Open("user:" + bobId_, QStringLiteral("鲍勃")));
    // The picker lists friends in the agent's order; the name follows it.
    std::vector<kp::UserSummary> friends = kp::Agent().ListFriends();
    QCOMPARE(friends.size(), size_t{2});
    const QString expected = friends[0].user_id == bobId_ ? QStringLiteral("鲍勃、卡罗琳·伊丽莎白·…")
                                                          : QStringLiteral("卡罗琳·伊丽莎白·温莎、鲍…");
    UiScript s;
    s.OnModal("ChatInfoDialog", [&](QWidget* d) { ClickLater(Control<QPushButton>(d, 1952)); })
        .OnModal("MemberPicker", [&](QWidget* w) {
          auto* p = static_cast<MemberPicker*>(w);
          // carol joins bob, who was chosen in advance, so two people are chosen.
          QVERIFY(ClickRow(p, p->candidateList, kCarol));
          QCOMPARE(p->countLabel->text(), QStringLiteral("已选 2 人"));
          QCOMPARE(p->selectedList->count(), 2);
          Shot(p, "member_picker.png");
          p->doneButton->click();
        });
    QVERIFY(RunChatInfo(s));
    // The openKey set by OnGroupCreated makes the page open the new group. substr(6) strips the
    // "group:" prefix.
    QVERIFY2(QTest::qWaitFor([&] { return page_->currentKey.rfind("group:", 0) == 0; }, 20000),
             "the new group opened");
    const std::string groupId = page_->currentKey.substr(6);
    QCOMPARE(page_->titleLabel->text(), QStringLiteral("[群] ") + expected);
    QVERIFY2(QTest::qWaitFor([&] { return Listed(page_->currentKey); }, 20000), "the list shows the group");
    const auto groups = bob_->Groups();
    const nlohmann::json* g = FindGroup(groups, groupId);
    QVERIFY2(g, "bob is in the new group");
    QCOMPARE(QString::fromStdString((*g)["name"]), expected);
    // alice is in the group too, although only bob and carol were chosen.
    std::vector<std::string> want{alice_, bobId_, carolId_};
    std::sort(want.begin(), want.end());
    QCOMPARE(MemberIds(*g), want);
  }

  void renamingKeepsTheDialogOpenAndTheListReloadsAfter() {
    QVERIFY2(page_->currentKey.rfind("group:", 0) == 0, "the group of the previous case is open");
    const std::string key = page_->currentKey;
    UiScript s;
    s.OnModal("ChatInfoDialog", [&](QWidget* d) {
       QString members = LabelText(d, QStringLiteral("成员："));
       // The members line names all three people, alice under her display name "Alice".
       QVERIFY(members.contains(QStringLiteral("鲍勃")) && members.contains(kCarol) && members.contains("Alice"));
       auto* name = Control<QLineEdit>(d, 1955);
       // This is the name NewGroupName cut in the previous case.
       QVERIFY(name->text().endsWith(QStringLiteral("…")));
       Shot(d, "chat_info_group.png");
       // Blanks alone do nothing.
       name->setText(QStringLiteral("   "));
       // A direct click is enough for the blank name because OnRename returns before any box
       // appears. The real name uses ClickLater because its success box is modal.
       Control<QPushButton>(d, 1951)->click();
       // The surrounding blanks are trimmed before the rename is sent.
       name->setText(QStringLiteral("  爬山小组 "));
       ClickLater(Control<QPushButton>(d, 1951));
     })
        .Box()
        .Wait([] { return TopModal("ChatInfoDialog") != nullptr; }, QStringLiteral("the dialog still open"))
        .Do([&] { static_cast<QDialog*>(TopModal("ChatInfoDialog"))->reject(); });
    QVERIFY(RunChatInfo(s));
    // There is exactly one box, because the blank attempt showed none.
    QCOMPARE(s.boxes, QStringList{QStringLiteral("群名称已更新")});
    // The list shows the new name only after the dialog ends, so it is polled here for up to 20 s.
    QVERIFY2(QTest::qWaitFor([&] { return ListedName(key) == QStringLiteral("[群] 爬山小组"); }, 20000),
             "the list shows the new name");
    // So does the open conversation's header.
    QCOMPARE(page_->currentKey, key);
    QCOMPARE(page_->titleLabel->text(), QStringLiteral("[群] 爬山小组"));
    QCOMPARE(page_->currentTitle, QStringLiteral("[群] 爬山小组"));
    const auto groups = bob_->Groups();
    QCOMPARE(QString::fromStdString((*FindGroup(groups, key.substr(6)))["name"]), QStringLiteral("爬山小组"));
  }

  void enterInTheGroupNameSavesIt() {
    QVERIFY2(page_->currentKey.rfind("group:", 0) == 0, "the group of the previous case is open");
    const std::string key = page_->currentKey;
    UiScript s;
    s.OnModal("ChatInfoDialog", [&](QWidget* d) {
       auto* name = Control<QLineEdit>(d, 1955);
       name->setText(QStringLiteral("登山小组"));
       // Return in the name edit triggers the same rename as the save button.
       QTest::keyClick(name, Qt::Key_Return);
     })
        .Box()
        .Wait([] { return TopModal("ChatInfoDialog") != nullptr; }, QStringLiteral("the dialog still open"))
        .Do([&] { static_cast<QDialog*>(TopModal("ChatInfoDialog"))->reject(); });
    QVERIFY(RunChatInfo(s));
    QCOMPARE(s.boxes, QStringList{QStringLiteral("群名称已更新")});
    QVERIFY2(QTest::qWaitFor([&] { return ListedName(key) == QStringLiteral("[群] 登山小组"); }, 20000),
             "the list shows the new name");
  }

  void anAddedMemberReceivesTheGroupsMessages() {
    // The group is created directly through alice's agent with bob in it, so the picker has only
    // carol left to offer.
    kp::Group g = kp::Agent().CreateGroup("读书会", {bobId_});
    const std::string key = "group:" + g.group_id;
    QVERIFY(Open(key, QStringLiteral("[群] 读书会")));
    UiScript s;
    s.OnModal("ChatInfoDialog", [&](QWidget* d) { ClickLater(Control<QPushButton>(d, 1952)); })
        .OnModal("MemberPicker", [&](QWidget* w) {
          auto* p = static_cast<MemberPicker*>(w);
          QCOMPARE(p->windowTitle(), QStringLiteral("添加成员"));
          QCOMPARE(p->candidateList->count(), 1);  // bob is a member already
          QCOMPARE(p->countLabel->text(), QStringLiteral("已选 0 人"));
          QVERIFY(ClickRow(p, p->candidateList, kCarol));
          p->doneButton->click();
        });
    QVERIFY(RunChatInfo(s));
    QVERIFY2(FindGroup(carol_->Groups(), g.group_id), "carol is in the group");
    // A message bob sends after carol is added must reach carol's agent, which shows that her
    // membership took effect.
    bob_->Ok("SendMessage", {{"target_type", "group"}, {"target_id", g.group_id}, {"body", "欢迎卡罗琳"}});
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   auto b = carol_->Bodies(key);
                   return std::find(b.begin(), b.end(), "欢迎卡罗琳") != b.end();
                 },
                 20000),
             "carol's agent has bob's group message");

    // Every friend is a member now.
    UiScript again;
    again.OnModal("ChatInfoDialog", [&](QWidget* d) { ClickLater(Control<QPushButton>(d, 1952)); })
        .Box()
        .Do([&] { static_cast<QDialog*>(TopModal("ChatInfoDialog"))->reject(); });
    // With every friend already a member, the picker never opens. The box leaves the dialog open,
    // so the script rejects it afterwards.
    QVERIFY(RunChatInfo(again));
    QCOMPARE(again.boxes, QStringList{QStringLiteral("没有可添加的好友")});
  }

  void leavingDropsTheGroupFromTheList() {
    kp::Group g = kp::Agent().CreateGroup("临时群", {bobId_});
    const std::string key = "group:" + g.group_id;
    // A group made without going through the page appears in the list only after a reload.
    page_->Reload();
    QVERIFY2(QTest::qWaitFor([&] { return Listed(key); }, 20000), "the list shows the group");
    QVERIFY(Open(key, QStringLiteral("[群] 临时群")));
    UiScript s;
    // The first confirmation is cancelled and leaves the dialog up. The second is accepted, and
    // the group is left.
    s.OnModal("ChatInfoDialog", [&](QWidget* d) { ClickLater(Control<QPushButton>(d, 1954)); })
        .Box(QMessageBox::Cancel)
        .Wait([] { return TopModal("ChatInfoDialog") != nullptr; }, QStringLiteral("the dialog after Cancel"))
        .Do([] { ClickLater(Control<QPushButton>(TopModal("ChatInfoDialog"), 1954)); })
        .Box(QMessageBox::Ok);
    QVERIFY(RunChatInfo(s));
    QCOMPARE(s.boxes, (QStringList{QStringLiteral("确定退出该群聊？"), QStringLiteral("确定退出该群聊？")}));
    QVERIFY2(QTest::qWaitFor([&] { return !Listed(key); }, 20000), "the group left the list");
    // It is closed with it; the first row opens as after the first load.
    QVERIFY2(QTest::qWaitFor([&] { return !page_->currentKey.empty(); }, 20000), "a conversation open again");
    QVERIFY(page_->currentKey != key);
    QCOMPARE(page_->currentKey, page_->visibleConversations.at(0).key);
    QCOMPARE(page_->titleLabel->text(), page_->visibleConversations.at(0).name);
    const auto groups = bob_->Groups();
    const nlohmann::json* left = FindGroup(groups, g.group_id);
    QVERIFY(left);
    std::vector<std::string> want{bobId_};
    // bob's copy of the group keeps only bob as a member.
    QCOMPARE(MemberIds(*left), want);

    // The group is no longer alice's: nothing of it loads, every friend is a
    // candidate, and renaming fails with the server's text; the dialog stays.
    QVERIFY(Open(key, QStringLiteral("[群] 临时群")));
    // Recorded so the check below can show that neither the cancelled picker nor the refused
    // rename changes the reload count.
    const int reloads = page_->reloads;
    UiScript after;
    after.OnModal("ChatInfoDialog", [&](QWidget* d) {
           QCOMPARE(LabelText(d, QStringLiteral("成员：")), QStringLiteral("成员："));
           QVERIFY(Control<QLineEdit>(d, 1955)->text().isEmpty());
           ClickLater(Control<QPushButton>(d, 1952));
         })
        .OnModal("MemberPicker", [&](QWidget* w) {
          // The empty group record has no members to leave out, so both friends are offered.
          QCOMPARE(static_cast<MemberPicker*>(w)->candidateList->count(), 2);
          static_cast<QDialog*>(w)->reject();
        })
        .Wait([] { return TopModal("ChatInfoDialog") != nullptr; }, QStringLiteral("the chat-info dialog again"))
        .Do([] {
          QWidget* d = TopModal("ChatInfoDialog");
          Control<QLineEdit>(d, 1955)->setText(QStringLiteral("还是我的群"));
          ClickLater(Control<QPushButton>(d, 1951));
        })
        .Box()
        .Wait([] { return TopModal("ChatInfoDialog") != nullptr; }, QStringLiteral("the dialog after the error"))
        .Do([] { static_cast<QDialog*>(TopModal("ChatInfoDialog"))->reject(); });
    QVERIFY(RunChatInfo(after));
    QCOMPARE(after.boxes.size(), 1);
    QVERIFY2(after.boxes[0].contains(QStringLiteral("group not found")), qPrintable(after.boxes[0]));
    QCOMPARE(page_->reloads, reloads);
  }

  // In bob's group alice is a plain member: adding and renaming are the
  // owner's and admins', and the server's reason shows; the dialog stays.
  void aPlainMemberIsToldSheMayNotAddOrRename() {
    // bob creates the group with alice as an initial member, which makes alice a plain member of
    // it.
    const std::string gid = bob_->Ok("CreateGroup", {{"name", "鲍勃的群"}, {"initial_member_ids", {alice_}}})["group_id"];
    const std::string key = "group:" + gid;
    page_->Reload();
    QVERIFY2(QTest::qWaitFor([&] { return Listed(key); }, 20000), "the list shows bob's group");
    QVERIFY(Open(key, QStringLiteral("[群] 鲍勃的群")));
    UiScript s;
    s.OnModal("ChatInfoDialog", [&](QWidget* d) { ClickLater(Control<QPushButton>(d, 1952)); })
        .OnModal("MemberPicker", [&](QWidget* w) {
          auto* p = static_cast<MemberPicker*>(w);
          QVERIFY(ClickRow(p, p->candidateList, kCarol));
          p->doneButton->click();
        })
        .Box()
        .Wait([] { return TopModal("ChatInfoDialog") != nullptr; }, QStringLiteral("the dialog after the refusal"))
        .Do([] {
          QWidget* d = TopModal("ChatInfoDialog");
          Control<QLineEdit>(d, 1955)->setText(QStringLiteral("我的群"));
          ClickLater(Control<QPushButton>(d, 1951));
        })
        .Box()
        .Wait([] { return TopModal("ChatInfoDialog") != nullptr; }, QStringLiteral("the dialog after the second"))
        .Do([] { static_cast<QDialog*>(TopModal("ChatInfoDialog"))->reject(); });
    QVERIFY(RunChatInfo(s));
    // There is one box per refusal, the add first and the rename second. Neither refusal closed
    // the dialog.
    QCOMPARE(s.boxes.size(), 2);
    QVERIFY2(s.boxes[0].contains(QStringLiteral("only the group owner or an admin can add members")),
             qPrintable(s.boxes[0]));
    QVERIFY2(s.boxes[1].contains(QStringLiteral("only the group owner or an admin can rename the group")),
             qPrintable(s.boxes[1]));
    const auto groups = bob_->Groups();
    const nlohmann::json* g = FindGroup(groups, gid);
    QVERIFY(g);
    std::vector<std::string> want{alice_, bobId_};
    std::sort(want.begin(), want.end());
    // Nothing changed on the server: the members are still alice and bob, under the original name.
    QCOMPARE(MemberIds(*g), want);
    QCOMPARE(QString::fromStdString((*g)["name"]), QStringLiteral("鲍勃的群"));
  }

  void clearingEmptiesTheOpenConversation() {
    const std::string key = "user:" + bobId_;
    QVERIFY(Open(key, QStringLiteral("鲍勃")));
    // These are bob's two messages from initTestCase.
    QVERIFY2(QTest::qWaitFor([&] { return page_->messages.size() >= 2; }, 20000), "bob's history");
    UiScript s;
    s.OnModal("ChatInfoDialog", [&](QWidget* d) { ClickLater(Control<QPushButton>(d, 1953)); })
        .Box(QMessageBox::Ok);
    QVERIFY(RunChatInfo(s));
    QCOMPARE(s.boxes, QStringList{QStringLiteral("确定清空本会话的聊天记录？")});
    QVERIFY2(QTest::qWaitFor([&] { return page_->messages.empty() && page_->messageList->count() == 0; }, 20000),
             "the page's list emptied");
    // The agent's stored history is empty too, not only the page's view of it.
    QVERIFY(kp::Agent().GetConversation(key).empty());
  }
};

UI_TEST_MAIN(ChatInfoDialogTest)
#include "chat_info_dialog_test.moc"
