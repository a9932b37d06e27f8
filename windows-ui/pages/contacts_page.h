// The contacts page: on the left a search box and the list (new friends,
// the friends, a web-search row while the box holds text); on the right a
// detail pane rebuilt for the selected row: a friend with the shares that
// friend grants, the friend requests, a user search, or adding a friend.
#pragma once

#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "agent/records.h"
#include "widgets/content_page.h"
#include "widgets/splitter.h"

enum ContactRowKind { RowNewFriends = 0, RowFriend = 1, RowWebSearch = 2 };

struct ContactRow {
  ContactRowKind kind = RowNewFriends;
  QString text;
  int friendIndex = -1;  // into friends; -1 for the other rows
};

class ContactsPage : public ContentPage {
  Q_OBJECT

 public:
  explicit ContactsPage(QWidget* parent = nullptr);
  ~ContactsPage() override;

  // Fetches friends, accessible shares, labels and the request count off
  // the UI thread, then rebuilds the list and shows the first pane.
  void Reload();

  void Layout();
  void RebuildList();
  void ShowFriendPane(int index);
  void ShowFriendById(const std::string& userId);
  void ShowRequestsPane();
  void ShowUserSearch(const QString& query);
  void ShowAddFriendPane(const kp::UserSummary& user);
  // The names of the labels that hold the user, joined by "、"; "无" for none.
  QString LabelNamesOf(const std::string& userId) const;
  // Shows the pane of the selected row again (as a selection change does).
  void OnListSelChange();
  // The splitter's drag: the list column grows by delta within 180..560.
  void OnSplitterDrag(int delta);
  void DrawRow(QPainter& p, const QRect& r, int row, bool selected) const;

  // Set by the main frame: opens the conversation with key under title.
  std::function<void(const std::string& key, const QString& title)> onOpenChat;

  QLineEdit* searchEdit = nullptr;    // 4001
  QListWidget* contactList = nullptr;  // 4002
  Splitter splitter;
  int listWidth = 0;
  QWidget* paneAvatar = nullptr;  // 4003, owned by the pane's controls
  std::vector<kp::UserSummary> friends;
  std::vector<kp::AccessibleShare> accessibleShares;
  std::vector<kp::Label> labels;
  std::vector<kp::UserSummary> searchResults;
  std::vector<ContactRow> rows;
  int requestCount = 0;
  kp::Bytes paneAvatarBytes;
  QString paneName;

  // What the detail area shows, so that a refresh can show it again.
  enum PaneKind { PaneNone, PaneFriend, PaneRequests, PaneSearch, PaneAddFriend };
  PaneKind paneKind = PaneNone;
  std::string paneFriendId;  // the friend of a friend pane

  // Fetches what Reload does and shows the new data while keeping what the
  // user looks at: the same friend's pane or the requests, else the first
  // friend as Reload does; the search panes stay as they are.
  void Refresh();

  int reloads = 0;       // Reload calls, for the frame's tests
  int reloadsDone = 0;   // Reload answers shown

 protected:
  void resizeEvent(QResizeEvent* ev) override;
  // Only the left button picks a row, as in the list boxes users know.
  bool eventFilter(QObject* watched, QEvent* ev) override;

 private:
  // Clears the detail area for a new pane; answers for the old one are
  // dropped from now on.
  void NewPane(PaneKind kind);
  // A label on one line in plain text (names and messages come from other
  // users), cut with "…" when long.
  QLabel* AddText(const QString& text, const QRect& rect, const QFont& font, QRgb color,
                  Qt::Alignment align = {});
  // Avatar, display name and "@username" at the top of a pane.
  void AddPersonHeader(const kp::UserSummary& user, const QRect& column);
  void AddShareRow(const kp::AccessibleShare& share, const kp::MountStatus& state,
                   const QRect& column, int y);
  void Unmount(const kp::AccessibleShare& share, QPointer<QPushButton> button);
  // Answers a friend request off the UI thread; the request's buttons stay
  // disabled until the answer comes.
  void Respond(const std::string& requesterId, bool accept,
               const std::vector<QPointer<QPushButton>>& buttons);
  // Fetches friends, shares, labels and the request count, then done().
  void Fetch(std::function<void()> done);
  // Highlights the row that belongs to the pane shown, none when it is not
  // listed (a friend the filter hides).
  void SelectShownRow();

  int rowAtPress = -1;  // the current row when the left button went down
};
