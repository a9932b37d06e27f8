// The contacts page's detail panes: a friend with the shares that friend
// grants, the friend requests, the user search and adding a friend. Each is
// rebuilt from nothing; an answer that comes for a pane no longer shown is
// dropped.
#include <QPlainTextEdit>
#include <QPointer>
#include <exception>
#include <memory>

#include "agent/agent_client.h"
#include "dialogs/label_dialog.h"
#include "dialogs/mount_dialog.h"
#include "dialogs/settings_dialog.h"
#include "pages/contacts_page.h"
#include "pages/share_mount.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

namespace {

// The exclusive right edge that RectLTRB takes, where QRect::right() is one less. For example,
// left 200 and width 400 give 600 here and 599 there.
int Right(const QRect& r) { return r.left() + r.width(); }

// A button shows '&' as a mnemonic mark; a user's name keeps its own.
QString ButtonText(QString s) { return s.replace(QChar('&'), QStringLiteral("&&")); }

// Display name, gap and "(@username)". The requests pane passes one space and the search buttons
// two, for example "鲍勃 (@bob)".
QString NameLine(const kp::UserSummary& u, const char* gap) {
  return Utf8ToCString(u.display_name) + QString::fromLatin1(gap) + QStringLiteral("(@") +
         Utf8ToCString(u.username) + QStringLiteral(")");
}

}  // namespace

// Clear() takes away the old pane's controls, among them the avatar that paneAvatar pointed at, so
// the pointer is reset with them. The friend id is cleared here and set again only by
// ShowFriendPane.
void ContactsPage::NewPane(PaneKind kind) {
  Clear();
  paneAvatar = nullptr;
  paneKind = kind;
  paneFriendId.clear();
}

QLabel* ContactsPage::AddText(const QString& text, const QRect& rect, const QFont& font,
                              QRgb color, Qt::Alignment align) {
  // No tail is passed, so a long text is cut at its end.
  return AddLineLabel(text, rect, &font, color, align);
}

// The 80-pixel avatar is centred on the column: left 300 and width 400 give centre 500 and x 460.
// It draws from paneAvatarBytes and paneName, which callers set before this call. AppendControl
// lets the next NewPane clear it with the rest.
void ContactsPage::AddPersonHeader(const kp::UserSummary& user, const QRect& C) {
  const int centre = C.left() + C.width() / 2;
  auto* avatar = new AvatarView(this, &paneAvatarBytes, &paneName);
  avatar->setObjectName(QStringLiteral("id4003"));
  avatar->setGeometry(centre - Scaled(40), Scaled(28), Scaled(80), Scaled(80));
  avatar->show();
  AppendControl(avatar);
  paneAvatar = avatar;
  AddText(Utf8ToCString(user.display_name), RectLTRB(C.left(), Scaled(120), Right(C), Scaled(144)),
          TitleFont(), kTextColor, Qt::AlignHCenter | Qt::AlignTop);
  AddText(QStringLiteral("@") + Utf8ToCString(user.username),
          RectLTRB(C.left(), Scaled(148), Right(C), Scaled(168)), BodyFont(), kMutedTextColor,
          Qt::AlignHCenter | Qt::AlignTop);
}

