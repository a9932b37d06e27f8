/*
 * Builds the grant editor for one share. OnInitDialog turns friends, labels and groups from the
 * agent into the candidates vector and seeds selected, perms and initialPerms from the share's
 * existing grants, all keyed by GranteeKey. Both lists get only a row count; candidateRows and
 * grantRows map a list row to a candidate index, and DrawRow paints each row from that map and the
 * current state. Clicks change selected and perms and then rebuild grantRows, while the search
 * edit rebuilds candidateRows. OnSave compares the state against initialPerms in SaveSteps and
 * sends the resulting calls one by one in the background.
 */
#include "dialogs/share_access_picker.h"

#include <QPainter>

#include "agent/agent_client.h"
#include "dialogs/controls.h"
#include "pages/list_fill.h"
#include "pages/chat_glyphs.h"
#include "widgets/colors.h"
#include "widgets/cue_banner.h"
#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

namespace {

// Prefixes put before label and group names in the shown text. Search matches them, and DrawRow
// strips them again for the avatar disc.
const QString kLabelMark = QStringLiteral("[分组] ");
const QString kGroupMark = QStringLiteral("[群] ");

// Both lists get the same setup; only the candidate list takes keyboard focus.
ClickListBox* MakePickerList(QWidget* parent, int id, bool tabStop) {
  auto* list = new ClickListBox(parent);
  list->setObjectName(QStringLiteral("id%1").arg(id));
  list->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::NoFocus);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Every row is 48 high from the delegate, so uniform item sizes hold.
  list->setUniformItemSizes(true);
  QPalette pal = list->palette();
  pal.setColor(QPalette::Base, Qt::white);
  list->setPalette(pal);
  return list;
}

}  // namespace

// The public entry has an empty id, so its key is "public:".
std::string GranteeKey(const std::string& type, const std::string& id) { return type + ":" + id; }

bool ShareAccessPicker::OnInitDialog() {
  DynDialog::OnInitDialog();
  // Whatever loads before a failure is used; the dialog opens all the same.
  std::vector<kp::UserSummary> friends;
  std::vector<kp::Label> labels;
  std::vector<kp::Group> groups;
  try {
    friends = kp::Agent().ListFriends();
    labels = kp::Agent().ListLabels();
    groups = kp::Agent().ListGroups();
  } catch (const std::exception&) {
  }
  candidates.clear();
  // The public entry comes first, then friends, labels and groups in the order the agent returned
  // them. This order is also the order of grantRows and of the save steps.
  candidates.push_back({"public", "", QStringLiteral("所有人（我的好友）"), {}});
  for (const kp::UserSummary& f : friends)
    candidates.push_back({"friend", f.user_id, Utf8ToCString(f.display_name), f.avatar});
  for (const kp::Label& l : labels)
    candidates.push_back({"label", l.label_id, kLabelMark + Utf8ToCString(l.name), {}});
  for (const kp::Group& g : groups)
    candidates.push_back({"group", g.group_id, kGroupMark + Utf8ToCString(g.name), {}});
  // A grantee that matches no candidate, such as a friend who has since gone, still enters
  // selected and initialPerms. No row shows it, and SaveSteps, which walks only candidates, never
  // revokes it.
  for (const kp::GrantRecord& g : share.grants) {
    const std::string k = GranteeKey(g.grantee_type, g.grantee_id);
    initialPerms[k] = g.perm;
    selected.insert(k);
    perms[k] = g.perm;
  }

  // Controls are made with empty rectangles and placed further down from the dialog's size.
  searchEdit = MakeEdit(this, 1801, QRect());
  SetCueBanner(searchEdit, QStringLiteral("搜索"));
  candidateList = MakePickerList(this, 1802, true);
  grantList = MakePickerList(this, 1803, false);
  countLabel = new QLabel(this);
  countLabel->setTextFormat(Qt::PlainText);
  countLabel->setFont(BoldFont());
  saveButton = MakeButton(this, 1804, QStringLiteral("保存"), QRect(), true);
  cancelButton = MakeButton(this, 2, QStringLiteral("取消"), QRect());
  // One delegate per list; the grants flag tells DrawRow which row map and which decorations to
  // use.
  for (bool grants : {false, true}) {
    ClickListBox* list = grants ? grantList : candidateList;
    list->setItemDelegate(new RowDelegate(
        list,
        [this, grants](QPainter& p, const QRect& r, int row, bool sel) { DrawRow(p, r, grants, row, sel); },
        [](int) { return Scaled(48); }));
  }
  candidateList->onClick = [this](int row, QPoint) { OnCandidateClick(row); };
  grantList->onClick = [this](int row, QPoint pt) { OnGrantClick(row, pt.x()); };
  // Every change to the search text refilters at once.
  connect(searchEdit, &QLineEdit::textChanged, this, &ShareAccessPicker::RefillCandidates);
  connect(saveButton, &QPushButton::clicked, this, &ShareAccessPicker::OnSave);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);

  // Two equal columns with 14-pixel borders. For W = 680 at scale 1, m = (680 - 42) / 2 = 319 and
  // right = 28 + 319 = 347, so each list is 319 wide.
  const int W = width(), H = height(), b = Scaled(14), m = (W - 3 * b) / 2;
  const int right = b * 2 + m;
  searchEdit->setGeometry(b, b, m, Scaled(28));
  candidateList->setGeometry(b, Scaled(48), m, H - Scaled(100));
  countLabel->setGeometry(right, Scaled(18), W - right - b, Scaled(24));
  grantList->setGeometry(right, Scaled(48), W - right - b, H - Scaled(100));
  // Cancel and save sit 8 apart at the bottom right, each 96 wide.
  cancelButton->setGeometry(W - Scaled(214), H - Scaled(44), Scaled(96), Scaled(34));
  saveButton->setGeometry(W - Scaled(110), H - Scaled(44), Scaled(96), Scaled(34));

  // Both lists are filled only after their geometry is set.
  RefillCandidates();
  RefillGrants();
  return true;
}

