/*
 * Shows the user's own shares and the shares open to them in a left list, with a detail pane on
 * the right. Reload asks the agent for shares, friends, groups and labels on a worker. OnReloaded
 * caches them in vectors and id-to-name maps, and RebuildList turns these into rows filtered by
 * the search box. The list's delegate paints and sizes each row through DrawRow and RowHeight, and
 * choosing a row rebuilds the pane through ShowOwnShare or ShowAccessibleShare. Each share row's
 * index points back into myShares or accessibleShares, and every action that changes shares ends
 * in Reload.
 */
#include "pages/shares_page.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSignalBlocker>
#include <QTextDocument>
#include <algorithm>
#include <filesystem>
#include <memory>

#include "agent/agent_client.h"
#include "dialogs/add_share_dialog.h"
#include "dialogs/mount_dialog.h"
#include "dialogs/share_access_picker.h"
#include "pages/list_fill.h"
#include "pages/chat_glyphs.h"
#include "pages/mount_place.h"
#include "pages/share_mount.h"
#include "widgets/choose_file.h"
#include "widgets/colors.h"
#include "widgets/cue_banner.h"
#include "widgets/fonts.h"
#include "widgets/list_accessible.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

namespace {

// Any value other than "ro" reads as read-write, an empty one included.
QString PermText(const std::string& perm) {
  return perm == "ro" ? QStringLiteral("只读") : QStringLiteral("读写");
}

// A recorded folder counts while it exists as a folder (a link to one too).
bool FolderExists(const std::string& utf8) {
  // The error_code overload keeps is_directory from throwing, so a path that cannot be checked
  // reads as false and its share is listed as stale.
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::u8path(utf8), ec);
}

}  // namespace

ShareTile::ShareTile(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("id4104"));
}

// The white fill covers the corners left outside the rounded rectangle before the gradient tile
// and the white share glyph are drawn over it.
void ShareTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, QColor(51, 149, 232));
  g.setColorAt(1, QColor(0, 90, 181));
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), Scaled(14), Scaled(14));
  p.fillPath(path, g);
  DrawChatGlyph(p, kShareGlyph, QRectF(rect()), Scaled(30), qRgb(255, 255, 255));
}

// The list's delegate takes its painting and row heights from DrawRow and RowHeight, so rows must
// be filled before the list shows anything useful.
SharesPage::SharesPage(QWidget* parent) : ContentPage(parent) {
  setFont(BodyFont());
  searchEdit = new QLineEdit(this);
  searchEdit->setObjectName(QStringLiteral("id4101"));
  searchEdit->setFont(BodyFont());
  SetCueBanner(searchEdit, QStringLiteral("搜索共享名称 / 描述"));
  addButton = new QPushButton(QStringLiteral("+"), this);
  addButton->setObjectName(QStringLiteral("id4102"));
  addButton->setFont(TitleFont());
  // "+" says nothing to a screen reader.
  addButton->setAccessibleName(QStringLiteral("添加共享目录"));
  shareList = new QListWidget(this);
  shareList->setObjectName(QStringLiteral("id4103"));
  shareList->setFrameShape(QFrame::NoFrame);
  shareList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  shareList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  shareList->setSelectionMode(QAbstractItemView::SingleSelection);
  // A row's accessible name is its title, with the subtitle after a full-width comma when there is
  // one; a row outside rows gives an empty name.
  NameListRows(shareList, [this](int row) {
    if (row < 0 || row >= static_cast<int>(rows.size())) return QString();
    const ShareRow& r = rows[row];
    return r.subtitle.isEmpty() ? r.title : r.title + QStringLiteral("，") + r.subtitle;
  });
  QPalette pal = shareList->palette();
  pal.setColor(QPalette::Base, QColor::fromRgb(kListBackColor));
  shareList->setPalette(pal);
  shareList->setItemDelegate(new RowDelegate(
      shareList, [this](QPainter& p, const QRect& r, int row, bool sel) { DrawRow(p, r, row, sel); },
      [this](int row) { return RowHeight(row); }));
  // Each keystroke rebuilds rows from the cached vectors only; the agent is not asked again.
  connect(searchEdit, &QLineEdit::textChanged, this, [this] { RebuildList(); });
  connect(addButton, &QPushButton::clicked, this, [this] { OnAddShare(); });
  connect(shareList, &QListWidget::currentRowChanged, this, [this] { OnListSelChange(); });
  listWidth = Scaled(268);
  splitter.Create(this, 0);
  // A drag moves the boundary between list and pane by the dragged delta, within the limits in
  // OnSplitterDrag.
  splitter.onDrag = [this](int delta) { OnSplitterDrag(delta); };
  Layout();
}