void ContactsPage::ShowFriendPane(int index) {
  // An index outside friends leaves the current pane as it is.
  if (index < 0 || index >= static_cast<int>(friends.size())) return;
  NewPane(PaneFriend);
  const kp::UserSummary f = friends[index];
  paneFriendId = f.user_id;
  paneAvatarBytes = f.avatar;
  paneName = Utf8ToCString(f.display_name);
  // Layout from the top: header to 168, divider at 180, labels 192..214, buttons 222..256, divider
  // at 268, heading 278..300, share rows from 306.
  const QRect C = ColumnRect();
  const int left = C.left(), right = Right(C), w = C.width();
  AddPersonHeader(f, C);
  AddDivider(left, right, Scaled(180));
  AddText(QStringLiteral("标签：") + LabelNamesOf(f.user_id),
          RectLTRB(left, Scaled(192), right, Scaled(214)), BodyFont(), kTextColor);
  const std::string userId = f.user_id;
  const QString title = paneName;
  // The two buttons split the width around a 12-pixel gap. With w 400, the first runs
  // left..left+194 and the second left+206..right.
  AddButton(QStringLiteral("发消息"),
            RectLTRB(left, Scaled(222), left + (w - Scaled(12)) / 2, Scaled(256)),
            [this, userId, title] {
              if (onOpenChat) onOpenChat("user:" + userId, title);
            },
            true);
  AddButton(QStringLiteral("设置标签"),
            RectLTRB(left + (w + Scaled(12)) / 2, Scaled(222), right, Scaled(256)),
            [this, userId] {
              SetLabelsDialog dlg;
              dlg.friendId = userId;
              // Reloading after an accepted dialog fetches the new labels, so the label line
              // changes.
              if (dlg.RunModal(360, 420, QStringLiteral("设置标签"), this) == QDialog::Accepted)
                Reload();
            });
  AddDivider(left, right, Scaled(268));
  AddText(QStringLiteral("TA 共享给我的"), RectLTRB(left, Scaled(278), right, Scaled(300)),
          BoldFont(), kTextColor);

  // Only the shares owned by this friend are listed, in the order the agent gave them.
  std::vector<kp::AccessibleShare> shares;
  for (const kp::AccessibleShare& share : accessibleShares)
    if (share.owner_user_id == userId) shares.push_back(share);
  if (shares.empty()) {
    AddText(QStringLiteral("暂无可访问的共享"), RectLTRB(left, Scaled(306), right, Scaled(328)),
            BodyFont(), kMutedTextColor);
    update();
    return;
  }
  // The rows wait for the mount states, asked off the UI thread: a busy
  // agent never freezes the window.
  auto states = std::make_shared<std::vector<kp::MountStatus>>();
  // The worker asks MountInfo once per share, in order. The pane then pairs share i with state i,
  // and the loop stops at the shorter list. An error from the worker is shown as a message.
  RunForPane(
      [shares, states] {
        for (const kp::AccessibleShare& share : shares)
          states->push_back(kp::Agent().MountInfo(share.share_id));
      },
      [this, shares, states, C] {
        int y = Scaled(306);
        for (size_t i = 0; i < shares.size() && i < states->size(); i++, y += Scaled(40))
          AddShareRow(shares[i], (*states)[i], C, y);
        update();
      },
      [this](const std::string& e) { ShowMessageUtf8(this, e); });
  // Paints the header and headings now; the share rows come with the answer.
  update();
}

void ContactsPage::AddShareRow(const kp::AccessibleShare& share, const kp::MountStatus& st,
                               const QRect& C, int y) {
  const int left = C.left(), right = Right(C);
  // Any perm other than "ro" is shown as 读写.
  const QString perm = share.perm == "ro" ? QStringLiteral("只读") : QStringLiteral("读写");
  // A long name is cut, never the permission and the mount state after it.
  AddLineLabel(Utf8ToCString(share.name),
               RectLTRB(left, y + Scaled(7), right - Scaled(96), y + Scaled(30)), &BodyFont(),
               kTextColor, {},
               QStringLiteral(" · ") + perm + (st.mounted ? QStringLiteral(" · 已挂载") : QString()));
  // The button takes the right 84 pixels and the name ends 96 from the right, which leaves a
  // 12-pixel gap.
  const QRect button = RectLTRB(right - Scaled(84), y, right, y + Scaled(32));
  if (st.mounted) {
    // The button's pointer is known only after AddButton returns, so the lambda reads it through a
    // shared QPointer filled afterwards, which is null once the button is gone.
    auto self = std::make_shared<QPointer<QPushButton>>();
    *self = AddButton(QStringLiteral("卸载"), button, [this, share, self] { Unmount(share, *self); });
  } else {
    QPushButton* mount = AddButton(QStringLiteral("挂载"), button, [this, share] {
      const std::string owner = share.owner_user_id;
      MountDialog dlg;
      // A mount that ends after the dialog was closed still shows here.
      dlg.onLateMount = [this, owner] {
        if (paneKind == PaneFriend && paneFriendId == owner) ShowFriendById(owner);
      };
      // An accepted dialog rebuilds the owner's pane so that the row shows its new state.
      if (dlg.Run(this, share) == QDialog::Accepted) ShowFriendById(owner);
    });
    // An offline owner's share cannot be mounted, so its button is disabled.
    mount->setEnabled(share.owner_online);
  }
}

