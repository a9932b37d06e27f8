#include "dialogs/mount_dialog.h"

#include <QPointer>
#include <cstdint>

#include "agent/agent_client.h"
#include "dialogs/controls.h"
#include "pages/mount_place.h"
#include "platform/fuse/folder.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/plain_label.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

namespace {

// Where the drive's folder is, for the letter chosen or typed.
QString DriveHint(const QString& drive) {
  QString place = MountPlace(drive.trimmed());
  if (place.isEmpty()) place = MountRootPlace();
  return QStringLiteral("挂载后可在「") + place + QStringLiteral("」中像本地磁盘一样访问该共享。");
}

// Share and owner names come from friends: never read as markup.
QLabel* PlainLabel(QWidget* parent, int id, const QString& text, const QRect& rect,
                   const QFont& font) {
  QLabel* label = MakeLabel(parent, text, rect);
  label->setObjectName(QStringLiteral("id%1").arg(id));
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  return label;
}

}  // namespace

int MountDialog::Run(QWidget* owner, const kp::AccessibleShare& s) {
  share = s;
  return RunModal(460, 300, QStringLiteral("挂载共享"), owner);
}

QStringList MountDialog::FreeDriveLetters() {
  const uint32_t used = kelpa::platform::fuse::LogicalDrives();
  QStringList out;
  for (char c = 'D'; c <= 'Z'; c++)
    if (!(used & (1u << (c - 'A')))) out << QStringLiteral("%1:").arg(QChar(c));
  if (out.isEmpty()) out << QStringLiteral("Z:");
  return out;
}

bool MountDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  *open = true;
  const int W = width(), H = height(), m = Scaled(24);
  // A long share name is cut with "…" and shows whole in the tooltip.
  SetElidedText(PlainLabel(this, 65535, QString(), RectLTRB(m, Scaled(18), W - m, Scaled(42)), TitleFont()),
                QStringLiteral("挂载共享：") + Utf8ToCString(share.name), W - 2 * m);

  // The choices name the folders a user opens here: a drive letter is a
  // folder below the mount root, a network path one below its net folder.
  const QString root = MountRootPlace();
  driveRadio = new QRadioButton(QStringLiteral("盘符 ") + root + QStringLiteral("/…"), this);
  driveRadio->setObjectName(QStringLiteral("id1601"));
  driveRadio->setGeometry(RectLTRB(m, Scaled(54), Scaled(154), Scaled(78)));
  uncRadio = new QRadioButton(QStringLiteral("网络路径 ") + root + QStringLiteral("/net/…"), this);
  uncRadio->setObjectName(QStringLiteral("id1602"));
  uncRadio->setGeometry(RectLTRB(Scaled(164), Scaled(54), W - m, Scaled(78)));
  for (QRadioButton* r : {driveRadio, uncRadio}) {
    r->setFont(BodyFont());
    connect(r, &QRadioButton::clicked, this, &MountDialog::OnModeChanged);
  }
  driveRadio->setChecked(true);

  driveCombo = new QComboBox(this);
  driveCombo->setObjectName(QStringLiteral("id1603"));
  driveCombo->setEditable(true);
  driveCombo->setInsertPolicy(QComboBox::NoInsert);
  driveCombo->setFont(BodyFont());
  driveCombo->setGeometry(m, Scaled(96), Scaled(160), Scaled(26));
  driveCombo->addItems(FreeDriveLetters());
  if (driveCombo->count() > 0) driveCombo->setCurrentIndex(driveCombo->count() - 1);

  try {
    uncPath = Utf8ToCString(kp::Agent().UNCPath(share.owner_username, share.name));
  } catch (const std::exception& e) {
    // The path only labels the choice; the mount itself goes by names.
    ShowMessageUtf8(this, e.what());
  }
  // The folder the network path mounts at, as the user will open it.
  uncPathLabel = PlainLabel(this, 1604, uncPath.isEmpty() ? QString() : MountPlace(uncPath),
                            RectLTRB(m, Scaled(98), W - m, Scaled(122)), BodyFont());
  uncPathLabel->setWordWrap(false);
  uncPathLabel->hide();
  hintLabel = PlainLabel(this, 1605, QString(), RectLTRB(m, Scaled(142), W - m, Scaled(182)),
                         SmallFont());
  hintLabel->setWordWrap(true);

  mountButton = MakeButton(this, 1606, QStringLiteral("挂载"),
                           RectLTRB(W - Scaled(200), H - Scaled(44), W - Scaled(110), H - Scaled(12)),
                           true);
  cancelButton = MakeButton(this, 2, QStringLiteral("取消"),
                            RectLTRB(W - Scaled(100), H - Scaled(44), W - m, H - Scaled(12)));
  connect(mountButton, &QPushButton::clicked, this, &MountDialog::OnMount);
  connect(driveCombo, &QComboBox::currentTextChanged, this, [this](const QString& drive) {
    if (driveRadio->isChecked()) hintLabel->setText(DriveHint(drive));
  });
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
  OnModeChanged();
  return true;
}

void MountDialog::OnModeChanged() {
  const bool drive = driveRadio->isChecked();
  driveCombo->setVisible(drive);
  uncPathLabel->setVisible(!drive);
  hintLabel->setText(drive ? DriveHint(driveCombo->currentText())
                           : QStringLiteral("挂载后把 ") + MountPlace(uncPath) +
                                 QStringLiteral(" 粘贴到文件管理器地址栏即可访问，无需占用盘符。"));
}

void MountDialog::OnMount() {
  const bool drive = driveRadio->isChecked();
  const std::string shareId = share.share_id;
  mountButton->setEnabled(false);
  std::function<void()> work;
  if (drive) {
    const QString point = driveCombo->currentText().trimmed();
    if (point.isEmpty()) {
      mountButton->setEnabled(true);
      return;
    }
    work = [shareId, mountpoint = Utf16ToUtf8(point)] { kp::Agent().Mount(shareId, mountpoint); };
  } else {
    work = [shareId, owner = share.owner_username, name = share.name] {
      kp::Agent().MountUNC(shareId, owner, name);
    };
  }
  // The answer goes to the owner, which outlives the dialog: a mount that
  // ends after the dialog was closed still reaches the opener.
  QObject* target = parentWidget() ? static_cast<QObject*>(parentWidget()) : this;
  QPointer<MountDialog> self(this);
  RunAsync(
      target, std::move(work),
      [self, open = open, late = onLateMount] {
        if (*open && self)
          self->done(QDialog::Accepted);
        else if (late)
          late();
      },
      [self, open = open](const std::string& err) {
        if (!*open || !self) return;
        self->mountButton->setEnabled(true);
        ShowMessageUtf8(self, err);
      });
}

void MountDialog::done(int result) {
  *open = false;
  DynDialog::done(result);
}