void ShareAccessPicker::RefillCandidates() {
  // Folds ASCII case only, and matches anywhere in the shown text, including the label and group
  // marks.
  const QString q = FoldAsciiCase(searchEdit->text());
  candidateRows.clear();
  for (size_t i = 0; i < candidates.size(); i++)
    if (q.isEmpty() || FoldAsciiCase(candidates[i].text).contains(q)) candidateRows.push_back(static_cast<int>(i));
  // Rows keep candidate order, and an empty query shows every candidate.
  RefillEmptyRows(candidateList, candidateRows.size());
}

void ShareAccessPicker::RefillGrants() {
  grantRows.clear();
  for (size_t i = 0; i < candidates.size(); i++)
    if (selected.count(GranteeKey(candidates[i].type, candidates[i].id)))
      grantRows.push_back(static_cast<int>(i));
  RefillEmptyRows(grantList, grantRows.size());
  countLabel->setText(QStringLiteral("可访问成员 %1").arg(grantList->count()));
}

void ShareAccessPicker::OnCandidateClick(int row) {
  // A row outside the current map is ignored.
  if (row < 0 || row >= static_cast<int>(candidateRows.size())) return;
  const GranteeCandidate& c = candidates[candidateRows[row]];
  const std::string k = GranteeKey(c.type, c.id);
  // erase returns 0 when the key was not selected, so each click toggles the choice.
  if (selected.erase(k) == 0) {
    selected.insert(k);
    // One removed and chosen again gets back the permission it had.
    perms.emplace(k, "rw");
  }
  // Repaints the check disc; RefillGrants then rebuilds the right-hand side.
  candidateList->viewport()->update();
  RefillGrants();
}

void ShareAccessPicker::OnGrantClick(int row, int x) {
  if (row < 0 || row >= static_cast<int>(grantRows.size())) return;
  const GranteeCandidate& c = candidates[grantRows[row]];
  const std::string k = GranteeKey(c.type, c.id);
  // The hit zones are measured from the viewport's right edge and match DrawRow. With w = 400 at
  // scale 1, an x of 360 or more removes the grantee, 272 to 359 toggles the pill, and anything
  // left of 272 does nothing.
  const int w = grantList->viewport()->width();
  if (x >= w - Scaled(40)) {
    selected.erase(k);
  } else if (x >= w - Scaled(128)) {
    // A missing entry reads as empty, which is not "ro", so it turns into "ro" just like "rw"
    // would.
    perms[k] = perms[k] == "ro" ? "rw" : "ro";
  } else {
    return;
  }
  // The candidate list is repainted so that a removed grantee loses its check disc.
  candidateList->viewport()->update();
  RefillGrants();
}

std::vector<GrantStep> ShareAccessPicker::SaveSteps() const {
  std::vector<GrantStep> steps;
  for (const GranteeCandidate& c : candidates) {
    const std::string k = GranteeKey(c.type, c.id);
    auto p = perms.find(k);
    // Any stored value other than "ro" counts as "rw". An initial perm such as "full" therefore
    // differs and is sent again as "rw".
    const std::string perm = p != perms.end() && p->second == "ro" ? "ro" : "rw";
    auto was = initialPerms.find(k);
    if (selected.count(k)) {
      // A selected key is sent only when it is new or its perm changed. An unselected key that was
      // granted at the opening gets an empty perm, which marks a revoke. Example: initial
      // friend:b=rw changed to ro gives the single step friend:b=ro and no revoke.
      if (was == initialPerms.end() || was->second != perm) steps.push_back({c.type, c.id, perm});
    } else if (was != initialPerms.end()) {
      steps.push_back({c.type, c.id, ""});
    }
  }
  return steps;
}