void SharesPage::resizeEvent(QResizeEvent* ev) {
  ContentPage::resizeEvent(ev);
  Layout();
}

// Places every child from listWidth. At scale 1 with width 268, the search box spans x 8 to 224,
// the + button 230 to 260, and the list runs below y 44. The pane starts at x 269.
void SharesPage::Layout() {
  // Does nothing until the constructor has made the search box.
  if (!searchEdit) return;
  if (listWidth <= 0) listWidth = Scaled(268);
  const int W = width(), H = height();
  searchEdit->setGeometry(Scaled(8), Scaled(8), listWidth - Scaled(8) - Scaled(8) - Scaled(36), Scaled(28));
  addButton->setGeometry(listWidth - Scaled(8) - Scaled(30), Scaled(8), Scaled(30), Scaled(28));
  shareList->setGeometry(0, Scaled(44), listWidth, H - Scaled(44));
  SetContentRect(RectLTRB(listWidth + 1, 0, W, H));
  const int half = Scaled(6) / 2;
  // At scale 1, half is 3, so the splitter is 7 px wide, centred on the list's right edge. It is
  // raised so it stays above the list and the pane.
  splitter.setGeometry(listWidth - half, 0, half * 2 + 1, H);
  splitter.raise();
}

void SharesPage::Reload() {
  reloads++;
  // Reloads may finish out of order: only the newest one's answer is used.
  const int generation = reloads;
  // Shared pointers carry the worker's results to the UI-thread callback without copying them.
  auto own = std::make_shared<std::vector<kp::ShareRecord>>();
  auto accessible = std::make_shared<std::vector<kp::AccessibleShare>>();
  auto friends = std::make_shared<std::vector<kp::UserSummary>>();
  auto groups = std::make_shared<std::vector<kp::Group>>();
  auto labels = std::make_shared<std::vector<kp::Label>>();
  auto paths = std::make_shared<std::vector<std::string>>();
  RunAsync(
      this,
      [own, accessible, friends, groups, labels, paths] {
        *own = kp::Agent().ListMyShares();
        *accessible = kp::Agent().ListAccessibleShares();
        *friends = kp::Agent().ListFriends();
        *groups = kp::Agent().ListGroups();
        *labels = kp::Agent().ListLabels();
        // One path per own share, in the same order, so sharePaths[i] belongs to myShares[i];
        // OnReloaded relies on this pairing.
        for (const kp::ShareRecord& s : *own) paths->push_back(kp::Agent().SharePath(s.share_id));
      },
      [this, generation, own, accessible, friends, groups, labels, paths] {
        if (generation != reloads) return;
        OnReloaded(std::move(*own), std::move(*accessible), *friends, *groups, *labels,
                   std::move(*paths));
      },
      // A failed refresh keeps what the page shows.
      [](const std::string&) {});
}

