/*
 * A modal two-column picker: the opener fills candidates and may preset selected, and the dialog
 * lets the user toggle entries by clicking. visibleRows and selectedRows hold indexes into
 * candidates, one per row of the left and right lists. The lists hold only empty items, and both
 * delegates paint each row through OnDrawItem, which maps the row back to a candidate. A click
 * changes the selected id set and then rebuilds the right column. accept turns the set into result
 * in candidate order.
 */
#include "dialogs/member_picker.h"

#include <QPainter>
#include <QStyledItemDelegate>

#include "dialogs/controls.h"
#include "pages/chat_glyphs.h"
#include "widgets/colors.h"
#include "widgets/cue_banner.h"
#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/list_fill.h"
#include "widgets/plain_label.h"
#include "widgets/scale.h"

namespace {

// Holds no row data: it hands every paint to the picker along with its own list, so one OnDrawItem
// can serve both lists.
class PickerRowDelegate : public QStyledItemDelegate {
 public:
  PickerRowDelegate(MemberPicker* picker, ClickListBox* list)
      : QStyledItemDelegate(list), picker(picker), list(list) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // save/restore keeps the antialiasing, NoPen and brush that OnDrawItem sets for the check disc
    // from carrying into the next row.
    p->save();
    picker->OnDrawItem(*p, list, option.rect, index.row(), option.state & QStyle::State_Selected);
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    // Only the height is given, and it is the same for every row, which fits setUniformItemSizes
    // on the list.
    return QSize(0, PickerRowHeight());
  }

 private:
  MemberPicker* picker;
  ClickListBox* list;
};

ClickListBox* MakePickerList(QWidget* parent, int id, bool tabStop) {
  auto* list = new ClickListBox(parent);
  // Named "id" plus the number, the scheme by which the dialog's controls are told apart.
  list->setObjectName(QStringLiteral("id%1").arg(id));
  PrepareOwnerDrawnList(list);
  list->setFrameShape(QFrame::StyledPanel);
  list->setUniformItemSizes(true);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The candidate list is reached by Tab; the selected list takes focus only when clicked.
  list->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
  return list;
}

}  // namespace

int PickerRowHeight() { return Scaled(48); }

MemberPicker::MemberPicker() = default;

bool MemberPicker::OnInitDialog() {
  DynDialog::OnInitDialog();
  searchEdit = MakeEdit(this, 1851, QRect());
  SetCueBanner(searchEdit, QStringLiteral("搜索"));
  candidateList = MakePickerList(this, 1852, true);
  selectedList = MakePickerList(this, 1853, false);
  candidateList->setItemDelegate(new PickerRowDelegate(this, candidateList));
  selectedList->setItemDelegate(new PickerRowDelegate(this, selectedList));
  countLabel = PlainLabel(QString(), this);
  countLabel->setFont(BoldFont());
  doneButton = MakeButton(this, 1, QStringLiteral("完成"), QRect(), true);
  cancelButton = MakeButton(this, 2, QStringLiteral("取消"), QRect());

  // erase returns 0 when the id was absent, so a single line toggles it. The row goes through
  // visibleRows, so toggling stays correct while a search hides candidates. The items themselves
  // don't change, so the viewport is repainted to show or hide the check disc.
  candidateList->onClick = [this](int row, QPoint) {
    if (row < 0 || row >= static_cast<int>(visibleRows.size())) return;
    const std::string& id = candidates[visibleRows[row]].user_id;
    if (!selected.erase(id)) selected.insert(id);
    candidateList->viewport()->update();
    RebuildSelected();
  };
  selectedList->onClick = [this](int row, QPoint) {
    if (row < 0 || row >= static_cast<int>(selectedRows.size())) return;
    // No toggle is needed here: a row on the right is always selected, so a click only removes it.
    selected.erase(candidates[selectedRows[row]].user_id);
    candidateList->viewport()->update();
    RebuildSelected();
  };
  connect(searchEdit, &QLineEdit::textChanged, this, [this] { OnSearchChange(); });
  connect(doneButton, &QPushButton::clicked, this, &MemberPicker::accept);
  connect(cancelButton, &QPushButton::clicked, this, &MemberPicker::reject);

  const int W = width(), H = height();
  // Two equal columns with 14-pixel margins and a 14-pixel gap. The right column takes the
  // remainder, so an odd width goes to it. For example, W=601 unscaled gives w=279, and the right
  // column starts at 307 with width 280.
  const int w = (W - Scaled(42)) / 2;
  searchEdit->setGeometry(Scaled(14), Scaled(14), w, Scaled(28));
  candidateList->setGeometry(Scaled(14), Scaled(48), w, H - Scaled(100));
  countLabel->setGeometry(Scaled(28) + w, Scaled(18), W - Scaled(42) - w, Scaled(24));
  selectedList->setGeometry(Scaled(28) + w, Scaled(48), W - Scaled(42) - w, H - Scaled(100));
  doneButton->setGeometry(W - Scaled(214), H - Scaled(44), Scaled(96), Scaled(34));
  cancelButton->setGeometry(W - Scaled(110), H - Scaled(44), Scaled(96), Scaled(34));

  // Run once so that ids preset by the opener already show on the right and in the count.
  ApplyFilter();
  RebuildSelected();
  return true;
}

