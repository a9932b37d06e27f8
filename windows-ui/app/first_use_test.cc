// What a new user meets first, on a real X server with a window manager
// (focus goes only to an active window) and against real agents: alice (the
// UI's user), her friend bob who shares "相册" with her, and their group
// "周末". Keyboard focus after "发消息", the pickers' search hints, a group's
// avatar, the mount dialog's texts, and what the accessibility tree (which
// AT-SPI exposes) names.
#include <QAccessible>
#include <QApplication>
#include <QPainter>
#include <QTest>
#include <filesystem>
#include <functional>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "app/main_frame.h"
#include "dialogs/login_dialog.h"
#include "dialogs/member_picker.h"
#include "dialogs/mount_dialog.h"
#include "dialogs/register_dialog.h"
#include "dialogs/share_access_picker.h"
#include "testing/contacts_testing.h"
#include "testing/peer.h"
#include "testing/ui_script.h"
#include "widgets/drawing.h"
#include "widgets/scale.h"

using kp::testing::ButtonNamed;
using kp::testing::LabelNamed;
using kp::testing::Peer;
using kp::testing::RejectOnExit;
using kp::testing::UiScript;

namespace {

// Every interface below root, depth first.
void Walk(QAccessibleInterface* root, const std::function<void(QAccessibleInterface*)>& visit) {
  // A null root, for an object with no interface, visits nothing.
  if (!root) return;
  for (int i = 0; i < root->childCount(); i++) {
    QAccessibleInterface* c = root->child(i);
    if (!c) continue;
    // Each child is visited before its subtree, so a parent always comes before its descendants;
    // the root itself is never visited.
    visit(c);
    Walk(c, visit);
  }
}

QString NameOf(QObject* o) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(o);
  // An object without an interface gives an empty name.
  return iface ? iface->text(QAccessible::Name) : QString();
}

// The names of the text fields in window's accessibility tree, in tree order.
QStringList FieldNames(QWidget* window) {
  QStringList out;
  Walk(QAccessible::queryAccessibleInterface(window), [&](QAccessibleInterface* i) {
    // Only editable text roles count, in the order Walk gives.
    if (i->role() == QAccessible::EditableText) out << i->text(QAccessible::Name);
  });
  return out;
}

// The labels whose buddy is a field, as "label -> field name".
QStringList Buddies(QWidget* window) {
  QStringList out;
  // findChildren reaches all descendants, and labels without a buddy are skipped.
  for (QLabel* l : window->findChildren<QLabel*>())
    if (l->buddy()) out << l->text() + QStringLiteral(" -> ") + NameOf(l->buddy());
  return out;
}

}  // namespace

