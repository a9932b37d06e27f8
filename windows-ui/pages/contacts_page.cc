// The contacts page's list side: layout, reload, list rows and selection.
// The detail panes are in contacts_panes.cc.
#include "pages/contacts_page.h"

#include <QMouseEvent>
#include <QResizeEvent>
#include <algorithm>
#include <memory>

#include "agent/agent_client.h"
#include "pages/list_fill.h"
#include "widgets/cue_banner.h"
#include "widgets/fonts.h"
#include "widgets/list_accessible.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

ContactsPage::ContactsPage(QWidget* parent) : ContentPage(parent) {
  setFont(BodyFont());
  searchEdit = new QLineEdit(this);
  searchEdit->setObjectName(QStringLiteral("id4001"));
  searchEdit->setFont(BodyFont());
  SetCueBanner(searchEdit, QStringLiteral("搜索联系人 / 用户名"));
  contactList = new QListWidget(this);
  contactList->setObjectName(QStringLiteral("id4002"));
  contactList->setFrameShape(QFrame::NoFrame);
  contactList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  contactList->setSelectionMode(QAbstractItemView::SingleSelection);
  contactList->setUniformItemSizes(true);
  // Rows are 56 high and drawn by the page; the items themselves are empty.
  contactList->setItemDelegate(new RowDelegate(
      this, [this](QPainter& p, const QRect& r, int row, bool selected) { DrawRow(p, r, row, selected); },
      [](int) { return Scaled(56); }));
  QPalette pal = contactList->palette();
  pal.setColor(QPalette::Base, QColor::fromRgb(kListBackColor));
  contactList->setPalette(pal);
  // Mouse events on the rows pass through eventFilter first, which records rowAtPress and drops
  // non-left buttons.
  contactList->viewport()->installEventFilter(this);
  NameListRows(contactList, [this](int row) {
    return row >= 0 && row < static_cast<int>(rows.size()) ? rows[row].text : QString();
  });
  connect(searchEdit, &QLineEdit::textChanged, this, [this] { RebuildList(); });
  connect(contactList, &QListWidget::currentRowChanged, this, [this] { OnListSelChange(); });
  // A click on the row that is already current acts on it too (back to the
  // search results, or the row's own pane after a reload showed another).
  connect(contactList, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    // rowAtPress was read before the press moved the selection, so it equals the clicked row only
    // when that row was already current; other clicks reach OnListSelChange through
    // currentRowChanged.
    if (index.row() == rowAtPress) OnListSelChange();
  });

  listWidth = Scaled(268);
  splitter.Create(this, 0);
  splitter.onDrag = [this](int delta) { OnSplitterDrag(delta); };
  Layout();
}

ContactsPage::~ContactsPage() = default;

void ContactsPage::resizeEvent(QResizeEvent* ev) {
  QWidget::resizeEvent(ev);
  Layout();
}

bool ContactsPage::eventFilter(QObject* watched, QEvent* ev) {
  if (watched == contactList->viewport()) {
    const QEvent::Type t = ev->type();
    if (t == QEvent::MouseButtonPress || t == QEvent::MouseButtonRelease ||
        t == QEvent::MouseButtonDblClick) {
      // Returning true for any non-left button swallows right and middle presses, releases and
      // double-clicks, so they never change the current row.
      const bool left = static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton;
      if (left && t == QEvent::MouseButtonPress) rowAtPress = contactList->currentRow();
      return !left;
    }
  }
  return ContentPage::eventFilter(watched, ev);
}

void ContactsPage::Layout() {
  if (!searchEdit) return;
  const int W = width(), H = height();
  const int L = listWidth > 0 ? listWidth : Scaled(268);
  searchEdit->setGeometry(Scaled(8), Scaled(8), L - Scaled(16), Scaled(28));
  contactList->setGeometry(0, Scaled(44), L, H - Scaled(44));
  SetContentRect(RectLTRB(L + 1, 0, W, H));
  // The 7-wide splitter straddles the list's right edge from L-3 to L+3 and is raised above both
  // neighbours where they overlap.
  splitter.setGeometry(L - Scaled(3), 0, Scaled(7), H);
  splitter.raise();
}

void ContactsPage::OnSplitterDrag(int delta) {
  // If Scaled returns its argument unchanged, a width of 268 dragged by +400 stops at 560 and by
  // -100 stops at 180.
  listWidth = std::clamp(listWidth + delta, Scaled(180), Scaled(560));
  Layout();
  OnListSelChange();
  update();
}

void ContactsPage::Reload() {
  // reloads counts requests and reloadsDone counts answered ones; they are equal only once every
  // Reload's fetch has delivered.
  reloads++;
  Fetch([this] {
    reloadsDone++;
    // Unlike Refresh, a reload always resets the pane: the requests pane with no friends,
    // otherwise the first friend.
    if (friends.empty())
      ShowRequestsPane();
    else
      ShowFriendPane(0);
    SelectShownRow();
  });
}