void MemberPicker::OnSearchChange() { ApplyFilter(); }

void MemberPicker::ApplyFilter() {
  // The match is a case-insensitive substring test on the name, and an empty query keeps every
  // candidate. Selected ids that the filter hides stay in the set.
  const QString q = searchEdit->text().toLower();
  visibleRows.clear();
  for (size_t i = 0; i < candidates.size(); i++)
    if (q.isEmpty() || candidates[i].name.toLower().contains(q)) visibleRows.push_back(static_cast<int>(i));
  RefillEmptyItems(candidateList, visibleRows.size());
}

// Ids in selected that match no candidate are not shown, counted or returned.
void MemberPicker::RebuildSelected() {
  selectedRows.clear();
  for (size_t i = 0; i < candidates.size(); i++)
    if (selected.count(candidates[i].user_id)) selectedRows.push_back(static_cast<int>(i));
  RefillEmptyItems(selectedList, selectedRows.size());
  countLabel->setText(QStringLiteral("已选 %1 人").arg(selectedRows.size()));
}

void MemberPicker::OnDrawItem(QPainter& p, const ClickListBox* list, const QRect& r, int row,
                              bool isSelected) {
  // The background is filled before the bounds check, so a row that is out of range still paints
  // blank.
  const std::vector<int>& rows = list == candidateList ? visibleRows : selectedRows;
  p.fillRect(r, isSelected ? QColor::fromRgb(kSelectedRowColor) : QColor(Qt::white));
  if (row < 0 || row >= static_cast<int>(rows.size())) return;
  const PickerEntry& e = candidates[rows[row]];
  const int side = Scaled(32);
  DrawAvatar(p, QRect(r.left() + Scaled(10), r.top() + (r.height() - side) / 2, side, side), e.avatar, e.name);
  // The left inset of 52 clears the avatar (10 + 32 + 10), and the right inset of 36 clears the
  // disc or cancel glyph.
  const QRect nameBox(QPoint(r.left() + Scaled(52), r.top()), QPoint(r.right() - Scaled(36), r.bottom()));
  p.setFont(BodyFont());
  p.setPen(QColor::fromRgb(kTextColor));
  p.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             QFontMetrics(BodyFont()).elidedText(e.name, Qt::ElideRight, nameBox.width()));
  const qreal midY = r.top() + r.height() / 2.0;
  if (list == candidateList) {
    if (!selected.count(e.user_id)) return;
    const qreal d = Scaled(18);
    // QRect::right() is inclusive, hence the +1. The disc's centre sits 22 pixels in from the
    // row's right edge.
    const QRectF disc(r.right() + 1 - Scaled(22) - d / 2, midY - d / 2, d, d);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgb(kAccentColor));
    p.drawEllipse(disc);
    // The glyph is 9 points converted to pixels and then shrunk by 0.8. At 96 dpi that gives
    // 9*96/72 = 12, then 9.6.
    DrawChatGlyph(p, kCheckGlyph, disc, 9 * ScreenDpi() / 72.0 * 0.8, qRgb(255, 255, 255));
  } else {
    // A 26-pixel-wide cell, running from 34 to 8 pixels in from the right edge, at full row
    // height.
    const QRectF box(QPointF(r.right() + 1 - Scaled(34), r.top()), QPointF(r.right() + 1 - Scaled(8), r.bottom() + 1));
    DrawChatGlyph(p, kCancelGlyph, box, 10 * ScreenDpi() / 72.0 * 0.8, kMutedTextColor);
  }
}

void MemberPicker::accept() {
  // Cleared first, so the result holds only this acceptance; a cancel leaves it as it was.
  result.clear();
  for (const PickerEntry& e : candidates)
    if (selected.count(e.user_id)) result.push_back(e.user_id);
  DynDialog::accept();
}