void SharesPage::OnReloaded(std::vector<kp::ShareRecord> own, std::vector<kp::AccessibleShare> accessible,
                            const std::vector<kp::UserSummary>& friends,
                            const std::vector<kp::Group>& groups, const std::vector<kp::Label>& labels,
                            std::vector<std::string> paths) {
  reloaded++;
  myShares = std::move(own);
  accessibleShares = std::move(accessible);
  sharePaths = std::move(paths);
  // A share with no recorded path counts as valid here. Only a recorded path that is no longer a
  // folder marks the share stale.
  pathValid.assign(myShares.size(), true);
  for (size_t i = 0; i < myShares.size() && i < sharePaths.size(); i++)
    if (!sharePaths[i].empty()) pathValid[i] = FolderExists(sharePaths[i]);
  // The maps are emptied first so names of friends, groups or labels that are gone do not linger.
  friendNames.clear();
  groupNames.clear();
  labelNames.clear();
  for (const kp::UserSummary& f : friends) friendNames[f.user_id] = Utf8ToCString(f.display_name);
  for (const kp::Group& g : groups) groupNames[g.group_id] = Utf8ToCString(g.name);
  for (const kp::Label& l : labels) labelNames[l.label_id] = Utf8ToCString(l.name);
  // Rows must be rebuilt before the loop below, which looks for the earlier share among them.
  RebuildList();

  // The share shown before stays shown (and chosen) when it is still there.
  for (size_t row = 0; row < rows.size(); row++) {
    const ShareRow& r = rows[row];
    // Header, notice and toggle rows carry no share id and are skipped.
    const std::string* id = r.kind == RowOwnShare     ? &myShares[r.index].share_id
                            : r.kind == RowAccessible ? &accessibleShares[r.index].share_id
                                                      : nullptr;
    // The kind is compared too, so an own share and an accessible share with the same id are not
    // mixed up.
    if (!id || r.kind != shownKind || *id != shownShareId) continue;
    {
      // Signals are blocked so setting the row does not fire OnListSelChange and build the pane
      // twice; the pane is shown directly below.
      const QSignalBlocker quiet(shareList);
      const QSignalBlocker quietSelection(shareList->selectionModel());
      shareList->setCurrentRow(static_cast<int>(row));
    }
    return r.kind == RowOwnShare ? ShowOwnShare(r.index) : ShowAccessibleShare(r.index);
  }
  // With no earlier share to keep, the pane shows the first valid own share, then the first
  // accessible share whose owner is online, then own share 0 even if stale, then accessible share
  // 0 even if offline; with no shares at all it is cleared.
  for (size_t i = 0; i < myShares.size(); i++)
    if (pathValid[i]) return ShowOwnShare(static_cast<int>(i));
  for (size_t i = 0; i < accessibleShares.size(); i++)
    if (accessibleShares[i].owner_online) return ShowAccessibleShare(static_cast<int>(i));
  if (!myShares.empty()) return ShowOwnShare(0);
  if (accessibleShares.empty()) {
    Clear();
    update();
    return;
  }
  ShowAccessibleShare(0);
}

// An empty filter matches everything. Otherwise both texts and the filter pass through
// FoldAsciiCase, and a substring hit in either text counts.
bool SharesPage::MatchesFilter(const QString& filter, const QString& a, const QString& b) {
  if (filter.isEmpty()) return true;
  const QString f = FoldAsciiCase(filter);
  return FoldAsciiCase(a).contains(f) || FoldAsciiCase(b).contains(f);
}

QString SharesPage::OwnShareSubtitle(const kp::ShareRecord& s) const {
  if (!s.description.empty()) return Utf8ToCString(s.description);
  // For example, three grants with no description read "3 人/组授权".
  return QStringLiteral("%1 人/组授权").arg(s.grants.size());
}

