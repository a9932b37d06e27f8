/*
 * Shows one conversation's details and acts on them. Run splits the conversation key into a target
 * type and id. OnInitDialog loads the friends and, for a group, the group record, then builds
 * either the group layout or the one-to-one layout. The button handlers call the agent, mostly
 * through RunAsync. On success they set changed, historyCleared or openKey/openTitle and close
 * with Accepted; a rename instead leaves the dialog open. Action failures show the error text and
 * keep the dialog up, while load failures in OnInitDialog are silent.
 */
#include "dialogs/chat_info_dialog.h"

#include <memory>
#include <set>

#include "agent/agent_client.h"
#include "dialogs/controls.h"
#include "dialogs/member_picker.h"
#include "pages/messages_page.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

namespace {

QLabel* FontLabel(QWidget* parent, const QString& text, const QRect& rect, const QFont& font) {
  QLabel* label = MakeLabel(parent, text, rect);
  label->setFont(font);
  return label;
}

}  // namespace

QString NewGroupName(const std::vector<QString>& displayNames) {
  QString name;
  for (const QString& n : displayNames) {
    // The separator is added only once name holds something, so an empty first name adds no
    // leading "、": "" and "李四" give "李四".
    if (!name.isEmpty()) name += QStringLiteral("、");
    name += n;
  }
  // Lengths count UTF-16 units. "一二三四五" and "六七八九十一" join to 12 units and stay whole; one more
  // character makes 13, which is cut to the first 12 plus "…".
  if (name.size() >= 13) {
    // Never cut a character in half: a pair of surrogates stays whole.
    int cut = 12;
    // If unit 12 is the high half of a surrogate pair, only 11 units are kept. Eleven characters,
    // an emoji and one more character make 14 units, and that is cut to the eleven plus "…".
    if (name.at(cut - 1).isHighSurrogate()) cut--;
    name = name.left(cut) + QStringLiteral("…");
  }
  return name;
}

int ChatInfoDialog::Run(QWidget* owner, const std::string& conversationKey, const QString& conversationTitle) {
  key = conversationKey;
  title = conversationTitle;
  std::tie(targetType, targetId) = ParseConversationKey(key);
  isGroup = targetType == "group";
  return RunModal(380, 360, QStringLiteral("聊天信息"), owner);
}

bool ChatInfoDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  // Both on the UI thread; what fails to load stays empty.
  try {
    // A failing ListFriends also skips the group lookup, so both lists stay empty. MembersText and
    // OnMemberButton then work from those empty lists.
    friends = kp::Agent().ListFriends();
    if (isGroup)
      for (const kp::Group& g : kp::Agent().ListGroups())
        if (g.group_id == targetId) group = g;
  } catch (const std::exception&) {
  }

  const int W = width(), left = Scaled(22), right = W - Scaled(22);
  auto row = [&](int y, int h) { return RectLTRB(left, Scaled(y), right, Scaled(y) + Scaled(h)); };
  FontLabel(this, QStringLiteral("聊天信息"), row(16, 22), TitleFont());
  membersLabel = FontLabel(this, QStringLiteral("成员：") + MembersText(), row(48, 40), BodyFont());
  membersLabel->setWordWrap(true);
  // Only the group layout creates the name edit, the save button and the leave button. In a
  // one-to-one chat those pointers stay null.
  if (isGroup) {
    QLabel* nameLabel =
        FontLabel(this, QStringLiteral("群名称"), RectLTRB(left, Scaled(96), Scaled(92), Scaled(120)), BodyFont());
    groupNameEdit = MakeEdit(this, 1955, RectLTRB(Scaled(96), Scaled(96), W - Scaled(92), Scaled(122)));
    TieLabel(nameLabel, groupNameEdit);
    groupNameEdit->setText(Utf8ToCString(group.name));
    saveButton = MakeButton(this, 1951, QStringLiteral("保存"),
                            RectLTRB(W - Scaled(82), Scaled(96), right, Scaled(122)));
    memberButton = MakeButton(this, 1952, QStringLiteral("添加成员"), row(138, 34));
    clearButton = MakeButton(this, 1953, QStringLiteral("清空聊天记录"), row(182, 34));
    leaveButton = MakeButton(this, 1954, QStringLiteral("退出群聊"), row(226, 34));
    connect(saveButton, &QPushButton::clicked, this, &ChatInfoDialog::OnRename);
    connect(groupNameEdit, &QLineEdit::returnPressed, this, &ChatInfoDialog::OnRename);
    connect(leaveButton, &QPushButton::clicked, this, &ChatInfoDialog::OnLeaveGroup);
  } else {
    memberButton = MakeButton(this, 1952, QStringLiteral("发起群聊"), row(96, 34));
    clearButton = MakeButton(this, 1953, QStringLiteral("清空聊天记录"), row(140, 34));
  }
  connect(memberButton, &QPushButton::clicked, this, &ChatInfoDialog::OnMemberButton);
  connect(clearButton, &QPushButton::clicked, this, &ChatInfoDialog::OnClearHistory);
  return true;
}

