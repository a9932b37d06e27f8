/*
 * Collects a share name and an optional description for a folder the user picked. Run stores the
 * folder and a proposed name, and OnInitDialog fills the label and name edit from those fields.
 * OnOK checks the name and copies both entries back into shareName and description, which the
 * caller reads once Run returns.
 */
#include "dialogs/add_share_dialog.h"

#include <QTextDocument>

#include "dialogs/controls.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"
#include "widgets/window_geometry.h"

int AddShareDialog::Run(QWidget* owner, const QString& folder) {
  folderPath = folder;
  shareName = DefaultShareName(folder);
  return RunModal(460, 280, QStringLiteral("添加共享目录"), owner);
}

QString AddShareDialog::DefaultShareName(const QString& folder) {
  QString path = folder;
  while (path.size() > 1 && path.endsWith('/')) path.chop(1);
  const int slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.mid(slash + 1);
}

bool AddShareDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  const int W = width(), H = height(), m = Scaled(24);
  int y = Scaled(18);
  QLabel* folder = MakeLabel(this, QString(), RectLTRB(m, y, W - m, y + Scaled(22)));
  folder->setTextFormat(Qt::PlainText);
  const QString line = QStringLiteral("目录：") + folderPath;
  // The label shows the line cut in the middle to fit the row's width, and the tooltip keeps it
  // whole. The plain-text format and convertFromPlainText make markup-like characters in a folder
  // name show literally.
  folder->setText(folder->fontMetrics().elidedText(line, Qt::ElideMiddle, W - 2 * m));
  folder->setToolTip(Qt::convertFromPlainText(line));
  y += Scaled(32);
  QLabel* nameLabel = MakeLabel(this, QStringLiteral("共享名"), RectLTRB(m, y, W - m, y + Scaled(18)));
  y += Scaled(22);
  nameEdit = MakeEdit(this, 1, RectLTRB(m, y, W - m, y + Scaled(28)));
  TieLabel(nameLabel, nameEdit);
  nameEdit->setText(shareName);
  y += Scaled(40);
  QLabel* descriptionLabel =
      MakeLabel(this, QStringLiteral("描述（可选）"), RectLTRB(m, y, W - m, y + Scaled(18)));
  y += Scaled(22);
  // Enter presses "创建", as in a dialog's edit box.
  descriptionEdit = MakeMultiLineEdit(this, 2, RectLTRB(m, y, W - m, y + Scaled(44)));
  TieLabel(descriptionLabel, descriptionEdit);
  // IDOK shares its number with the name edit, as in the dialog's design.
  createButton = MakeButton(this, 1, QStringLiteral("创建"),
                            RectLTRB(W - Scaled(110), H - Scaled(44), W - Scaled(20), H - Scaled(12)),
                            true);
  connect(createButton, &QPushButton::clicked, this, &AddShareDialog::OnOK);
  return true;
}

void AddShareDialog::OnOK() {
  const QString name = nameEdit->text().trimmed();
  // A blank name keeps the dialog open. shareName is only overwritten, with the trimmed text, once
  // the name is valid.
  if (name.isEmpty()) {
    ShowMessage(this, QStringLiteral("共享名不能为空"));
    return;
  }
  shareName = name;
  description = descriptionEdit->toPlainText();
  accepted = true;
  done(QDialog::Accepted);
}