void ContactsPage::Unmount(const kp::AccessibleShare& share, QPointer<QPushButton> button) {
  // Off the UI thread: an unmount may wait on a busy mount for seconds.
  if (button) button->setEnabled(false);
  // The ids are copied for the worker and the callbacks, which may run after share is gone.
  const std::string shareId = share.share_id, owner = share.owner_user_id;
  RunAsync(
      this, [shareId] { UnmountShare(shareId); },
      [this, owner] {
        // Rebuilt only while the user still looks at this friend.
        if (paneKind == PaneFriend && paneFriendId == owner) ShowFriendById(owner);
      },
      [this, button](const std::string& e) {
        // On failure, the button is enabled again if it still exists, and the error is shown.
        if (button) button->setEnabled(true);
        ShowMessageUtf8(this, e);
      });
}

// A linear search by id; an id not among friends leaves the pane unchanged.
void ContactsPage::ShowFriendById(const std::string& userId) {
  for (size_t i = 0; i < friends.size(); i++)
    if (friends[i].user_id == userId) {
      ShowFriendPane(static_cast<int>(i));
      return;
    }
}

void ContactsPage::ShowRequestsPane() {
  NewPane(PaneRequests);
  // This pane has no header, so the avatar data and the name are emptied.
  paneAvatarBytes.clear();
  paneName.clear();
  const QRect C = ColumnRect();
  AddText(QStringLiteral("新的朋友"), RectLTRB(C.left(), Scaled(24), Right(C), Scaled(48)),
          TitleFont(), kTextColor);
  AddDivider(C.left(), Right(C), Scaled(56));
  auto requests = std::make_shared<std::vector<kp::FriendRequest>>();
  RunForPane(
      [requests] { *requests = kp::Agent().ListFriendRequests(); },
      [this, requests, C] {
        const int left = C.left(), right = Right(C);
        // Each request takes 26 for the name, 24 more if it has a message, then the buttons and a
        // step of 52 past them. From 66 with a message: name at 66, message at 92, buttons
        // 116..148, divider at 158, next request at 168.
        int y = Scaled(66);
        if (requests->empty())
          AddText(QStringLiteral("没有新的好友请求"), RectLTRB(left, y, right, y + Scaled(22)),
                  BodyFont(), kMutedTextColor);
        for (const kp::FriendRequest& r : *requests) {
          AddText(NameLine(r.from, " "), RectLTRB(left, y, right, y + Scaled(22)), BoldFont(),
                  kTextColor);
          y += Scaled(26);
          if (!r.message.empty()) {
            AddText(Utf8ToCString(r.message), RectLTRB(left, y, right, y + Scaled(20)), BodyFont(),
                    kMutedTextColor);
            y += Scaled(24);
          }
          const std::string from = r.from.user_id;
          // Filled once both buttons exist, so either click hands both to Respond to disable.
          auto both = std::make_shared<std::vector<QPointer<QPushButton>>>();
          QPushButton* accept =
              AddButton(QStringLiteral("接受"), RectLTRB(left, y, left + Scaled(84), y + Scaled(32)),
                        [this, from, both] { Respond(from, true, *both); }, true);
          QPushButton* reject =
              AddButton(QStringLiteral("拒绝"),
                        RectLTRB(left + Scaled(96), y, left + Scaled(180), y + Scaled(32)),
                        [this, from, both] { Respond(from, false, *both); });
          *both = {accept, reject};
          AddDivider(left, right, y + Scaled(42));
          y += Scaled(52);
        }
        update();
      },
      {});
}

void ContactsPage::Respond(const std::string& requesterId, bool accept,
                           const std::vector<QPointer<QPushButton>>& buttons) {
  // Both buttons stay disabled until the agent answers, so a second click cannot send another
  // answer meanwhile.
  for (const QPointer<QPushButton>& b : buttons)
    if (b) b->setEnabled(false);
  // On success, the pane shown decides what happens: another pane is kept through Refresh, an
  // accept reloads to list the new friend, and a reject rebuilds the requests pane without the
  // request.
  RunAsync(
      this, [requesterId, accept] { kp::Agent().RespondFriendRequest(requesterId, accept); },
      [this, accept] {
        // The user may have gone to another pane meanwhile: that one stays.
        if (paneKind != PaneRequests)
          Refresh();
        else if (accept)
          Reload();
        else
          ShowRequestsPane();
      },
      [this, buttons](const std::string& e) {
        // A failed answer enables the buttons that still exist and shows the agent's error text;
        // the pane is not rebuilt.
        for (const QPointer<QPushButton>& b : buttons)
          if (b) b->setEnabled(true);
        ShowMessageUtf8(this, e);
      });
}