// Builds, for each of the two sections, a header and then the matching usable shares. A notice
// follows when nothing matches, or else a toggle with the hidden count and, if expanded, the
// hidden shares. Stale or offline shares come only after the toggle.
void SharesPage::RebuildList() {
  const QString filter = FoldAsciiCase(searchEdit->text());
  auto matches = [&](const std::string& name, const std::string& description) {
    return MatchesFilter(filter, Utf8ToCString(name), Utf8ToCString(description));
  };
  rows.clear();
  rows.push_back({RowHeader, QStringLiteral("我的共享"), {}, -1});
  int k = 0;
  std::vector<int> stale;
  for (size_t i = 0; i < myShares.size(); i++) {
    const kp::ShareRecord& s = myShares[i];
    if (!matches(s.name, s.description)) continue;
    if (pathValid[i]) {
      rows.push_back({RowOwnShare, Utf8ToCString(s.name), OwnShareSubtitle(s), static_cast<int>(i)});
      k++;
    } else {
      stale.push_back(static_cast<int>(i));
    }
  }
  // With only stale matches, the toggle takes the notice's place, so the section never shows both.
  if (k == 0 && stale.empty()) {
    rows.push_back({RowNotice, QStringLiteral("暂无共享，点右上角 + 添加"), {}, -1});
  } else if (!stale.empty()) {
    // A toggle's index is 0 for the stale group and 1 for the offline group; DrawRow and
    // OnListSelChange read it the same way.
    rows.push_back({RowToggle, QStringLiteral("失效共享 (%1)").arg(stale.size()), {}, 0});
    if (staleExpanded)
      for (int i : stale)
        rows.push_back({RowOwnShare, Utf8ToCString(myShares[i].name), QStringLiteral("目录已失效"), i});
  }

  rows.push_back({RowHeader, QStringLiteral("可访问的共享"), {}, -1});
  int m = 0;
  std::vector<int> offline;
  for (size_t i = 0; i < accessibleShares.size(); i++) {
    const kp::AccessibleShare& s = accessibleShares[i];
    if (!matches(s.name, s.description)) continue;
    if (s.owner_online) {
      rows.push_back({RowAccessible, Utf8ToCString(s.name), PermText(s.perm) + QStringLiteral(" · 在线"),
                      static_cast<int>(i)});
      m++;
    } else {
      offline.push_back(static_cast<int>(i));
    }
  }
  if (m == 0 && offline.empty()) {
    rows.push_back({RowNotice, QStringLiteral("暂无可访问的共享"), {}, -1});
  } else if (!offline.empty()) {
    rows.push_back({RowToggle, QStringLiteral("离线共享 (%1)").arg(offline.size()), {}, 1});
    if (offlineExpanded)
      for (int i : offline)
        rows.push_back({RowAccessible, Utf8ToCString(accessibleShares[i].name),
                        PermText(accessibleShares[i].perm) + QStringLiteral(" · 离线"), i});
  }
  // The list is given one item per row; each item's look and height come from rows through the
  // delegate.
  RefillEmptyRows(shareList, rows.size());
}

int SharesPage::RowHeight(int row) const {
  // A row outside rows gets 24 px, unscaled.
  if (row < 0 || row >= static_cast<int>(rows.size())) return 24;
  // The table is indexed by the row kind's enum value, so its order must follow that enum. Share
  // rows need at least 50 px because DrawRow places the subtitle down to t+50.
  static const int heights[] = {28, 54, 54, 26, 30};
  return Scaled(heights[rows[row].kind]);
}

void SharesPage::DrawRow(QPainter& p, const QRect& rc, int row, bool selected) const {
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  const ShareRow& r = rows[row];
  const bool share = r.kind == RowOwnShare || r.kind == RowAccessible;
  // Only share rows show the selection colour; a current header, notice or toggle keeps the list
  // background.
  p.fillRect(rc, QColor::fromRgb(selected && share ? kSelectedRowColor : kListBackColor));
  const int l = rc.left(), t = rc.top(), right = rc.left() + rc.width(), b = rc.top() + rc.height();
  // Each text is elided at the right so it fits on a single line of its box.
  auto line = [&](const QString& text, const QRect& box, const QFont& font, QRgb color) {
    p.setFont(font);
    p.setPen(QColor::fromRgb(color));
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               p.fontMetrics().elidedText(text, Qt::ElideRight, box.width()));
  };
  switch (r.kind) {
    case RowHeader:
      line(r.title, RectLTRB(l + Scaled(12), t, right - Scaled(8), b), SmallFont(), kMutedTextColor);
      break;
    case RowNotice:
      line(r.title, RectLTRB(l + Scaled(16), t, right - Scaled(8), b), SmallFont(), kMutedTextColor);
      break;
    case RowToggle: {
      // The chevron shows whether the toggle's group is expanded.
      const bool open = r.index == 0 ? staleExpanded : offlineExpanded;
      DrawChatGlyph(p, open ? kChevronOpenGlyph : kChevronClosedGlyph,
                     RectLTRB(l + Scaled(12), t, l + Scaled(30), b), Scaled(10), kMutedTextColor);
      line(r.title, RectLTRB(l + Scaled(32), t, right - Scaled(8), b), SmallFont(), kMutedTextColor);
      break;
    }
    default: {
      const int d = Scaled(36);
      // The 36 px disc is centred vertically; in a 54 px row its top is t+9.
      const QRectF disc(l + Scaled(12), t + (b - t - d) / 2.0, d, d);
      p.save();
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(225, 236, 247));
      p.drawEllipse(disc);
      p.restore();
      DrawChatGlyph(p, kShareGlyph, disc, Scaled(17), kAccentColor);
      line(r.title, RectLTRB(l + Scaled(58), t + Scaled(8), right - Scaled(10), t + Scaled(30)), BoldFont(),
           kTextColor);
      line(r.subtitle, RectLTRB(l + Scaled(58), t + Scaled(30), right - Scaled(10), t + Scaled(50)),
           SmallFont(), kMutedTextColor);
      break;
    }
  }
}