// initTestCase builds everything once: alice and bob as friends, their group, bob's share granted
// to alice, and a started main frame that every test reuses.
class FirstUseTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::PeerWorld> world_;
  Peer* alice_ = nullptr;
  Peer* bob_ = nullptr;
  // A QPointer, so the delete in cleanupTestCase stays harmless if the frame is already gone.
  QPointer<MainFrame> frame_;
  std::string weekendId_;
  // Found by name in initTestCase and handed to the mount dialog test.
  kp::AccessibleShare album_;

  // Opens picker (a MemberPicker or ShareAccessPicker) modally and notes the
  // search box's hint and name with the focus elsewhere, then in the box.
  struct Cue {
    // away is the hint while the list has the focus, inBox the hint while the box has it, and name
    // the box's accessible name at that time.
    QString away, inBox, name;
  };
  template <class Picker>
  Cue CueOf(Picker& picker, const char* className, const QString& title, QSize size) {
    Cue cue;
    QWidget* win = nullptr;
    // The script is set up before RunModal blocks; its steps act inside the modal's loop, and
    // RunToEnd afterwards reports whether all of them ran.
    UiScript s;
    s.OnModal(className, [&](QWidget* w) { win = w; })
        .Wait([&] { return win->isActiveWindow(); }, QStringLiteral("the picker active"))
        .Do([&] { picker.candidateList->setFocus(Qt::TabFocusReason); })
        .Wait([&] { return picker.candidateList->hasFocus(); }, QStringLiteral("the focus in the list"))
        .Do([&] {
          cue.away = picker.searchEdit->placeholderText();
          // A real mouse click gives the box the focus the way a user would.
          QTest::mouseClick(picker.searchEdit, Qt::LeftButton);
        })
        .Wait([&] { return picker.searchEdit->hasFocus(); }, QStringLiteral("the focus in the search box"))
        .Do([&] {
          cue.inBox = picker.searchEdit->placeholderText();
          cue.name = NameOf(picker.searchEdit);
          // Rejecting ends RunModal, so CueOf can return.
          picker.reject();
        });
    picker.RunModal(size.width(), size.height(), title, frame_);
    // A failed script only warns; the caller's comparisons then fail on the empty cue fields.
    if (!s.RunToEnd()) qWarning("%s", qPrintable(s.failure));
    return cue;
  }

 private slots:
  void initTestCase() {
    InitUiScale();
    // Two users, made friends with each other.
    world_ = std::make_unique<kp::testing::PeerWorld>(
        std::vector<kp::testing::PeerUser>{{"alice", "爱丽丝", "13800000031"}, {"bob", "鲍勃", "13800000032"}},
        /*friends=*/true);
    QVERIFY2(world_->error.empty(), world_->error.c_str());
    alice_ = world_->peer(0);
    bob_ = world_->peer(1);
    // value gives an empty id when the reply has none, which the check below catches.
    weekendId_ = alice_->Ok("CreateGroup", {{"name", "周末"}, {"initial_member_ids", {bob_->id}}})
                     .value("group_id", "");
    QVERIFY(!weekendId_.empty());
    // The shared folder is created on disk before it is added as a share.
    const std::string folder = bob_->home() + "/相册";
    std::filesystem::create_directories(folder);
    nlohmann::json share =
        bob_->Ok("AddShare", {{"name", "相册"}, {"description", ""}, {"local_path", folder}});
    QVERIFY2(!share.is_null(), bob_->lastError.c_str());
    // Read-only access for alice as a friend.
    QVERIFY(!bob_->Ok("GrantShare", {{"share_id", share["share_id"]}, {"grantee_type", "friend"},
                                     {"grantee_id", alice_->id}, {"perm", "ro"}})
                 .is_null());
    alice_->UseAsUi();
    // The grant reaches alice's agent later, so this polls for up to 30 seconds until 相册 is
    // listed.
    QTRY_VERIFY2_WITH_TIMEOUT(
        [&] {
          for (const kp::AccessibleShare& s : kp::Agent().ListAccessibleShares())
            if (s.name == "相册") album_ = s;
          return !album_.share_id.empty();
        }(),
        "bob's 相册 among alice's accessible shares", 30000);
    frame_ = kp::testing::StartedFrame();
    QVERIFY2(frame_, "the frame's start-up request");
    // The window manager gives the focus only to an active window, so the focus checks need the
    // frame active.
    frame_->activateWindow();
    QVERIFY2(QTest::qWaitForWindowActive(frame_, 10000), "the main frame active");
  }

  void cleanupTestCase() {
    // data() is null if the frame is already gone, and deleting null does nothing.
    delete frame_.data();
    world_.reset();
  }

  void sendMessageLeavesTheKeyboardInTheInputBox() {
    ContactsPage& contacts = frame_->contactsPage;
    MessagesPage& messages = frame_->messagesPage;
    frame_->rail.Choose(1);
    // Rail index 1 is the contacts page.
    WAIT_FOR(contacts.reloadsDone > 0 && !contacts.friends.empty(), "the contacts page's friends");
    contacts.ShowFriendById(bob_->id);
    WAIT_FOR(ButtonNamed(&contacts, QStringLiteral("发消息")), "bob's pane");
    QPushButton* send = ButtonNamed(&contacts, QStringLiteral("发消息"));
    QTest::mouseClick(send, Qt::LeftButton);
    // The click switches to page 0 and opens the conversation keyed "user:" plus bob's id.
    QCOMPARE(frame_->currentPage, 0);
    QCOMPARE(messages.currentKey, "user:" + bob_->id);
    WAIT_FOR(messages.firstLoadDone && !messages.visibleConversations.empty(), "the conversation list");
    const size_t listed = messages.visibleConversations.size();
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(messages.inputBox));
    // The first keys the user types go where the focus is.
    QTest::keyClicks(QApplication::focusWidget(), "hi");
    QCOMPARE(messages.inputBox->toPlainText(), QStringLiteral("hi"));
    QCOMPARE(messages.searchBox->text(), QString());
    // An unchanged count shows that nothing typed reached the search filter.
    QCOMPARE(messages.visibleConversations.size(), listed);
    // Cleared so the later tests start with no draft.
    messages.inputBox->clear();
  }

  // Each conversation keeps its own draft, and a click on a conversation
  // puts the keyboard in the input box, so that nothing typed is lost.
  void aDraftStaysWithItsConversationAndAClickFocusesTheInputBox() {
    MessagesPage& messages = frame_->messagesPage;
    frame_->rail.Choose(0);
    // The earlier test may have left another window active, and the focus checks need the frame
    // active.
    frame_->activateWindow();
    QVERIFY2(QTest::qWaitForWindowActive(frame_, 10000), "the main frame active");
    const std::string bob = "user:" + bob_->id, group = "group:" + weekendId_;
    // Gives -1 when no row has the key.
    auto row = [&](const std::string& key) {
      for (size_t i = 0; i < messages.visibleConversations.size(); i++)
        if (messages.visibleConversations[i].key == key) return static_cast<int>(i);
      return -1;
    };
    WAIT_FOR(row(bob) >= 0 && row(group) >= 0, "bob's and 周末's rows");
    QListWidget* list = messages.conversationList;
    auto click = [&](const std::string& key) {
      // The list holds the focus before each click, so the move to the input box is the click's
      // doing.
      list->setFocus(Qt::OtherFocusReason);
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                        list->visualItemRect(list->item(row(key))).center());
    };
    QWidget* input = messages.inputBox;
    // Group first and bob second, so bob's conversation is open when "for bob" is typed.
    for (const std::string& key : {group, bob}) {
      click(key);
      QCOMPARE(messages.currentKey, key);
      QCOMPARE(QApplication::focusWidget(), input);
    }
    QTest::keyClicks(QApplication::focusWidget(), "for bob");
    // Opening the group shows its own empty draft, not bob's text.
    click(group);
    QCOMPARE(messages.inputBox->toPlainText(), QString());
    QTest::keyClicks(QApplication::focusWidget(), "for the group");
    // Back on bob, his draft returns; back on the group, its draft returns.
    click(bob);
    QCOMPARE(messages.inputBox->toPlainText(), QStringLiteral("for bob"));
    click(group);
    QCOMPARE(messages.inputBox->toPlainText(), QStringLiteral("for the group"));
    // Arrowing through the list opens rows and leaves the keyboard there.
    list->setFocus(Qt::OtherFocusReason);
    list->setCurrentRow(row(group));
    // Down if bob's row is below the group's, Up otherwise.
    QTest::keyClick(list, row(bob) > row(group) ? Qt::Key_Down : Qt::Key_Up);
    QCOMPARE(messages.currentKey, bob);
    // Unlike a click, arrowing leaves the focus in the list.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(list));
    QCOMPARE(messages.inputBox->toPlainText(), QStringLiteral("for bob"));
    // Clears bob's draft, then opens the group and clears its draft, so no draft is left.
    messages.inputBox->clear();
    click(group);
    messages.inputBox->clear();
  }

  void thePickersHideTheirSearchHintWhileFocused() {
    Cue member, access;
    {
      MemberPicker picker;
      // A single candidate, bob.
      picker.candidates = {{bob_->id, QStringLiteral("鲍勃"), {}}};
      member = CueOf(picker, "MemberPicker", QStringLiteral("发起群聊"), QSize(640, 520));
    }
    {
      ShareAccessPicker picker;
      kp::ShareRecord share;
      // The picker needs a share record to open; this id is not expected to match any share.
      share.share_id = "none";
      picker.share = share;
      access = CueOf(picker, "ShareAccessPicker", QStringLiteral("设置访问权限"), QSize(680, 540));
    }
    for (const Cue& c : {member, access}) {
      QCOMPARE(c.away, QStringLiteral("搜索"));
      QCOMPARE(c.inBox, QString());
      // The box keeps its name while the hint is hidden.
      QCOMPARE(c.name, QStringLiteral("搜索"));
    }
  }

  void aGroupsAvatarInTheAccessPickerShowsItsNamesFirstCharacter() {
    ShareAccessPicker picker;
    kp::ShareRecord share;
    share.share_id = "none";
    picker.share = share;
    QImage shown, name, marked;
    QRect disc;
    UiScript s;
    s.OnModal("ShareAccessPicker", [&](QWidget*) {
       RejectOnExit guard{picker};
       int row = -1;
       for (size_t r = 0; r < picker.candidateRows.size(); r++)
         if (picker.candidates[picker.candidateRows[r]].id == weekendId_) row = static_cast<int>(r);
       QVERIFY2(row >= 0, "the group among the candidates");
       QCOMPARE(picker.candidates[picker.candidateRows[row]].text, QStringLiteral("[群] 周末"));
       picker.candidateList->scrollToItem(picker.candidateList->item(row));
       const QRect item = picker.candidateList->visualItemRect(picker.candidateList->item(row));
       // The row as the screen shows it, against discs drawn for the name
       // and for the marked text in the same place.
       shown = picker.candidateList->viewport()->grab(item).toImage().convertToFormat(QImage::Format_RGB32);
       // A 32-pixel square, 10 pixels from the left, centred in the row: at scale 1 a row 52 high
       // puts its top at 10.
       disc = QRect(Scaled(10), (item.height() - Scaled(32)) / 2, Scaled(32), Scaled(32));
       for (auto [image, text] : {std::pair{&name, QStringLiteral("周末")},
                                  std::pair{&marked, QStringLiteral("[群] 周末")}}) {
         QPixmap drawn(item.size());
         drawn.fill(Qt::white);
         {
           QPainter p(&drawn);
           DrawAvatar(p, disc, {}, text);
         }
         *image = drawn.toImage().convertToFormat(QImage::Format_RGB32);
       }
       picker.reject();
     });
    picker.RunModal(680, 540, QStringLiteral("设置访问权限"), frame_);
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QVERIFY(!disc.isEmpty());
    // The discs must differ, or the equality below would prove nothing.
    QVERIFY2(name.copy(disc) != marked.copy(disc), "the two discs differ");
    // The row matches the disc drawn from the bare name, so "[群]" does not supply the disc's
    // character.
    QVERIFY2(shown.copy(disc) == name.copy(disc), "the group's disc shows 周");
  }

  void theMountDialogNamesTheFoldersAUserOpens() {
    MountDialog dlg;
    QStringList seen;
    UiScript s;
    s.OnModal("MountDialog", [&](QWidget* w) {
      RejectOnExit guard{dlg};
      // Waits for the window to be shown, so the widths are laid out.
      QVERIFY(QTest::qWaitForWindowExposed(w, 10000));
      for (QRadioButton* r : {dlg.driveRadio, dlg.uncRadio}) {
        seen << r->text();
        // A size hint within the width means the radio's text is not cut off.
        QVERIFY2(r->sizeHint().width() <= r->width(), qPrintable(r->text()));
      }
      seen << dlg.hintLabel->text();
      dlg.uncRadio->click();
      QVERIFY(dlg.uncPathLabel->isVisible());
      seen << dlg.uncPathLabel->text() << dlg.hintLabel->text();
      // The agent still names the share by its network path.
      QCOMPARE(dlg.uncPath, QStringLiteral("\\\\kelpa\\bob@相册"));
      dlg.reject();
    });
    // Run returns Rejected because the script rejects the dialog.
    QCOMPARE(dlg.Run(frame_, album_), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    // The two radio texts and the drive hint come first, then the path label and the new hint
    // after the switch to a network path.
    QCOMPARE(seen, (QStringList{
                       QStringLiteral("盘符 ~/kelpa/…"),
                       QStringLiteral("网络路径 ~/kelpa/net/…"),
                       QStringLiteral("挂载后可在「~/kelpa/Z」中像本地磁盘一样访问该共享。"),
                       QStringLiteral("~/kelpa/net/bob@相册"),
                       QStringLiteral("挂载后把 ~/kelpa/net/bob@相册 粘贴到文件管理器地址栏即可访问，无需占用盘符。"),
                   }));
  }

  void theRailsEntriesAreObjectsNamedByTheirLabels() {
    QStringList names;
    QAccessibleInterface* rail = nullptr;
    // The rail's interface is found by its object among the frame's descendants.
    Walk(QAccessible::queryAccessibleInterface(frame_.data()), [&](QAccessibleInterface* i) {
      if (i->object() == &frame_->rail) rail = i;
    });
    QVERIFY2(rail, "the rail in the frame's tree");
    QCOMPARE(rail->role(), QAccessible::PageTabList);
    // Four entries: three page tabs and a settings button.
    QCOMPARE(rail->childCount(), 4);
    const QRect railRect = rail->rect();
    for (int i = 0; i < rail->childCount(); i++) {
      QAccessibleInterface* entry = rail->child(i);
      QVERIFY(entry && entry->isValid());
      QCOMPARE(entry->parent(), rail);
      QCOMPARE(rail->indexOfChild(entry), i);
      QCOMPARE(entry->role(), i < 3 ? QAccessible::PageTab : QAccessible::Button);
      QVERIFY(railRect.contains(entry->rect()));
      // A hit test at each entry's centre must return that same entry.
      QCOMPARE(rail->childAt(entry->rect().center().x(), entry->rect().center().y()), entry);
      names << entry->text(QAccessible::Name);
    }
    QCOMPARE(names, (QStringList{QStringLiteral("信息"), QStringLiteral("联系人"), QStringLiteral("共享"),
                                 QStringLiteral("设置")}));
    // A screen reader's press switches the page, and the tree says which
    // page is selected.
    for (int page : {2, 1, 0}) {
      QAccessibleInterface* entry = rail->child(page);
      QVERIFY(entry->actionInterface());
      QVERIFY(entry->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
      entry->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
      QCOMPARE(frame_->currentPage, page);
      QVERIFY(frame_->pages[page]->isVisible());
      // Only the three page tabs are checked for the selected state.
      for (int i = 0; i < 3; i++) QCOMPARE(bool(rail->child(i)->state().selected), i == page);
    }
  }

  // Tab reaches the rail, "聊天信息" and the message list; the arrows move
  // along the rail and Enter chooses.
  void tabReachesTheRailTheChatInfoButtonAndTheMessages() {
    MessagesPage& messages = frame_->messagesPage;
    frame_->rail.Choose(0);
    WAIT_FOR(!messages.currentKey.empty(), "an open conversation");
    frame_->activateWindow();
    QVERIFY2(QTest::qWaitForWindowActive(frame_, 10000), "the main frame active");
    messages.inputBox->setFocus(Qt::TabFocusReason);
    WAIT_FOR(messages.inputBox->hasFocus(), "the focus in the input box");
    QSet<QWidget*> reached;
    // At most 40 Tab presses, stopping if no widget has the focus, and every widget reached is
    // collected.
    for (int i = 0; i < 40 && QApplication::focusWidget(); i++) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      reached << QApplication::focusWidget();
    }
    QVERIFY(reached.contains(&frame_->rail));
    QVERIFY(reached.contains(messages.chatInfoButton));
    QVERIFY(reached.contains(messages.messageList));
    QVERIFY(reached.contains(messages.conversationList));
    frame_->rail.setFocus(Qt::TabFocusReason);
    // Focus starts on entry 0; Down and Return choose page 1, then Up and Space choose page 0.
    QCOMPARE(frame_->rail.focusEntry, 0);
    QTest::keyClick(&frame_->rail, Qt::Key_Down);
    QTest::keyClick(&frame_->rail, Qt::Key_Return);
    QCOMPARE(frame_->currentPage, 1);
    QTest::keyClick(&frame_->rail, Qt::Key_Up);
    QTest::keyClick(&frame_->rail, Qt::Key_Space);
    QCOMPARE(frame_->currentPage, 0);
  }

  // Rows are named by what they show; rows of a hidden page are not
  // showing; one object at a time has the focus.
  void rowsAreNamedShownOnlyOnTheirPageAndOneThingHasTheFocus() {
    MessagesPage& messages = frame_->messagesPage;
    frame_->rail.Choose(0);
    // Bob sends a message, so the last row of the message list is known.
    bob_->Ok("SendMessage", {{"target_type", "user"}, {"target_id", alice_->id}, {"body", "你好呀"}});
    const std::string bob = "user:" + bob_->id;
    messages.conversationList->setFocus(Qt::TabFocusReason);
    for (size_t i = 0; i < messages.visibleConversations.size(); i++)
      if (messages.visibleConversations[i].key == bob) messages.conversationList->setCurrentRow(int(i));
    QCOMPARE(messages.currentKey, bob);
    WAIT_FOR(!messages.messages.empty() && messages.messages.back().body == "你好呀", "bob's message");
    auto names = [](QWidget* list) {
      QStringList out;
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(list);
      for (int i = 0; i < iface->childCount(); i++) out << iface->child(i)->text(QAccessible::Name);
      return out;
    };
    QVERIFY2(names(messages.conversationList).contains(QStringLiteral("鲍勃")),
             qPrintable(names(messages.conversationList).join(", ")));
    QVERIFY(names(messages.conversationList).contains(QStringLiteral("[群] 周末")));
    // A message row is named sender, a full-width colon, then the body.
    QCOMPARE(names(messages.messageList).last(), QStringLiteral("鲍勃：你好呀"));

    auto focused = [&] {
      QStringList out;
      Walk(QAccessible::queryAccessibleInterface(frame_.data()), [&](QAccessibleInterface* i) {
        if (i->state().focused)
          out << i->text(QAccessible::Name) +
                     (i->object() ? QStringLiteral(" (%1)").arg(i->object()->objectName()) : QString());
      });
      return out;
    };
    // Only the row is focused, and with no object it gets no name suffix.
    QCOMPARE(focused(), QStringList{QStringLiteral("鲍勃")});  // a row: no object of its own
    messages.inputBox->setFocus(Qt::TabFocusReason);
    // After the move, exactly one interface is focused.
    QVERIFY2(focused().size() == 1, qPrintable(focused().join(", ")));
    QVERIFY(QAccessible::queryAccessibleInterface(messages.inputBox)->state().focused);

    auto rowsShowing = [](QWidget* list) {
      int n = 0;
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(list);
      // Counts the rows whose state is not invisible.
      for (int i = 0; i < iface->childCount(); i++) n += !iface->child(i)->state().invisible;
      return n;
    };
    QVERIFY(rowsShowing(messages.conversationList) > 0);
    frame_->rail.Choose(1);
    WAIT_FOR(frame_->contactsPage.isVisible(), "the contacts page");
    // With the contacts page shown, the messages page's rows all report invisible.
    QCOMPARE(rowsShowing(messages.conversationList), 0);
    QCOMPARE(rowsShowing(messages.messageList), 0);
    QVERIFY(rowsShowing(frame_->contactsPage.contactList) > 0);
    // Bob appears exactly once in the contact list.
    QVERIFY2(names(frame_->contactsPage.contactList).filter(QStringLiteral("鲍勃")).size() == 1,
             qPrintable(names(frame_->contactsPage.contactList).join(", ")));
    frame_->rail.Choose(0);
  }

  void theFramesFieldsAndButtonsHaveNames() {
    frame_->rail.Choose(2);
    WAIT_FOR(frame_->sharesPage.isVisible(), "the shares page");
    QCOMPARE(NameOf(frame_->messagesPage.chatInfoButton), QStringLiteral("聊天信息"));
    QCOMPARE(NameOf(frame_->sharesPage.addButton), QStringLiteral("添加共享目录"));
    QStringList unnamed;
    Walk(QAccessible::queryAccessibleInterface(frame_.data()), [&](QAccessibleInterface* i) {
      const QString name = i->text(QAccessible::Name).trimmed();
      const bool field = i->role() == QAccessible::EditableText;
      const bool button = i->role() == QAccessible::Button;
      // A button named only "…" or "+" counts as unnamed.
      if ((field && name.isEmpty()) ||
          (button && (name.isEmpty() || name == QStringLiteral("…") || name == QStringLiteral("+"))))
        unnamed << (i->object() ? i->object()->objectName() : QString()) + QStringLiteral(" \"") + name +
                       QStringLiteral("\"");
    });
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    QCOMPARE(NameOf(frame_->messagesPage.searchBox), QStringLiteral("搜索联系人 / 群"));
    QCOMPARE(NameOf(frame_->sharesPage.searchEdit), QStringLiteral("搜索共享名称 / 描述"));
    frame_->rail.Choose(0);
  }

  // The code button comes between the phone number and the code it fills.
  void tabGoesFromThePhoneToTheCodeButtonToTheCode_data() {
    QTest::addColumn<int>("dialog");
    // The column value selects the dialog: 1 is registration, 2 is password reset.
    QTest::newRow("register") << 1;
    QTest::newRow("password reset") << 2;
  }
  void tabGoesFromThePhoneToTheCodeButtonToTheCode() {
    QFETCH(int, dialog);
    RegisterDialog reg;
    ForgotDialog forgot;
    // Both dialogs are built, and dlg refers to the one under test.
    DynDialog& dlg = dialog == 1 ? static_cast<DynDialog&>(reg) : forgot;
    QStringList order;
    QWidget* win = nullptr;
    UiScript s;
    s.OnModal(dialog == 1 ? "RegisterDialog" : "ForgotDialog", [&](QWidget* w) { win = w; })
        .Wait([&] { return win->isActiveWindow(); }, QStringLiteral("the dialog active"))
        .Do([&] {
          RejectOnExit guard{dlg};
          for (QLineEdit* e : win->findChildren<QLineEdit*>())
            if (NameOf(e) == QStringLiteral("手机号")) e->setFocus(Qt::TabFocusReason);
          // Records the focus before the first Tab and after the first two; the third Tab's result
          // is not recorded.
          for (int i = 0; i < 3; i++) {
            order << NameOf(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
          }
          dlg.reject();
        });
    // Registration opens 420 high, password reset 300.
    dlg.RunModal(420, dialog == 1 ? 420 : 300, QStringLiteral("禾汀"), nullptr);
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QCOMPARE(order, (QStringList{QStringLiteral("手机号"), QStringLiteral("获取验证码"), QStringLiteral("验证码")}));
  }

  void theLoginAndRegistrationFieldsAreNamedByTheirLabels_data() {
    QTest::addColumn<int>("dialog");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("login") << 0 << QStringList{"用户名", "密码"};
    QTest::newRow("register") << 1 << QStringList{"用户名", "密码", "昵称", "手机号", "验证码"};
    QTest::newRow("password reset") << 2 << QStringList{"手机号", "验证码", "新密码"};
  }
  void theLoginAndRegistrationFieldsAreNamedByTheirLabels() {
    QFETCH(int, dialog);
    QFETCH(QStringList, fields);
    LoginDialog login;
    RegisterDialog reg;
    ForgotDialog forgot;
    // The dialog column indexes these three arrays alike.
    DynDialog* dlgs[] = {&login, &reg, &forgot};
    const char* classes[] = {"LoginDialog", "RegisterDialog", "ForgotDialog"};
    const QSize sizes[] = {{380, 360}, {420, 420}, {420, 300}};
    DynDialog& dlg = *dlgs[dialog];
    QStringList names, buddies;
    UiScript s;
    s.OnModal(classes[dialog], [&](QWidget* w) {
      RejectOnExit guard{dlg};
      names = FieldNames(w);
      buddies = Buddies(w);
      dlg.reject();
    });
    dlg.RunModal(sizes[dialog].width(), sizes[dialog].height(), QStringLiteral("禾汀"), nullptr);
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QCOMPARE(names, fields);
    QStringList tied;
    // Each field is expected to be the buddy of a label with the same text.
    for (const QString& f : fields) tied << f + QStringLiteral(" -> ") + f;
    QCOMPARE(buddies, tied);
  }
};

UI_TEST_MAIN(FirstUseTest)
#include "first_use_test.moc"