void ContactsPage::Refresh() {
  Fetch([this] {
    const std::string shown = paneFriendId;
    // The friend pane stays only if its friend is still in the fetched list; otherwise requests
    // are shown when that pane was open or no friends remain, else the first friend.
    const bool stays = paneKind == PaneFriend &&
                       std::any_of(friends.begin(), friends.end(),
                                   [&](const kp::UserSummary& f) { return f.user_id == shown; });
    // The search panes stay as they are, with what the user typed.
    const bool searching = paneKind == PaneSearch || paneKind == PaneAddFriend;
    if (stays)
      ShowFriendById(shown);
    else if (!searching && (paneKind == PaneRequests || friends.empty()))
      ShowRequestsPane();
    else if (!searching)
      ShowFriendPane(0);
    SelectShownRow();
  });
}

void ContactsPage::Fetch(std::function<void()> done) {
  // Each result has its own shared buffer; the worker fills them and the second callback moves
  // them into the members, so only that callback writes the page's fields.
  auto newFriends = std::make_shared<std::vector<kp::UserSummary>>();
  auto newShares = std::make_shared<std::vector<kp::AccessibleShare>>();
  auto newLabels = std::make_shared<std::vector<kp::Label>>();
  auto newCount = std::make_shared<int>(0);
  RunAsync(
      this,
      [newFriends, newShares, newLabels, newCount] {
        *newFriends = kp::Agent().ListFriends();
        *newShares = kp::Agent().ListAccessibleShares();
        *newLabels = kp::Agent().ListLabels();
        *newCount = static_cast<int>(kp::Agent().ListFriendRequests().size());
      },
      [this, newFriends, newShares, newLabels, newCount, done] {
        friends = std::move(*newFriends);
        accessibleShares = std::move(*newShares);
        labels = std::move(*newLabels);
        requestCount = *newCount;
        // The list is rebuilt before done runs, so each row's friendIndex already points into the
        // new friends when done picks and selects a pane.
        RebuildList();
        done();
      },
      [](const std::string&) {});
}

void ContactsPage::SelectShownRow() {
  int shown = -1;
  // Takes the first row belonging to the shown pane; with none, such as a friend hidden by the
  // search text or the add-friend pane, shown stays -1 and the selection is cleared.
  for (size_t i = 0; i < rows.size() && shown < 0; i++) {
    const ContactRow& r = rows[i];
    const bool mine =
        (paneKind == PaneRequests && r.kind == RowNewFriends) ||
        (paneKind == PaneSearch && r.kind == RowWebSearch) ||
        (paneKind == PaneFriend && r.kind == RowFriend && friends[r.friendIndex].user_id == paneFriendId);
    if (mine) shown = static_cast<int>(i);
  }
  // Blocks currentRowChanged so selecting the row does not run OnListSelChange and rebuild the
  // pane just shown.
  const QSignalBlocker quiet(contactList);
  contactList->setCurrentRow(shown);
}

void ContactsPage::RebuildList() {
  const QString typed = searchEdit->text();
  const QString query = typed.toLower();
  rows.clear();
  // Row 0 is always the new-friends row, with the request count in brackets when it is above zero.
  rows.push_back({RowNewFriends,
                  requestCount > 0 ? QStringLiteral("新的朋友 (%1)").arg(requestCount)
                                   : QStringLiteral("新的朋友"),
                  -1});
  for (size_t i = 0; i < friends.size(); i++) {
    const QString name = Utf8ToCString(friends[i].display_name);
    const QString username = Utf8ToCString(friends[i].username);
    // Case-insensitive substring match on display name or username: typing Bob keeps a friend with
    // username bob, and the web-search row below ends in the typed Bob.
    if (query.isEmpty() || name.toLower().contains(query) || username.toLower().contains(query))
      rows.push_back({RowFriend, name + QStringLiteral("  (@") + username + QStringLiteral(")"),
                      static_cast<int>(i)});
  }
  if (!query.isEmpty()) rows.push_back({RowWebSearch, QStringLiteral("网络搜索：") + typed, -1});

  // Passes rows.size() so the view's empty items match the rows the delegate draws.
  RefillEmptyRows(contactList, rows.size());
}

void ContactsPage::OnListSelChange() {
  const int index = contactList->currentRow();
  if (index < 0 || index >= static_cast<int>(rows.size())) return;
  // The pane may rebuild the list's data; work from a copy of the row.
  const ContactRow row = rows[index];
  switch (row.kind) {
    case RowNewFriends:
      ShowRequestsPane();
      break;
    case RowFriend:
      ShowFriendPane(row.friendIndex);
      break;
    case RowWebSearch:
      ShowUserSearch(searchEdit->text());
      break;
  }
}

// Joins, in label order, the name of every label listing the user, separated by 、; labels A with
// bob and B with alice and bob give A、B for bob, and no match gives 无.
QString ContactsPage::LabelNamesOf(const std::string& userId) const {
  QString names;
  for (const kp::Label& label : labels)
    for (const std::string& member : label.member_ids)
      if (member == userId) {
        if (!names.isEmpty()) names += QStringLiteral("、");
        names += Utf8ToCString(label.name);
      }
  return names.isEmpty() ? QStringLiteral("无") : names;
}