void SharesPage::OnListSelChange() {
  const int row = shareList->currentRow();
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  // The row is copied because choosing a toggle leads to RebuildList, which replaces rows.
  const ShareRow r = rows[row];
  if (r.kind == RowOwnShare) {
    ShowOwnShare(r.index);
  } else if (r.kind == RowAccessible) {
    ShowAccessibleShare(r.index);
  } else if (r.kind == RowToggle) {
    // Headers and notices do nothing when chosen; a toggle flips its group and rebuilds the list.
    if (r.index == 0) staleExpanded = !staleExpanded;
    if (r.index == 1) offlineExpanded = !offlineExpanded;
    RebuildList();
  }
}

void SharesPage::OnSplitterDrag(int delta) {
  // For example, 268 + 400 is clamped to 560, and 268 - 200 is raised to 180.
  listWidth = std::clamp(listWidth + delta, Scaled(180), Scaled(560));
  Layout();
  // The pane's controls were placed for the old column width, so it is rebuilt from the current
  // row.
  OnListSelChange();
  update();
}

QString SharesPage::FriendName(const std::string& userId) const {
  auto it = friendNames.find(userId);
  // A user who is not among the cached friends shows as the raw user id.
  return it != friendNames.end() ? it->second : Utf8ToCString(userId);
}

// A grant type of "public", "group" or "label" gets its own wording. A missing group name falls
// back to a generic group word, and a missing label name is left blank. Any other type is taken as
// a user and named through FriendName.
QString SharesPage::GranteeLabel(const kp::GrantRecord& g) const {
  if (g.grantee_type == "public") return QStringLiteral("所有人（我的好友）");
  if (g.grantee_type == "group") {
    auto it = groupNames.find(g.grantee_id);
    return QStringLiteral("[群] ") + (it != groupNames.end() ? it->second : QStringLiteral("群聊"));
  }
  if (g.grantee_type == "label") {
    auto it = labelNames.find(g.grantee_id);
    return QStringLiteral("[分组] ") + (it != labelNames.end() ? it->second : QString());
  }
  return FriendName(g.grantee_id);
}

QLabel* SharesPage::AddPlainLabel(const QString& text, const QRect& rect, const QFont* font, QRgb color,
                                  Qt::Alignment align) {
  // An alignment of zero means left-aligned and vertically centred.
  return AddLineLabel(text, rect, font, color, align ? align : (Qt::AlignLeft | Qt::AlignVCenter));
}

// Draws the pane head in the current column: a 64 px tile centred at the top, the name, the
// description (or a placeholder when empty) and a divider at 160. Returns 170, the y where the
// pane's body starts.
int SharesPage::AddPaneHead(const std::string& name, const std::string& description) {
  const QRect col = ColumnRect();
  const int L = col.left(), R = col.left() + col.width(), centre = L + (R - L) / 2;
  auto* tile = new ShareTile(this);
  tile->setGeometry(RectLTRB(centre - Scaled(32), Scaled(24), centre + Scaled(32), Scaled(88)));
  tile->show();
  AppendControl(tile);
  AddPlainLabel(Utf8ToCString(name), RectLTRB(L, Scaled(100), R, Scaled(124)), &TitleFont(), kTextColor,
                Qt::AlignCenter);
  AddPlainLabel(description.empty() ? QStringLiteral("（无描述）") : Utf8ToCString(description),
                RectLTRB(L, Scaled(128), R, Scaled(148)), &BodyFont(), kMutedTextColor, Qt::AlignCenter);
  AddDivider(L, R, Scaled(160));
  return Scaled(170);
}