void ShareAccessPicker::OnSave() {
  const std::vector<GrantStep> steps = SaveSteps();
  // The share id and the steps are copied, so the work reads nothing from the dialog.
  const std::string shareId = share.share_id;
  saveButton->setEnabled(false);
  // A dialog closed meanwhile takes no answer.
  RunAsync(
      this,
      [shareId, steps] {
        // Calls run in order, and the first one that throws ends the loop. Earlier calls stay made
        // and later ones are never sent. initialPerms is not updated, so a retry recomputes and
        // sends every step again.
        for (const GrantStep& s : steps) {
          if (s.perm.empty())
            kp::Agent().RevokeGrant(shareId, s.type, s.id);
          else
            kp::Agent().GrantShare(shareId, s.type, s.id, s.perm);
        }
      },
      [this] {
        // A dialog already closed, for example by Cancel during the save, keeps its own result.
        if (isVisible()) done(QDialog::Accepted);
      },
      [this](const std::string& err) {
        // After a close, the save button stays disabled and no message appears.
        if (!isVisible()) return;
        saveButton->setEnabled(true);
        ShowMessageUtf8(this, err);
      });
}

void ShareAccessPicker::DrawRow(QPainter& p, const QRect& rc, bool grants, int row, bool sel) const {
  const std::vector<int>& rows = grants ? grantRows : candidateRows;
  // The background is filled before the range check, so a row without a candidate is still painted
  // blank.
  p.fillRect(rc, sel ? QColor::fromRgb(kSelectedRowColor) : QColor(Qt::white));
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  const GranteeCandidate& c = candidates[rows[row]];
  const std::string k = GranteeKey(c.type, c.id);
  // r and b lie one past the right and bottom edges, unlike QRect::right() and bottom().
  const int l = rc.left(), t = rc.top(), r = rc.left() + rc.width(), b = rc.top() + rc.height();
  const int midY = t + (b - t) / 2;
  // A group's or label's disc shows its name's first character, not its mark.
  const QString mark = c.type == "group" ? kGroupMark : c.type == "label" ? kLabelMark : QString();
  // A 32-pixel square avatar, 10 in from the left and centred vertically.
  DrawAvatar(p, QRect(l + Scaled(10), t + (b - t - Scaled(32)) / 2, Scaled(32), Scaled(32)), c.avatar,
             NameAfterMark(c.text, mark));
  p.setFont(BodyFont());
  p.setPen(QColor::fromRgb(kTextColor));
  // On the grant side the text stops 132 before the right edge to leave room for the pill and the
  // remove mark. On the candidate side it stops 36 before, for the check disc.
  const QRect textRect = RectLTRB(l + Scaled(52), t, r - (grants ? Scaled(132) : Scaled(36)), b);
  p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             p.fontMetrics().elidedText(c.text, Qt::ElideRight, textRect.width()));
  if (!grants) {
    // A candidate row shows the check disc only while its grantee is selected.
    if (!selected.count(k)) return;
    const int d = Scaled(18);
    // An 18-wide disc centred 22 in from the right edge.
    const QRectF disc(r - Scaled(22) - d / 2.0, midY - d / 2.0, d, d);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgb(kAccentColor));
    p.drawEllipse(disc);
    p.restore();
    DrawChatGlyph(p, kCheckGlyph, disc, Scaled(10), qRgb(255, 255, 255));
    return;
  }
  auto it = perms.find(k);
  // As in SaveSteps, anything other than "ro" is shown as read-write.
  const bool ro = it != perms.end() && it->second == "ro";
  // The pill spans r-124 to r-44 and the remove mark r-38 to r-10. Both lie inside the zones
  // OnGrantClick tests against the viewport width.
  const QRectF pill(r - Scaled(124), midY - Scaled(12), Scaled(80), Scaled(24));
  FillRoundRect(p, pill, Scaled(12), ro ? qRgb(236, 236, 236) : qRgb(210, 235, 255));
  p.setFont(SmallFont());
  p.setPen(QColor::fromRgb(ro ? kMutedTextColor : kAccentColor));
  p.drawText(pill, Qt::AlignCenter, ro ? QStringLiteral("只读") : QStringLiteral("读写"));
  DrawChatGlyph(p, kRemoveGlyph, RectLTRB(r - Scaled(38), t, r - Scaled(10), b), Scaled(10),
                 kMutedTextColor);
}