QString ChatInfoDialog::MembersText() const {
  QString text;
  if (isGroup) {
    for (const kp::GroupMember& m : group.members) {
      if (!text.isEmpty()) text += QStringLiteral("、");
      text += Utf8ToCString(m.display_name);
    }
    return text;
  }
  // The title is shown instead when the peer is not among the friends, or when the friends failed
  // to load.
  for (const kp::UserSummary& f : friends)
    if (f.user_id == targetId) text = Utf8ToCString(f.display_name);
  return text.isEmpty() ? title : text;
}

void ChatInfoDialog::OnRename() {
  const QString name = groupNameEdit->text().trimmed();
  if (name.isEmpty()) return;
  // The work lambda gets copies of the id and the name rather than reading the dialog's members.
  // On success the dialog stays open with changed set.
  const std::string id = targetId, utf8 = Utf16ToUtf8(name);
  RunAsync(
      this, [id, utf8] { kp::Agent().RenameGroup(id, utf8); },
      [this] {
        changed = true;
        ShowMessage(this, QStringLiteral("群名称已更新"));
      },
      [this](const std::string& err) { ShowMessageUtf8(this, err); });
}

void ChatInfoDialog::OnMemberButton() {
  MemberPicker picker;
  std::set<std::string> members;
  for (const kp::GroupMember& m : group.members) members.insert(m.user_id);
  // In a one-to-one chat every friend is a candidate and the peer is chosen in advance. In a
  // group, friends already among the loaded members are left out.
  for (const kp::UserSummary& f : friends)
    if (!isGroup || !members.count(f.user_id))
      picker.candidates.push_back({f.user_id, Utf8ToCString(f.display_name), f.avatar});
  if (picker.candidates.empty()) {
    ShowMessage(this, QStringLiteral("没有可添加的好友"));
    return;
  }
  if (!isGroup) picker.selected.insert(targetId);
  // A cancelled picker or an empty choice changes nothing and leaves this dialog open.
  if (picker.RunModal(640, 520, isGroup ? QStringLiteral("添加成员") : QStringLiteral("发起群聊"), this) !=
          QDialog::Accepted ||
      picker.result.empty())
    return;
  const std::vector<std::string> chosen = picker.result;

  if (isGroup) {
    const std::string id = targetId;
    RunAsync(
        this,
        [id, chosen] {
          // Members are added one call at a time, in the order chosen.
          for (const std::string& user : chosen) kp::Agent().AddGroupMember(id, user);
        },
        [this] {
          changed = true;
          done(QDialog::Accepted);
        },
        // Members added before the error stay added.
        [this](const std::string& err) { ShowMessageUtf8(this, err); });
    return;
  }

  // Names follow the order of picker.result. A chosen id with no matching friend adds no name.
  std::vector<QString> names;
  for (const std::string& user : chosen)
    for (const kp::UserSummary& f : friends)
      if (f.user_id == user) names.push_back(Utf8ToCString(f.display_name));
  const std::string name = Utf16ToUtf8(NewGroupName(names));
  // The shared pointer carries the created group from the work lambda to the completion lambda.
  auto created = std::make_shared<kp::Group>();
  RunAsync(
      this, [name, chosen, created] { *created = kp::Agent().CreateGroup(name, chosen); },
      [this, created] { OnGroupCreated(*created); },
      [this](const std::string& err) { ShowMessageUtf8(this, err); });
}

void ChatInfoDialog::OnGroupCreated(const kp::Group& created) {
  changed = true;
  openKey = "group:" + created.group_id;
  openTitle = QStringLiteral("[群] ") + Utf8ToCString(created.name);
  done(QDialog::Accepted);
}

void ChatInfoDialog::OnClearHistory() {
  if (!AskOkCancel(this, QStringLiteral("确定清空本会话的聊天记录？"))) return;
  try {
    // Unlike the other actions, clearing runs directly, without RunAsync. Its error keeps the
    // dialog open.
    kp::Agent().ClearConversation(key);
  } catch (const std::exception& e) {
    ShowMessageUtf8(this, e.what());
    return;
  }
  historyCleared = true;
  done(QDialog::Accepted);
}

void ChatInfoDialog::OnLeaveGroup() {
  if (!AskOkCancel(this, QStringLiteral("确定退出该群聊？"))) return;
  const std::string id = targetId;
  // Leaving also sets historyCleared, so the opener reloads the conversation that was just left.
  RunAsync(
      this, [id] { kp::Agent().LeaveGroup(id); },
      [this] {
        changed = true;
        historyCleared = true;
        done(QDialog::Accepted);
      },
      [this](const std::string& err) { ShowMessageUtf8(this, err); });
}