void SharesPage::ShowOwnShare(int i) {
  if (i < 0 || i >= static_cast<int>(myShares.size())) return;
  Clear();
  // The record is copied because the access button's callback keeps it, and Reload may replace
  // myShares first.
  const kp::ShareRecord s = myShares[i];
  // shownKind and shownShareId let OnReloaded show this share again after a reload.
  shownKind = RowOwnShare;
  shownShareId = s.share_id;
  const QRect col = ColumnRect();
  const int L = col.left(), R = col.left() + col.width();
  int y = AddPaneHead(s.name, s.description);

  const std::string path = i < static_cast<int>(sharePaths.size()) ? sharePaths[i] : std::string();
  // A share is stale only if it has a recorded path that failed the folder check. With no recorded
  // path it shows a placeholder in the normal colour.
  const bool stale = !path.empty() && i < static_cast<int>(pathValid.size()) && !pathValid[i];
  QString folder = path.empty() ? QStringLiteral("（本机未记录路径）") : Utf8ToCString(path);
  if (stale) folder += QStringLiteral("（目录已失效）");
  QLabel* folderLine = AddPlainLabel(QString(), RectLTRB(L, y, R, y + Scaled(36)), &BodyFont(),
                                     stale ? kBadgeColor : kTextColor);
  const QString text = QStringLiteral("目录：") + folder;
  // The text is set after the label exists so its own font metrics drive the elision; middle
  // elision keeps both ends of the path visible.
  folderLine->setText(folderLine->fontMetrics().elidedText(text, Qt::ElideMiddle, R - L));
  // The tooltip holds the full path, converted as plain text so it is not read as markup.
  folderLine->setToolTip(Qt::convertFromPlainText(text));
  AddDivider(L, R, y + Scaled(42));
  y += Scaled(52);

  AddPlainLabel(QStringLiteral("已授权"), RectLTRB(L, y, R, y + Scaled(22)), &BoldFont(), kTextColor);
  y += Scaled(28);
  if (s.grants.empty()) {
    AddPlainLabel(QStringLiteral("尚未授权任何人"), RectLTRB(L, y, R, y + Scaled(20)), &BodyFont(),
                  kMutedTextColor);
    y += Scaled(26);
  } else {
    for (const kp::GrantRecord& g : s.grants) {
      AddPlainLabel(GranteeLabel(g) + QStringLiteral("  ·  ") + PermText(g.perm),
                    RectLTRB(L, y, R, y + Scaled(20)), &BodyFont(), kTextColor);
      y += Scaled(24);
    }
  }
  AddButton(QStringLiteral("设置访问权限"), RectLTRB(L, y + Scaled(10), R, y + Scaled(44)),
            [this, s] {
              ShareAccessPicker picker;
              picker.share = s;
              // The list is refreshed only when the picker is accepted.
              if (picker.RunModal(680, 540, QStringLiteral("设置访问权限"), this) == QDialog::Accepted)
                Reload();
            },
            true);
  update();
}

void SharesPage::ShowAccessibleShare(int i) {
  if (i < 0 || i >= static_cast<int>(accessibleShares.size())) return;
  Clear();
  // The old pane is cleared and repainted at once, so nothing stale shows while the mount state is
  // fetched.
  update();
  // The pane waits for the mount state, asked off the UI thread; a pane
  // rebuilt meanwhile drops the answer.
  const kp::AccessibleShare s = accessibleShares[i];
  shownKind = RowAccessible;
  shownShareId = s.share_id;
  auto mount = std::make_shared<kp::MountStatus>();
  // waitingPane holds the serial of the pane being waited for; each outcome sets it back to -1.
  waitingPane = PaneSerial();
  RunForPane(
      [id = s.share_id, mount] { *mount = kp::Agent().MountInfo(id); },
      [this, s, mount] {
        waitingPane = -1;
        BuildAccessiblePane(s, *mount);
      },
      [this](const std::string& err) {
        waitingPane = -1;
        // A failed mount query leaves the pane empty and shows the agent's error.
        ShowMessageUtf8(this, err);
      });
}

