// The contacts page inside the main frame, against a real agent for alice
// (the UI's), a real kelpa-server, and real agents for the other users.
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextDocumentFragment>
#include <filesystem>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "app/main_frame.h"
#include "testing/contacts_testing.h"
#include "testing/peer.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::ButtonNamed;
using kp::testing::ClickLater;
using kp::testing::Control;
using kp::testing::LabelNamed;
using kp::testing::Type;
using kp::testing::Peer;
using kp::testing::UiScript;

// A pipe call of another user that must succeed.
#define OK(peer, ...)                                                   \
  [&] {                                                                 \
    nlohmann::json r_ = (peer).Ok(__VA_ARGS__);                         \
    if (r_.is_null()) qWarning("%s", (peer).lastError.c_str());         \
    return r_;                                                          \
  }()

namespace {

// Collects the texts of page.rows in order, so checks read the page's own row model rather than
// the list widget's items. Friend rows carry two spaces before "(@", as in "鲍勃  (@bob)".
QStringList RowTexts(const ContactsPage& page) {
  QStringList out;
  for (const ContactRow& r : page.rows) out << r.text;
  return out;
}

}  // namespace

// QTest runs the private slots in declaration order against one shared world, frame and page, and
// later tests build on earlier ones. Alice accepts bob's request in the second test and carol
// becomes a friend in the third. The shares and labels granted along the way stay for the rest.
class ContactsPageTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::PeerWorld> world_;
  Peer* alice_ = nullptr;
  Peer* bob_ = nullptr;
  Peer* carol_ = nullptr;
  // A QPointer, so it reads null if the frame is destroyed; cleanupTestCase deletes it through
  // data().
  QPointer<MainFrame> frame_;
  // Points at the frame's own contactsPage member, so it is usable only while frame_ lives.
  ContactsPage* page_ = nullptr;

  // Reloads and waits until every reload so far has been answered and the
  // page shows n friends.
  void ReloadUntilFriends(size_t n) {
    // Reload bumps reloads, and waiting for reloadsDone to catch up means an answer to an earlier
    // reload cannot satisfy the wait with old friends. The wait gives up after 30 seconds.
    page_->Reload();
    QVERIFY2(QTest::qWaitFor(
                 [&] { return page_->reloadsDone == page_->reloads && page_->friends.size() == n; },
                 30000),
             "the page lists the friends");
  }
  // Starts another user against the world's server for one test. On failure it logs the error and
  // returns null, which each caller checks with QVERIFY. The peer goes away with the test's
  // unique_ptr.
  std::unique_ptr<Peer> NewUser(const std::string& name, const std::string& display,
                                const std::string& phone) {
    std::string error;
    auto p = kp::testing::StartedPeer(world_->server(), name, display, phone, &error);
    if (!p) qWarning("%s", error.c_str());
    return p;
  }
  // Shares a new folder of owner's with alice.
  void Grant(Peer& owner, const std::string& name, const std::string& perm) {
    // The folder is created in the owner's home first, so that the local_path handed to AddShare
    // exists.
    std::filesystem::create_directories(owner.home() + "/" + name);
    // AddShare answers with the new share_id. If that is missing, the grant gets an empty id, its
    // call fails and OK logs the error. The perm, "ro" or "rw", is what the page later shows as 只读
    // or 读写.
    nlohmann::json s = OK(owner, "AddShare", {{"name", name}, {"description", ""},
                                              {"local_path", owner.home() + "/" + name}});
    OK(owner, "GrantShare", {{"share_id", s.value("share_id", "")}, {"grantee_type", "friend"},
                             {"grantee_id", alice_->id}, {"perm", perm}});
  }
  // The friend's index in page_->rows, negative when the friend has no row.
  int RowOf(const std::string& userId) { return kp::testing::RowOfFriend(*page_, userId); }

 private slots:
  // The three users start with no friendships (friends=false), which the first test needs. UseAsUi
  // makes alice's agent the one the frame talks to, so kp::Agent() below acts as alice.
  void initTestCase() {
    InitUiScale();
    world_ = std::make_unique<kp::testing::PeerWorld>(
        std::vector<kp::testing::PeerUser>{
            {"alice", "Alice", "13800000001"}, {"bob", "鲍勃", "13800000002"}, {"carol", "卡萝", "13800000003"}},
        /*friends=*/false);
    QVERIFY2(world_->error.empty(), world_->error.c_str());
    alice_ = world_->peer(0);
    bob_ = world_->peer(1);
    carol_ = world_->peer(2);
    alice_->UseAsUi();
    frame_ = kp::testing::StartedFrame();
    QVERIFY2(frame_, "the frame's start-up request");
    page_ = &frame_->contactsPage;
  }

  void cleanupTestCase() {
    // The frame is deleted while world_ still runs the server and agents; reset() then stops them.
    delete frame_.data();
    world_.reset();
  }

  // Rail index 1 is the contacts page. With no friends and no requests, the list holds the single
  // 新的朋友 row, selected, next to the empty requests pane, and each row is 56 scaled pixels tall.
  void withoutFriendsTheNewFriendsRowShowsTheRequestsPane() {
    frame_->rail.onSelect(1);
    QVERIFY(page_->isVisible());
    WAIT_FOR(LabelNamed(page_, QStringLiteral("没有新的好友请求")), "the empty requests pane");
    QCOMPARE(RowTexts(*page_), QStringList{QStringLiteral("新的朋友")});
    QCOMPARE(page_->contactList->currentRow(), 0);
    QVERIFY(LabelNamed(page_, QStringLiteral("新的朋友")));
    QCOMPARE(page_->contactList->visualItemRect(page_->contactList->item(0)).height(), Scaled(56));
  }

  void aRequestCountsOnTheRowAndTheBadgeAndAcceptingMakesFriends() {
    // Bob's request reaches the rail badge by its own poll before the page reloads.
    // ReloadUntilFriends(0) then fetches the count, which puts "(1)" on the first row while the
    // friends stay empty.
    OK(*bob_, "SendFriendRequest", {{"target_user_id", alice_->id}, {"message", "我是鲍勃"}});
    WAIT_FOR(frame_->rail.badges[1] == 1, "the rail's badge counts the request");
    ReloadUntilFriends(0);
    WAIT_FOR(LabelNamed(page_, QStringLiteral("鲍勃 (@bob)")), "the request's row in the pane");
    QCOMPARE(page_->rows[0].text, QStringLiteral("新的朋友 (1)"));
    QLabel* name = LabelNamed(page_, QStringLiteral("鲍勃 (@bob)"));
    QLabel* message = LabelNamed(page_, QStringLiteral("我是鲍勃"));
    QVERIFY(message);
    // The spacing follows ShowRequestsPane: the name line advances y by 26, and a message line by
    // another 24, before the buttons.
    QCOMPARE(message->y() - name->y(), Scaled(26));
    QPushButton* accept = ButtonNamed(page_, QStringLiteral("接受"));
    QCOMPARE(accept->y() - message->y(), Scaled(24));
    QVERIFY(accept->isDefault());
    QVERIFY(ButtonNamed(page_, QStringLiteral("拒绝")));

    {
      // The answer goes to the agent off the UI thread; the request's
      // buttons wait for it.
      kp::testing::PausedAgent paused(*alice_);
      // While paused holds alice's agent, the click must return at once with both buttons disabled
      // and no friend added. Leaving the block lets the agent answer.
      accept->click();
      QVERIFY2(!paused.Resumed(), "the answer waited for the stopped agent on the UI thread");
      QVERIFY(!accept->isEnabled() && !ButtonNamed(page_, QStringLiteral("拒绝"))->isEnabled());
      QCOMPARE(page_->friends.size(), size_t{0});
    }
    // Accepting while the requests pane is shown calls Reload, which lists bob and shows the first
    // friend's pane, so row 1 is current.
    WAIT_FOR(page_->friends.size() == 1, "alice's friends after accepting");
    QCOMPARE(RowTexts(*page_),
             (QStringList{QStringLiteral("新的朋友"), QStringLiteral("鲍勃  (@bob)")}));
    QCOMPARE(page_->contactList->currentRow(), 1);
    WAIT_FOR(LabelNamed(page_, QStringLiteral("@bob")), "bob's friend pane");
    QCOMPARE(OK(*bob_, "ListFriends")["friends"][0].value("user_id", ""), alice_->id);
    // The badge agrees by its next poll.
    WAIT_FOR(frame_->rail.badges[1] == 0, "the badge cleared by the next poll");
  }

  void theFriendPaneShowsLabelsAndSharesWithTheirState() {
    // No label and no share yet.
    QVERIFY(kp::testing::MakeFriends(*carol_, *alice_));
    // Carol is a friend now, with no label and no share, so her pane shows 无 and the empty-shares
    // line.
    ReloadUntilFriends(2);
    page_->contactList->setCurrentRow(RowOf(carol_->id));
    WAIT_FOR(LabelNamed(page_, QStringLiteral("@carol")), "carol's pane");
    QVERIFY(LabelNamed(page_, QStringLiteral("标签：无")));
    QVERIFY(LabelNamed(page_, QStringLiteral("暂无可访问的共享")));

    // Bob, online, grants two shares; carol grants one and goes offline.
    Grant(*bob_, "相册", "ro");
    Grant(*bob_, "文档", "rw");
    Grant(*carol_, "旧照片", "ro");
    // Carol's agent stays stopped for the rest of the tests, so her share is listed with
    // owner_online false.
    carol_->StopAgent();
    // Counts the owner's shares that alice's agent reports online; the bool adds as 0 or 1.
    auto online = [&](const std::string& owner) {
      int n = 0;
      for (const kp::AccessibleShare& s : kp::Agent().ListAccessibleShares())
        n += s.owner_user_id == owner && s.owner_online;
      return n;
    };
    // The page is reloaded only after the agent reports all three shares with these states, so the
    // pane built below sees them.
    WAIT_FOR(online(bob_->id) == 2 && online(carol_->id) == 0 &&
                 kp::Agent().ListAccessibleShares().size() == 3,
             "bob's two shares online, carol's offline");
    // The labels are created 同事 then 朋友 and both are given to bob; his pane lists them in that
    // order, joined by 、.
    kp::Label work = kp::Agent().CreateLabel("同事");
    kp::Label mates = kp::Agent().CreateLabel("朋友");
    for (const kp::Label& l : {work, mates}) kp::Agent().AssignLabel(l.label_id, bob_->id, false);

    ReloadUntilFriends(2);
    page_->contactList->setCurrentRow(RowOf(bob_->id));
    WAIT_FOR(LabelNamed(page_, QStringLiteral("标签：同事、朋友")), "bob's labels in label order");
    QVERIFY(LabelNamed(page_, QStringLiteral("鲍勃")));
    QVERIFY(LabelNamed(page_, QStringLiteral("TA 共享给我的")));
    QVERIFY(page_->paneAvatar && page_->paneAvatar->objectName() == QStringLiteral("id4003"));
    QCOMPARE(page_->paneAvatar->size(), QSize(Scaled(80), Scaled(80)));
    WAIT_FOR(LabelNamed(page_, QStringLiteral("相册 · 只读")), "bob's shares with their state");
    QVERIFY(LabelNamed(page_, QStringLiteral("文档 · 读写")));
    // Both of bob's shares are unmounted, so each row has an enabled 挂载 button, 40 pixels below
    // the last, as ShowFriendPane steps y.
    std::vector<QPushButton*> mounts;
    for (QPushButton* b : kp::testing::Shown<QPushButton>(page_))
      if (b->text() == QStringLiteral("挂载")) mounts.push_back(b);
    QCOMPARE(mounts.size(), size_t{2});
    QVERIFY(mounts[0]->isEnabled() && mounts[1]->isEnabled());
    QCOMPARE(mounts[1]->y() - mounts[0]->y(), Scaled(40));
    // The header, the divider and the label line put the two buttons at y 222.
    QCOMPARE(ButtonNamed(page_, QStringLiteral("发消息"))->y(), Scaled(222));
    QVERIFY(ButtonNamed(page_, QStringLiteral("发消息"))->isDefault());

    // Carol's share is listed although she is offline, but owner_online false disables its mount
    // button.
    page_->contactList->setCurrentRow(RowOf(carol_->id));
    WAIT_FOR(LabelNamed(page_, QStringLiteral("旧照片 · 只读")), "carol's share");
    QVERIFY2(!ButtonNamed(page_, QStringLiteral("挂载"))->isEnabled(),
             "an offline owner's share cannot be mounted");
  }

  void longTextsInTheFriendPaneAreCutOnOneLine() {
    const QString share = QString(30, QChar(0x957F)) + QStringLiteral("的共享");  // 长…
    // Adds a third share of bob's, rw, and a third label for him; both stay for the later tests.
    Grant(*bob_, share.toStdString(), "rw");
    kp::Label tag = kp::Agent().CreateLabel(QString(40, QChar(0x6807)).toStdString());  // 标…
    kp::Agent().AssignLabel(tag.label_id, bob_->id, false);
    ReloadUntilFriends(2);
    page_->ShowFriendById(bob_->id);
    // Finds a shown label by its tooltip, which holds the whole text. It matches on the first 20
    // characters because the label's own text is cut.
    auto cut = [&](const QString& whole) -> QLabel* {
      for (QLabel* l : kp::testing::Shown<QLabel>(page_))
        if (l->toolTip().contains(whole.left(20))) return l;
      return nullptr;
    };
    WAIT_FOR(cut(share), "the long share's row");
    struct Case {
      QLabel* label;
      QString whole, tail;
    } cases[] = {
        {cut(share), share + QStringLiteral(" · 读写"), QStringLiteral(" · 读写")},
        {cut(QString(40, QChar(0x6807))),
         QStringLiteral("标签：同事、朋友、") + QString(40, QChar(0x6807)), QString()},
    };
    // The share label keeps its " · 读写" tail whole and cuts the name before it. The label line has
    // no tail, and an empty tail passes endsWith. The cut text must fit the width, and the
    // tooltip, read back from HTML as plain text, must hold the uncut line.
    for (const Case& c : cases) {
      QVERIFY2(c.label, qPrintable(c.whole));
      QVERIFY(!c.label->wordWrap());
      QCOMPARE(c.label->textFormat(), Qt::PlainText);
      QVERIFY2(c.label->text().contains(QStringLiteral("…")) && c.label->text().endsWith(c.tail),
               qPrintable(c.label->text()));
      QVERIFY(c.label->fontMetrics().horizontalAdvance(c.label->text()) <= c.label->width());
      QCOMPARE(QTextDocumentFragment::fromHtml(c.label->toolTip()).toPlainText(), c.whole);
    }
  }

  // The header is built at once from the cached friend, so @bob shows while the agent is paused.
  // The share rows need MountInfo and appear only after the agent resumes.
  void theFriendPaneAsksTheAgentOffTheUiThread() {
    ReloadUntilFriends(2);
    {
      kp::testing::PausedAgent paused(*alice_);
      page_->ShowFriendById(bob_->id);
      QVERIFY2(!paused.Resumed(), "the pane waited for the stopped agent on the UI thread");
      QVERIFY(LabelNamed(page_, QStringLiteral("@bob")));
      QVERIFY(!LabelNamed(page_, QStringLiteral("相册 · 只读")));
    }
    WAIT_FOR(LabelNamed(page_, QStringLiteral("相册 · 只读")), "the share rows once the agent runs");
  }

  void typingFiltersFriendsAndAddsTheWebSearchRow() {
    ReloadUntilFriends(2);
    page_->ShowFriendById(bob_->id);
    const QLabel* pane = LabelNamed(page_, QStringLiteral("@bob"));
    QVERIFY(pane);
    // Filtering ignores case here: "BO" matches bob's username, and the web-search row is appended
    // with the typed text.
    Type(page_->searchEdit, "BO");
    QCOMPARE(RowTexts(*page_), (QStringList{QStringLiteral("新的朋友"), QStringLiteral("鲍勃  (@bob)"),
                                            QStringLiteral("网络搜索：BO")}));
    QCOMPARE(page_->rows[2].kind, RowWebSearch);
    // Type appends, so the query becomes "BO卡", which matches neither friend; only the first row
    // and the web-search row remain.
    Type(page_->searchEdit, QStringLiteral("卡"));  // the display name matches too
    QCOMPARE(RowTexts(*page_), (QStringList{QStringLiteral("新的朋友"), QStringLiteral("网络搜索：BO卡")}));
    // Clearing the box rebuilds the rows without the web-search row and with no current row, while
    // the detail pane stays untouched.
    page_->searchEdit->clear();
    QCOMPARE(page_->rows.size(), size_t{3});
    QCOMPARE(page_->contactList->currentRow(), -1);
    QCOMPARE(LabelNamed(page_, QStringLiteral("@bob")), pane);  // the pane is left as it was

    // A right or middle click picks nothing; a left click opens the row.
    QWidget* rows = page_->contactList->viewport();
    const QPoint first = page_->contactList->visualItemRect(page_->contactList->item(0)).center();
    // The page's event filter ignores right and middle clicks on the first row, so neither the
    // selection nor the pane changes.
    for (Qt::MouseButton b : {Qt::RightButton, Qt::MiddleButton}) QTest::mouseClick(rows, b, {}, first);
    QCOMPARE(page_->contactList->currentRow(), -1);
    QCOMPARE(LabelNamed(page_, QStringLiteral("@bob")), pane);
    QTest::mouseClick(rows, Qt::LeftButton, {}, first);
    QCOMPARE(page_->contactList->currentRow(), 0);
    QVERIFY(LabelNamed(page_, QStringLiteral("新的朋友")));
  }

  void theUserSearchLeadsToTheAddFriendPane() {
    // Dave's display name holds markup and an '&', which shows whether the pane keeps it as plain
    // text and whether the button doubles the '&'.
    std::unique_ptr<Peer> dave = NewUser("dave", "<b>戴夫</b>&Co", "13800000004");
    QVERIFY(dave);
    Type(page_->searchEdit, "nobody-here");
    // The web-search row is last. Selecting it shows the search pane's title at once and the
    // answer later.
    page_->contactList->setCurrentRow(static_cast<int>(page_->rows.size()) - 1);
    QVERIFY(LabelNamed(page_, QStringLiteral("网络用户")));
    WAIT_FOR(LabelNamed(page_, QStringLiteral("没有找到用户")), "the empty search answer");
    // The 搜索中… placeholder is hidden once the answer comes.
    QVERIFY(!LabelNamed(page_, QStringLiteral("搜索中…")));

    // The box is cleared first because Type appends to the text already there.
    page_->searchEdit->clear();
    Type(page_->searchEdit, "dave");
    page_->contactList->setCurrentRow(static_cast<int>(page_->rows.size()) - 1);
    // A button would take '&' for a mnemonic mark: it is doubled to show.
    const QString line = QStringLiteral("<b>戴夫</b>&&Co  (@dave)");
    WAIT_FOR(ButtonNamed(page_, line), "dave among the search results");
    ButtonNamed(page_, line)->click();

    // The add-friend pane; the name is shown as typed, not as markup.
    QLabel* name = LabelNamed(page_, QStringLiteral("<b>戴夫</b>&Co"));
    QVERIFY(name);
    QCOMPARE(name->textFormat(), Qt::PlainText);
    auto* edit = Control<QPlainTextEdit>(page_, 6000);
    QVERIFY(edit);
    // The message edit starts with the default greeting. The test replaces it and checks that dave
    // receives the new text.
    QCOMPARE(edit->toPlainText(), QStringLiteral("你好，请求添加你为好友"));
    edit->setPlainText(QStringLiteral("我是爱丽丝"));
    // The script clicks later and expects one message box, whose text it records in boxes, so the
    // modal box does not block the test.
    UiScript s;
    s.Do([&] { ClickLater(ButtonNamed(page_, QStringLiteral("添加到通讯录"))); }).Box();
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QCOMPARE(s.boxes, QStringList{QStringLiteral("好友请求已发送，等待对方通过")});
    nlohmann::json requests = OK(*dave, "ListFriendRequests")["requests"];
    QCOMPARE(requests.size(), size_t{1});
    QCOMPARE(requests[0]["from"].value("user_id", ""), alice_->id);
    QCOMPARE(requests[0].value("message", ""), std::string("我是爱丽丝"));
    // Sending never disables the add button, so it is still enabled after the answer.
    QVERIFY(ButtonNamed(page_, QStringLiteral("添加到通讯录"))->isEnabled());

    // A click on the web-search row, still the current one, goes back to
    // the results.
    const int web = static_cast<int>(page_->rows.size()) - 1;
    // currentRow stays on the web-search row through the add-friend pane, so the click below makes
    // no selection change.
    QCOMPARE(page_->contactList->currentRow(), web);
    QTest::mouseClick(page_->contactList->viewport(), Qt::LeftButton, {},
                      page_->contactList->visualItemRect(page_->contactList->item(web)).center());
    WAIT_FOR(ButtonNamed(page_, line), "the search results again");
    QVERIFY(!ButtonNamed(page_, QStringLiteral("添加到通讯录")));
    page_->searchEdit->clear();
  }

  void afterAFilteredReloadTheHighlightAndThePaneAgree() {
    ReloadUntilFriends(2);
    const kp::UserSummary first = page_->friends[0], second = page_->friends[1];
    // Typing the second friend's username leaves only that friend's row, at index 1 after 新的朋友.
    Type(page_->searchEdit, QString::fromStdString(second.username));
    ReloadUntilFriends(2);
    // The pane shows the first friend, as after every reload; the filter
    // hides that friend's row, so no row is highlighted.
    WAIT_FOR(LabelNamed(page_, QStringLiteral("@") + QString::fromStdString(first.username)),
             "the first friend's pane");
    QCOMPARE(RowOf(second.user_id), 1);
    QCOMPARE(page_->contactList->currentRow(), -1);
    // Clicking row 1 both highlights it and replaces the first friend's pane with the second's.
    QTest::mouseClick(page_->contactList->viewport(), Qt::LeftButton, {},
                      page_->contactList->visualItemRect(page_->contactList->item(1)).center());
    WAIT_FOR(LabelNamed(page_, QStringLiteral("@") + QString::fromStdString(second.username)),
             "the clicked friend's pane");
    QCOMPARE(page_->contactList->currentRow(), 1);
    // Clearing the box brings both friends back for the tests that follow.
    page_->searchEdit->clear();
  }

  void anAnswerForAPaneNoLongerShownTouchesNothing() {
    ReloadUntilFriends(2);
    // Waits until the reload's own pane answers are in, so the stale count below starts from a
    // quiet page.
    WAIT_FOR(page_->pendingAnswers == 0, "the reloaded pane's answers");
    const int stale = page_->staleAnswers;
    // Both panes are replaced before their answers can come.
    page_->ShowUserSearch(QStringLiteral("dave"));
    page_->ShowRequestsPane();
    page_->ShowFriendById(bob_->id);
    // The search and requests answers arrive after their panes were replaced, count as stale and
    // add nothing. Bob's pane, shown last, is what remains.
    WAIT_FOR(page_->staleAnswers == stale + 2 && page_->pendingAnswers == 0, "both late answers");
    QVERIFY(LabelNamed(page_, QStringLiteral("@bob")));
    QVERIFY(!LabelNamed(page_, QStringLiteral("网络用户")));
    QVERIFY(!LabelNamed(page_, QStringLiteral("没有新的好友请求")));
    for (QPushButton* b : kp::testing::Shown<QPushButton>(page_)) QVERIFY(!b->text().contains("(@dave)"));
  }

  void aFailedAnswerShowsTheAgentTextAndLeavesTheRow() {
    // Erin's request carries an empty message, so her row has no message line and the accept
    // button sits 26 pixels below her name.
    std::unique_ptr<Peer> erin = NewUser("erin", "艾琳", "13800000005");
    QVERIFY(erin);
    OK(*erin, "SendFriendRequest", {{"target_user_id", alice_->id}, {"message", ""}});
    ReloadUntilFriends(2);
    page_->contactList->setCurrentRow(0);
    WAIT_FOR(LabelNamed(page_, QStringLiteral("艾琳 (@erin)")), "erin's request");
    QLabel* row = LabelNamed(page_, QStringLiteral("艾琳 (@erin)"));
    QCOMPARE(ButtonNamed(page_, QStringLiteral("接受"))->y() - row->y(), Scaled(26));  // no message
    // Answered elsewhere meanwhile: this answer fails.
    kp::Agent().RespondFriendRequest(erin->id, false);
    // Alice's agent has already rejected erin, so the accept clicked here finds no request, and
    // the agent's error text is shown as it is.
    UiScript s;
    s.Do([&] { ClickLater(ButtonNamed(page_, QStringLiteral("接受"))); }).Box();
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    QCOMPARE(s.boxes, QStringList{QStringLiteral(
                          "rpc error: code = NotFound desc = no friend request from this user")});
    // The failed answer does not rebuild the pane: the same label object is still there and no
    // friend was added.
    QCOMPARE(LabelNamed(page_, QStringLiteral("艾琳 (@erin)")), row);
    QCOMPARE(page_->friends.size(), size_t{2});

    // Rejecting a standing request rebuilds the pane without it.
    OK(*erin, "SendFriendRequest", {{"target_user_id", alice_->id}, {"message", "再试一次"}});
    page_->ShowRequestsPane();
    WAIT_FOR(LabelNamed(page_, QStringLiteral("再试一次")), "erin's second request");
    // Rejecting from the requests pane rebuilds only that pane; with no request left, it shows the
    // empty line.
    ButtonNamed(page_, QStringLiteral("拒绝"))->click();
    WAIT_FOR(LabelNamed(page_, QStringLiteral("没有新的好友请求")), "the pane after rejecting");
    QVERIFY(kp::Agent().ListFriends().size() == 2);
  }

  void sendMessageOpensTheConversationOnTheMessagesPage() {
    ReloadUntilFriends(2);
    page_->ShowFriendById(bob_->id);
    // 发消息 hands "user:" plus bob's id and his name to onOpenChat, and the frame switches to the
    // messages page on that conversation.
    ButtonNamed(page_, QStringLiteral("发消息"))->click();
    QCOMPARE(frame_->currentPage, 0);
    QVERIFY(frame_->messagesPage.isVisible() && !page_->isVisible());
    QCOMPARE(frame_->messagesPage.currentKey, "user:" + bob_->id);
    QCOMPARE(frame_->rail.selected, 0);
    // Back on the contacts page, which the next tests expect.
    frame_->rail.onSelect(1);
  }

  void theSplitterKeepsTheListBetween180And560() {
    ReloadUntilFriends(2);
    // Row 0 is picked first, so that picking bob's row is a real selection change and shows his
    // pane.
    page_->contactList->setCurrentRow(0);
    page_->contactList->setCurrentRow(RowOf(bob_->id));
    QLabel* before = LabelNamed(page_, QStringLiteral("@bob"));
    // The width is clamped to 180..560. The splitter sits 3 pixels left of the list's edge and is
    // 7 wide, for example x 177 at scale 1.
    page_->OnSplitterDrag(-1000);
    QCOMPARE(page_->listWidth, Scaled(180));
    QCOMPARE(page_->contactList->width(), Scaled(180));
    QCOMPARE(page_->splitter.geometry(), QRect(Scaled(180) - Scaled(3), 0, Scaled(7), page_->height()));
    // Changing the width rebuilds the pane for the new column, so the @bob label is a new object.
    QLabel* after = LabelNamed(page_, QStringLiteral("@bob"));
    QVERIFY2(after && after != before, "the pane is rebuilt for the new column");
    page_->OnSplitterDrag(5000);
    QCOMPARE(page_->listWidth, Scaled(560));
    // A delta of 268−560 from 560 brings the list back to 268.
    page_->OnSplitterDrag(Scaled(268) - Scaled(560));
    QCOMPARE(page_->listWidth, Scaled(268));
  }

  // Last: it adds a friend.
  void aRequestAcceptedElsewhereListsTheNewFriend() {
    // The contacts page is still the current one, so the new friend must appear without a page
    // switch.
    QCOMPARE(frame_->currentPage, 1);
    ReloadUntilFriends(2);
    page_->contactList->setCurrentRow(RowOf(bob_->id));
    WAIT_FOR(LabelNamed(page_, QStringLiteral("相册 · 只读")), "bob's pane");
    std::unique_ptr<Peer> frank = NewUser("frank", "弗兰克", "13800000006");
    QVERIFY(frank);
    // Recorded to show that the page learns of frank without any call to Reload.
    const int reloads = page_->reloads;
    // Alice sends the request through her agent and frank accepts through his, so alice's page
    // never answers a request itself.
    kp::Agent().SendFriendRequest(frank->id, "");
    OK(*frank, "RespondFriendRequest", {{"requester_user_id", alice_->id}, {"accept", true}});
    WAIT_FOR(RowOf(frank->id) >= 0, "frank listed without switching pages");
    QCOMPARE(page_->reloads, reloads);
    // What the user looked at stays, with its row highlighted.
    WAIT_FOR(LabelNamed(page_, QStringLiteral("相册 · 只读")), "bob's pane again");
    QVERIFY(LabelNamed(page_, QStringLiteral("@bob")));
    QCOMPARE(page_->contactList->currentRow(), RowOf(bob_->id));
  }
};

UI_TEST_MAIN(ContactsPageTest)
#include "contacts_page_test.moc"
