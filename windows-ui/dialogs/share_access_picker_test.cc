// The share access picker against real agents: alice (the UI's user) edits
// who may use her shares; bob and carol are her friends, "同事" her label,
// "周末" and "读书会" groups she is in.
#include <QApplication>
#include <QTest>
#include <set>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "dialogs/share_access_picker.h"
#include "testing/peer.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::Peer;
using kp::testing::Type;
using kp::testing::RejectOnExit;
using kp::testing::UiScript;

namespace {

using Grants = std::set<std::tuple<std::string, std::string, std::string>>;

// Clicks row of list at x (list coordinates), as the user's button release.
void ClickRow(ClickListBox* list, int row, int x) {
  // visualItemRect gives the row's rectangle in viewport coordinates, so the click lands at the
  // row's vertical centre.
  QRect r = list->visualItemRect(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(x, r.center().y()));
}

// Maps row indices to the shown candidate texts, in row order, for comparing what a list shows.
QStringList Texts(const ShareAccessPicker& p, const std::vector<int>& rows) {
  QStringList out;
  for (int i : rows) out << p.candidates[i].text;
  return out;
}

}  // namespace

// Each test makes its own share through NewShare, so grants from one test never reach another. The
// peers, the label and the groups from initTestCase are shared by all tests.
class ShareAccessPickerTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::PeerWorld> world_;
  Peer* alice_ = nullptr;
  Peer* bob_ = nullptr;
  Peer* carol_ = nullptr;
  std::string labelId_, weekendId_, booksId_;

  // Returns an empty id when AddShare answers with something other than an object.
  std::string NewShare(const std::string& name) {
    nlohmann::json r = alice_->Ok("AddShare", {{"name", name}, {"description", ""},
                                               {"local_path", alice_->home() + "/" + name}});
    return r.is_object() ? r.value("share_id", "") : "";
  }
  // Asks the UI's agent for the current record; an unknown id gives an empty record.
  kp::ShareRecord Share(const std::string& id) {
    for (const kp::ShareRecord& s : kp::Agent().ListMyShares())
      if (s.share_id == id) return s;
    return {};
  }
  // A set of (type, id, perm), so the order in which the agent lists grants does not affect
  // comparisons.
  Grants GrantsOf(const std::string& id) {
    Grants out;
    for (const kp::GrantRecord& g : Share(id).grants) out.insert({g.grantee_type, g.grantee_id, g.perm});
    return out;
  }
  // The row in rows whose candidate has this key, or -1 when no row shows it.
  int Row(const ShareAccessPicker& p, const std::vector<int>& rows, const std::string& key) {
    for (size_t r = 0; r < rows.size(); r++)
      if (GranteeKey(p.candidates[rows[r]].type, p.candidates[rows[r]].id) == key) return static_cast<int>(r);
    return -1;
  }

 private slots:
  void initTestCase() {
    InitUiScale();
    // Three users who are all friends. Alice then creates the label and two groups, with bob in
    // one and carol in the other.
    world_ = std::make_unique<kp::testing::PeerWorld>(
        std::vector<kp::testing::PeerUser>{
            {"alice", "爱丽丝", "13800000021"}, {"bob", "鲍勃", "13800000022"}, {"carol", "卡罗尔", "13800000023"}},
        /*friends=*/true);
    QVERIFY2(world_->error.empty(), world_->error.c_str());
    alice_ = world_->peer(0);
    bob_ = world_->peer(1);
    carol_ = world_->peer(2);
    labelId_ = alice_->Ok("CreateLabel", {{"name", "同事"}}).value("label_id", "");
    weekendId_ = alice_->Ok("CreateGroup", {{"name", "周末"}, {"initial_member_ids", {bob_->id}}})
                     .value("group_id", "");
    booksId_ = alice_->Ok("CreateGroup", {{"name", "读书会"}, {"initial_member_ids", {carol_->id}}})
                   .value("group_id", "");
    QVERIFY(!labelId_.empty() && !weekendId_.empty() && !booksId_.empty());
    // From here on, kp::Agent() in both the picker and the test helpers reaches alice's agent.
    alice_->UseAsUi();
  }

  void cleanupTestCase() {
    // Shuts the agents down after the last test.
    world_.reset();
  }

  void showsEveryCandidateInOrderAndClicksChangeTheChoice() {
    const std::string id = NewShare("docs");
    // Bob with read-write and public with read-only exist before the picker opens.
    QVERIFY(!alice_->Ok("GrantShare", {{"share_id", id}, {"grantee_type", "friend"},
                                       {"grantee_id", bob_->id}, {"perm", "rw"}})
                 .is_null());
    QVERIFY(!alice_->Ok("GrantShare", {{"share_id", id}, {"grantee_type", "public"}, {"grantee_id", ""},
                                       {"perm", "ro"}})
                 .is_null());
    ShareAccessPicker p;
    p.share = Share(id);
    // A grant whose grantee is no candidate (a friend gone since).
    p.share.grants.push_back({"friend", "gone-friend", "ro"});
    QStringList friendsInOrder;
    // The expected order is read from the same agent calls that OnInitDialog makes.
    for (const kp::UserSummary& f : kp::Agent().ListFriends())
      friendsInOrder << QString::fromStdString(f.display_name);
    QStringList groupsInOrder;
    for (const kp::Group& g : kp::Agent().ListGroups())
      groupsInOrder << QStringLiteral("[群] ") + QString::fromStdString(g.name);

    UiScript s;
    s.OnModal("ShareAccessPicker", [&](QWidget* win) {
      RejectOnExit guard{p};
      // Matches the 680 by 540 passed to RunModal below.
      QCOMPARE(win->frameGeometry().size(), QSize(Scaled(680), Scaled(540)));
      QCOMPARE(Texts(p, p.candidateRows),
               QStringList{QStringLiteral("所有人（我的好友）")} + friendsInOrder +
                   QStringList{QStringLiteral("[分组] 同事")} + groupsInOrder);
      // Public and bob appear in candidate order; the gone friend does not appear.
      QCOMPARE(Texts(p, p.grantRows), (QStringList{QStringLiteral("所有人（我的好友）"), QStringLiteral("鲍勃")}));
      QCOMPARE(p.countLabel->text(), QStringLiteral("可访问成员 2"));
      QCOMPARE(p.grantList->count(), 2);
      QCOMPARE(p.grantList->visualItemRect(p.grantList->item(0)).height(), Scaled(48));
      const std::string carol = GranteeKey("friend", carol_->id);

      // Chosen on the left: on the right as read-write.
      ClickRow(p.candidateList, Row(p, p.candidateRows, carol), Scaled(60));
      QVERIFY(p.selected.count(carol));
      QCOMPARE(p.perms[carol], std::string("rw"));
      QCOMPARE(p.countLabel->text(), QStringLiteral("可访问成员 3"));
      const int w = p.grantList->viewport()->width();
      // The text area changes nothing; the pill switches; the mark removes.
      ClickRow(p.grantList, Row(p, p.grantRows, carol), w - Scaled(140));
      QCOMPARE(p.perms[carol], std::string("rw"));
      // w - 80 falls in the pill zone and flips rw to ro.
      ClickRow(p.grantList, Row(p, p.grantRows, carol), w - Scaled(80));
      QCOMPARE(p.perms[carol], std::string("ro"));
      // w - 20 falls within the last 40 pixels, the remove zone.
      ClickRow(p.grantList, Row(p, p.grantRows, carol), w - Scaled(20));
      QVERIFY(!p.selected.count(carol));
      QCOMPARE(Row(p, p.grantRows, carol), -1);
      // Chosen again, it keeps the permission it had.
      ClickRow(p.candidateList, Row(p, p.candidateRows, carol), Scaled(60));
      QCOMPARE(p.perms[carol], std::string("ro"));
      // A second click on the left takes it out again.
      ClickRow(p.candidateList, Row(p, p.candidateRows, carol), Scaled(60));
      QVERIFY(!p.selected.count(carol));
      // The list keeps no current row after a click.
      QCOMPARE(p.candidateList->currentRow(), -1);

      // Only the shown text is searched.
      Type(p.searchEdit, QStringLiteral("[群] "));
      QCOMPARE(Texts(p, p.candidateRows), groupsInOrder);
      p.searchEdit->clear();
      Type(p.searchEdit, QStringLiteral("[分组]"));
      QCOMPARE(Texts(p, p.candidateRows), QStringList{QStringLiteral("[分组] 同事")});
      p.searchEdit->clear();
      // A cleared search shows every candidate again.
      QCOMPARE(p.candidateRows.size(), p.candidates.size());
      const QString shot = qEnvironmentVariable("KELPA_UI_SHOT_DIR");
      if (!shot.isEmpty()) {
        // Carol is selected again only for the screenshot.
        ClickRow(p.candidateList, Row(p, p.candidateRows, carol), Scaled(60));
        win->grab().save(shot + "/share_access_picker.png");
      }
      // Cancel rejects the dialog without sending anything.
      p.cancelButton->click();
    });
    // RunModal returns only after the script's lambda has clicked Cancel.
    QCOMPARE(p.RunModal(680, 540, QStringLiteral("设置访问权限"), nullptr), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    // Cancel sends nothing.
    QCOMPARE(GrantsOf(id), (Grants{{"friend", bob_->id, "rw"}, {"public", "", "ro"}}));
  }

  void aShareWithoutGrantsCountsNone() {
    // A new share has no grants, so the right-hand list starts empty.
    ShareAccessPicker p;
    p.share = Share(NewShare("empty"));
    UiScript s;
    s.OnModal("ShareAccessPicker", [&](QWidget*) {
      RejectOnExit guard{p};
      QCOMPARE(p.grantList->count(), 0);
      QCOMPARE(p.countLabel->text(), QStringLiteral("可访问成员 0"));
    });
    p.RunModal(680, 540, QStringLiteral("设置访问权限"), nullptr);
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
  }

  // Each case runs over four candidates, in the order public, friend b, label l, group g.
  void saveStepsAreTheDifferenceFromTheOpening_data() {
    QTest::addColumn<QStringList>("initial");   // key=perm
    QTest::addColumn<QStringList>("selected");  // key=perm
    QTest::addColumn<QStringList>("steps");     // type:id=perm, "=" alone for a revoke
    QTest::newRow("no change") << QStringList{"friend:b=rw", "public:=ro"}
                               << QStringList{"friend:b=rw", "public:=ro"} << QStringList{};
    QTest::newRow("rw to ro, no revoke") << QStringList{"friend:b=rw"} << QStringList{"friend:b=ro"}
                                         << QStringList{"friend:b=ro"};
    QTest::newRow("everybody removed") << QStringList{"public:=rw"} << QStringList{}
                                       << QStringList{"public:="};
    QTest::newRow("new grantees in candidate order")
        << QStringList{} << QStringList{"group:g=rw", "public:=ro", "label:l=rw"}
        << QStringList{"public:=ro", "label:l=rw", "group:g=rw"};
    // full is neither rw nor ro. Still selected, it counts as rw and differs from the stored full,
    // so it is granted again.
    QTest::newRow("an odd stored perm granted again as rw")
        << QStringList{"friend:b=full"} << QStringList{"friend:b=full"} << QStringList{"friend:b=rw"};
    // gone is not a candidate, so its unselected grant is never revoked.
    QTest::newRow("no candidate: left alone") << QStringList{"friend:gone=ro"} << QStringList{}
                                              << QStringList{};
  }
  void saveStepsAreTheDifferenceFromTheOpening() {
    QFETCH(QStringList, initial);
    QFETCH(QStringList, selected);
    QFETCH(QStringList, steps);
    ShareAccessPicker p;
    p.candidates = {{"public", "", "所有人", {}}, {"friend", "b", "b", {}}, {"label", "l", "l", {}},
                    {"group", "g", "g", {}}};
    // Each key=perm string is split at the first "=". The public key "public:" has nothing after
    // its colon.
    for (const QString& e : initial) p.initialPerms[e.section('=', 0, 0).toStdString()] = e.section('=', 1).toStdString();
    for (const QString& e : selected) {
      p.selected.insert(e.section('=', 0, 0).toStdString());
      p.perms[e.section('=', 0, 0).toStdString()] = e.section('=', 1).toStdString();
    }
    QStringList got;
    // Each step is written back as key=perm, with an empty perm for a revoke.
    for (const GrantStep& st : p.SaveSteps())
      got << QString::fromStdString(GranteeKey(st.type, st.id) + "=" + st.perm);
    QCOMPARE(got, steps);
  }

  void savingSendsTheChangesAndEndsWithOk() {
    const std::string id = NewShare("music");
    QVERIFY(!alice_->Ok("GrantShare", {{"share_id", id}, {"grantee_type", "friend"},
                                       {"grantee_id", bob_->id}, {"perm", "rw"}})
                 .is_null());
    QVERIFY(!alice_->Ok("GrantShare", {{"share_id", id}, {"grantee_type", "public"}, {"grantee_id", ""},
                                       {"perm", "rw"}})
                 .is_null());
    ShareAccessPicker p;
    p.share = Share(id);
    UiScript s;
    s.OnModal("ShareAccessPicker", [&](QWidget*) {
      RejectOnExit guard{p};
      const int w = p.grantList->viewport()->width();
      // Bob's pill goes from rw to ro, public is removed, and the label is added.
      ClickRow(p.grantList, Row(p, p.grantRows, GranteeKey("friend", bob_->id)), w - Scaled(80));
      ClickRow(p.grantList, Row(p, p.grantRows, "public:"), w - Scaled(20));
      ClickRow(p.candidateList, Row(p, p.candidateRows, GranteeKey("label", labelId_)), Scaled(60));
      // Disarmed, because the save itself is expected to close the dialog with Accepted.
      guard.armed = false;
      p.saveButton->click();
      // The button is disabled at once, before the background calls finish.
      QVERIFY(!p.saveButton->isEnabled());
    });
    QCOMPARE(p.RunModal(680, 540, QStringLiteral("设置访问权限"), nullptr), int(QDialog::Accepted));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    // Public is revoked, bob is changed to ro, and the label is granted rw.
    QCOMPARE(GrantsOf(id), (Grants{{"friend", bob_->id, "ro"}, {"label", labelId_, "rw"}}));

    // Saving without a change still ends with OK and changes nothing.
    ShareAccessPicker again;
    again.share = Share(id);
    UiScript s2;
    // No steps: the work loop makes no calls, and the dialog still closes with Accepted.
    s2.OnModal("ShareAccessPicker", [&](QWidget*) { again.saveButton->click(); });
    QCOMPARE(again.RunModal(680, 540, QStringLiteral("设置访问权限"), nullptr), int(QDialog::Accepted));
    QVERIFY2(s2.RunToEnd(), qPrintable(s2.failure));
    QCOMPARE(GrantsOf(id), (Grants{{"friend", bob_->id, "ro"}, {"label", labelId_, "rw"}}));
  }

  void aFailedGrantStopsTheSaveAndKeepsTheEarlierCalls() {
    const std::string id = NewShare("photos");
    ShareAccessPicker p;
    p.share = Share(id);
    std::string left, kept;
    UiScript s;
    s.OnModal("ShareAccessPicker", [&](QWidget*) {
       RejectOnExit guard{p};
       // The first group in the list is left after the picker opened: the
       // server refuses its grant, and the group after it is never sent.
       int first = Row(p, p.candidateRows, GranteeKey("group", weekendId_));
       int second = Row(p, p.candidateRows, GranteeKey("group", booksId_));
       QVERIFY(first >= 0 && second >= 0);
       // Swapped so that first is the group higher in the list, whose step is sent earlier.
       if (second < first) std::swap(first, second);
       left = p.candidates[p.candidateRows[first]].id;
       kept = p.candidates[p.candidateRows[second]].id;
       // Leaving after OnInitDialog keeps the group among the candidates while the server now
       // refuses its grant.
       QVERIFY(!alice_->Ok("LeaveGroup", {{"group_id", left}}).is_null());
       // Bob comes before both groups in candidate order, so his grant is sent first and succeeds.
       ClickRow(p.candidateList, Row(p, p.candidateRows, GranteeKey("friend", bob_->id)), Scaled(60));
       ClickRow(p.candidateList, first, Scaled(60));
       ClickRow(p.candidateList, second, Scaled(60));
       guard.armed = false;
       p.saveButton->click();
     })
        .Box()
        .Wait([&] { return p.saveButton->isEnabled(); }, "the save button enabled again")
        .Do([&] {
          // The failure left the picker open. The second save recomputes the same steps from the
          // unchanged initialPerms, sends bob again and fails on the same group.
          QVERIFY(p.isVisible());
          p.saveButton->click();
        })
        .Box()
        .Wait([&] { return p.saveButton->isEnabled(); }, "the save button enabled again")
        .Do([&] { p.cancelButton->click(); });
    QCOMPARE(p.RunModal(680, 540, QStringLiteral("设置访问权限"), nullptr), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    // Two saves produce two identical error boxes.
    QCOMPARE(s.boxes.size(), 2);
    QVERIFY2(s.boxes[0].startsWith(QStringLiteral("rpc error: code = ")), qPrintable(s.boxes[0]));
    QCOMPARE(s.boxes[1], s.boxes[0]);
    // Only the grant made before the failure stays; the second group was never granted.
    QCOMPARE(GrantsOf(id), (Grants{{"friend", bob_->id, "rw"}}));
  }

  void aPickerClosedWhileSavingTakesNoAnswer() {
    const std::string id = NewShare("notes");
    ShareAccessPicker p;
    p.share = Share(id);
    UiScript s;
    s.OnModal("ShareAccessPicker", [&](QWidget*) {
      RejectOnExit guard{p};
      // Row 0 is the public entry, so the save has a single step: a public rw grant.
      ClickRow(p.candidateList, 0, Scaled(60));
      p.saveButton->click();
      // Cancel closes the picker before the save's answer arrives.
      p.cancelButton->click();
    });
    QCOMPARE(p.RunModal(680, 540, QStringLiteral("设置访问权限"), nullptr), int(QDialog::Rejected));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    // The grant still reaches the server; up to 20 seconds are allowed for it.
    QTRY_VERIFY2_WITH_TIMEOUT(GrantsOf(id) == (Grants{{"public", "", "rw"}}), "the grant sent before closing",
                              20000);
    // Gives the late answer time to arrive and be ignored.
    QTest::qWait(300);
    // The completion found the dialog hidden and did not accept it.
    QCOMPARE(p.result(), int(QDialog::Rejected));
    // The success path never re-enables the button, and the error path re-enables it only on a
    // visible picker.
    QVERIFY(!p.saveButton->isEnabled());
    // No modal dialog is left open.
    QVERIFY(!QApplication::activeModalWidget());
  }
};

UI_TEST_MAIN(ShareAccessPickerTest)
#include "share_access_picker_test.moc"