void ContactsPage::ShowUserSearch(const QString& query) {
  NewPane(PaneSearch);
  const QRect C = ColumnRect();
  AddText(QStringLiteral("网络用户"), RectLTRB(C.left(), Scaled(24), Right(C), Scaled(48)),
          TitleFont(), kTextColor);
  AddDivider(C.left(), Right(C), Scaled(56));
  // Held as a QPointer: if the placeholder is gone when the answer comes, the answer adds nothing.
  QPointer<QLabel> searching =
      AddText(QStringLiteral("搜索中…"), RectLTRB(C.left(), Scaled(66), Right(C), Scaled(88)),
              BodyFont(), kMutedTextColor);
  auto users = std::make_shared<std::vector<kp::UserSummary>>();
  // The query is converted to UTF-8 on the UI thread and captured by value for the worker.
  const std::string q = Utf16ToUtf8(query);
  RunForPane(
      [users, q] { *users = kp::Agent().SearchUsers(q); },
      [this, users, searching, C] {
        if (!searching) return;
        searching->hide();
        // searchResults is replaced only by an answer that is shown.
        searchResults = *users;
        const int left = C.left(), right = Right(C);
        int y = Scaled(66);
        if (searchResults.empty())
          AddText(QStringLiteral("没有找到用户"), RectLTRB(left, y, right, y + Scaled(22)),
                  BodyFont(), kMutedTextColor);
        for (const kp::UserSummary& u : searchResults) {
          // Names go through ButtonText so that an '&' shows instead of marking a mnemonic. Each
          // button is 34 tall and 42 below the last, with its text left-aligned after 8 pixels of
          // padding.
          QPushButton* b = AddButton(ButtonText(NameLine(u, "  ")),
                                     RectLTRB(left, y, right, y + Scaled(34)),
                                     [this, u] { ShowAddFriendPane(u); });
          b->setStyleSheet(QStringLiteral("text-align: left; padding-left: %1px;").arg(Scaled(8)));
          y += Scaled(42);
        }
        update();
      },
      {});
}

void ContactsPage::ShowAddFriendPane(const kp::UserSummary& user) {
  NewPane(PaneAddFriend);
  // The avatar data and name are set before AddPersonHeader, whose avatar draws from them.
  paneAvatarBytes = user.avatar;
  paneName = Utf8ToCString(user.display_name);
  const QRect C = ColumnRect();
  const int left = C.left(), right = Right(C);
  AddPersonHeader(user, C);
  AddText(QStringLiteral("验证消息"), RectLTRB(left, Scaled(182), right, Scaled(202)), BodyFont(),
          kTextColor);
  auto* edit = new QPlainTextEdit(this);
  // The edit takes the page's next control id, and AppendControl below lets the next NewPane
  // remove it.
  edit->setObjectName(QStringLiteral("id%1").arg(nextId++));
  edit->setFont(BodyFont());
  // Tab moves focus to the button instead of inserting a tab.
  edit->setTabChangesFocus(true);
  edit->setPlainText(QStringLiteral("你好，请求添加你为好友"));
  edit->setGeometry(RectLTRB(left, Scaled(206), right, Scaled(262)));
  edit->show();
  AppendControl(edit);
  const std::string target = user.user_id;
  // The edit and this button go together when the pane is cleared.
  AddButton(QStringLiteral("添加到通讯录"), RectLTRB(left, Scaled(272), right, Scaled(306)),
            [this, edit, target] {
              // The message is read when the button is clicked, so the user's edits are what is
              // sent; an empty edit sends an empty message.
              const std::string message = Utf16ToUtf8(edit->toPlainText());
              // Sending runs off the UI thread. Success and failure each end in a message box, and
              // the button is never disabled.
              RunAsync(
                  this, [target, message] { kp::Agent().SendFriendRequest(target, message); },
                  [this] { ShowMessage(this, QStringLiteral("好友请求已发送，等待对方通过")); },
                  [this](const std::string& e) { ShowMessageUtf8(this, e); });
            },
            true);
  update();
}
