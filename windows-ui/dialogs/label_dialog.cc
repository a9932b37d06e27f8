/*
 * Shows which of the user's labels hold one friend and saves the changes. OnInitDialog fetches the
 * labels and fills labels, initialChecked and checkBoxes in the same order, so index i names one
 * label in all three. OnSave sends only the boxes whose state differs from initialChecked, then
 * creates and assigns a typed new label, all on a worker.
 */
#include "dialogs/label_dialog.h"

#include <algorithm>
#include <exception>

#include "agent/agent_client.h"
#include "dialogs/controls.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"

bool SetLabelsDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  try {
    // Any fetch error leaves no boxes, and the new-label part then starts at Scaled(46) +
    // Scaled(8).
    labels = kp::Agent().ListLabels();
  } catch (const std::exception&) {
    // Without the list the user can still make and assign a new label.
    labels.clear();
  }
  const int W = width(), H = height();
  const int left = Scaled(20), right = W - Scaled(20);
  MakeLabel(this, QStringLiteral("选择该好友所属标签："),
            RectLTRB(left, Scaled(16), right, Scaled(36)))
      ->setTextFormat(Qt::PlainText);
  int y = Scaled(46);
  initialChecked.clear();
  checkBoxes.clear();
  for (size_t i = 0; i < labels.size(); i++) {
    const auto& ids = labels[i].member_ids;
    const bool in = std::find(ids.begin(), ids.end(), friendId) != ids.end();
    initialChecked.push_back(in);
    // A check box shows '&' as a mnemonic mark; a label's name keeps its own.
    auto* box = new QCheckBox(Utf8ToCString(labels[i].name).replace(QChar('&'), QStringLiteral("&&")), this);
    box->setObjectName(QStringLiteral("id%1").arg(1710 + i));
    // ClickFocus keeps the boxes out of the Tab order.
    box->setFocusPolicy(Qt::ClickFocus);
    box->setChecked(in);
    box->setGeometry(RectLTRB(left, y, right, y + Scaled(24)));
    checkBoxes.push_back(box);
    y += Scaled(30);
  }
  y += Scaled(8);
  QLabel* newLabel = MakeLabel(this, QStringLiteral("新建标签（可空）："), RectLTRB(left, y, right, y + Scaled(20)));
  newLabel->setTextFormat(Qt::PlainText);
  newLabelEdit = MakeEdit(this, 1701, RectLTRB(left, y + Scaled(24), right, y + Scaled(52)));
  TieLabel(newLabel, newLabelEdit);
  saveButton = MakeButton(this, 1702, QStringLiteral("保存"),
                          RectLTRB(W - Scaled(110), H - Scaled(44), W - Scaled(20), H - Scaled(12)),
                          true);
  connect(saveButton, &QPushButton::clicked, this, &SetLabelsDialog::OnSave);
  return true;
}

void SetLabelsDialog::OnSave() {
  std::vector<LabelChange> changes;
  // A box toggled twice equals its initial state again and sends nothing.
  for (size_t i = 0; i < labels.size() && i < checkBoxes.size(); i++) {
    const bool now = checkBoxes[i]->isChecked();
    if (now != initialChecked[i]) changes.push_back({labels[i].label_id, now});
  }
  const std::string name = Utf16ToUtf8(newLabelEdit->text().trimmed());
  // The copies let the worker run without reading the dialog's members.
  const std::string friendUser = friendId;
  // The first error ends the worker; what was sent before it stays done.
  RunButtonRequest(
      this, saveButton,
      [changes = std::move(changes), name, friendUser] {
        // The third argument is false, which adds the friend, when the box is now checked.
        for (const LabelChange& c : changes) kp::Agent().AssignLabel(c.label_id, friendUser, !c.checked);
        if (name.empty()) return;
        // If creation fails, say on an existing name, the worker stops and the assignments above
        // remain sent.
        kp::Label created = kp::Agent().CreateLabel(name);
        kp::Agent().AssignLabel(created.label_id, friendUser, false);
      },
      [this] { accept(); });
}