void SharesPage::BuildAccessiblePane(const kp::AccessibleShare& s, const kp::MountStatus& mount) {
  const QRect col = ColumnRect();
  const int L = col.left(), R = col.left() + col.width();
  int y = AddPaneHead(s.name, s.description);
  AddPlainLabel(QStringLiteral("所有者：") + FriendName(s.owner_user_id), RectLTRB(L, y, R, y + Scaled(20)),
                &BodyFont(), kTextColor);
  y += Scaled(24);
  AddPlainLabel(QStringLiteral("权限：") + PermText(s.perm) + QStringLiteral("        状态：") +
                    (s.owner_online ? QStringLiteral("在线") : QStringLiteral("离线")),
                RectLTRB(L, y, R, y + Scaled(20)), &BodyFont(), kTextColor);
  y += Scaled(28);
  if (mount.mounted) {
    // Here a mount point is a folder: name that, not only the drive or path.
    const QString point = Utf8ToCString(mount.point), place = MountPlace(point);
    AddPlainLabel(QStringLiteral("挂载点：") + (place.isEmpty() ? point : place),
                  RectLTRB(L, y, R, y + Scaled(20)), &BodyFont(), kTextColor);
    // The button is held in a shared QPointer set after AddButton returns. The click callback
    // reads it then, and it turns null if the pane is cleared first.
    auto button = std::make_shared<QPointer<QPushButton>>();
    *button = AddButton(QStringLiteral("卸载"), RectLTRB(L, y + Scaled(28), R, y + Scaled(62)),
                        [this, id = s.share_id, button] { Unmount(id, *button); });
  } else {
    QPushButton* mountButton = AddButton(
        QStringLiteral("挂载到本地"), RectLTRB(L, y, R, y + Scaled(34)),
        [this, s] {
          MountDialog dlg;
          // A mount that ends after the dialog was closed shows as well.
          dlg.onLateMount = [this] { Reload(); };
          if (dlg.Run(this, s) == QDialog::Accepted) Reload();
        },
        true);
    // Mounting is offered only while the share's owner is online.
    mountButton->setEnabled(s.owner_online);
  }
  update();
}

void SharesPage::Unmount(const std::string& shareId, QPointer<QPushButton> button) {
  // Off the UI thread: an unmount may wait on a busy mount for seconds.
  if (button) button->setEnabled(false);
  RunAsync(
      this, [shareId] { UnmountShare(shareId); }, [this] { Reload(); },
      [this, button](const std::string& err) {
        if (button) button->setEnabled(true);
        ShowMessageUtf8(this, err);
      });
}

void SharesPage::OnAddShare() {
  const std::u16string folder = ChooseFolder(this, QStringLiteral("选择要共享的目录"));
  // An empty result means the folder chooser was cancelled.
  if (folder.empty()) return;
  AddShareDialog dlg;
  // Both the dialog result and its accepted flag must hold, and the path comes from the dialog,
  // not from the chosen folder.
  if (dlg.Run(this, QString::fromStdU16String(folder)) != QDialog::Accepted || !dlg.accepted) return;
  const std::string name = Utf16ToUtf8(dlg.shareName), description = Utf16ToUtf8(dlg.description),
                    path = Utf16ToUtf8(dlg.folderPath);
  // The agent call runs on a worker, and only a success reloads the list; a failure shows the
  // error.
  RunAsync(
      this, [name, description, path] { kp::Agent().AddShare(name, description, path); },
      [this] { Reload(); }, [this](const std::string& err) { ShowMessageUtf8(this, err); });
}
