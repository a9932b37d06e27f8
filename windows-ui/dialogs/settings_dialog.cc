/*
 * Shows and edits the signed-in user's profile through the agent. OnInitDialog lays the controls
 * out top to bottom, then loads the profile asynchronously and hands it to ApplyProfile.
 * ApplyProfile fills the labels, the edits and the avatar and displayName members. AvatarView
 * keeps pointers to those two members, so it paints whatever the dialog currently holds and needs
 * only an update() after they change. Avatar upload, profile save and logout each run their agent
 * call away from the click. Logout sets loggedOut before closing with Accepted.
 */
#include "dialogs/settings_dialog.h"

#include <QPainter>
#include <fstream>
#include <iterator>

#include "agent/agent_client.h"
#include "dialogs/controls.h"
#include "widgets/choose_file.h"
#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

#include <filesystem>

void AvatarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Reads through the pointer given at construction, which must stay valid while the view paints;
  // SettingsDialog passes its own member.
  DrawAvatar(p, rect(), *avatar, OwnAvatarName());
}

bool SettingsDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  // m and r are 30-pixel margins, and mid centres the avatar and its button. The tops below run
  // 18, 98, 140, 170, 200, 234, 294 and 338 at scale 1.
  const int m = Scaled(30), r = width() - Scaled(30), mid = width() / 2;
  const int valueLeft = m + Scaled(60);
  int top = Scaled(18);
  avatarView = new AvatarView(this, &avatar, &displayName);
  avatarView->setObjectName(QStringLiteral("id1501"));
  // A 72-pixel square avatar centred on mid.
  avatarView->setGeometry(RectLTRB(mid - Scaled(36), top, mid + Scaled(36), top + Scaled(72)));
  top += Scaled(80);
  avatarButton = MakeButton(this, 1502, QStringLiteral("设置头像"),
                            RectLTRB(mid - Scaled(50), top, mid + Scaled(50), top + Scaled(28)));
  top += Scaled(42);
  MakeLabel(this, QStringLiteral("账号"), RectLTRB(m, top, valueLeft, top + Scaled(22)));
  accountValue = MakeLabel(this, QStringLiteral("…"), RectLTRB(valueLeft, top, r, top + Scaled(22)));
  top += Scaled(30);
  MakeLabel(this, QStringLiteral("手机"), RectLTRB(m, top, valueLeft, top + Scaled(22)));
  phoneValue = MakeLabel(this, QStringLiteral("…"), RectLTRB(valueLeft, top, r, top + Scaled(22)));
  top += Scaled(30);
  QLabel* displayNameLabel = MakeLabel(this, QStringLiteral("昵称"), RectLTRB(m, top, valueLeft, top + Scaled(24)));
  displayNameEdit = MakeEdit(this, 1503, RectLTRB(valueLeft, top, r, top + Scaled(26)));
  TieLabel(displayNameLabel, displayNameEdit);
  top += Scaled(34);
  QLabel* descriptionLabel = MakeLabel(this, QStringLiteral("描述"), RectLTRB(m, top, valueLeft, top + Scaled(24)));
  descriptionEdit = MakeMultiLineEdit(this, 1504, RectLTRB(valueLeft, top, r, top + Scaled(50)));
  TieLabel(descriptionLabel, descriptionEdit);
  top += Scaled(60);
  saveButton = MakeButton(this, 1505, QStringLiteral("保存资料"),
                          RectLTRB(m, top, r, top + Scaled(32)), true);
  top += Scaled(44);
  logoutButton = MakeButton(this, 1506, QStringLiteral("退出登录"),
                            RectLTRB(m, top, r, top + Scaled(30)));
  // No tab stops in this dialog: controls take the focus only when clicked.
  for (QWidget* w : {static_cast<QWidget*>(avatarButton), static_cast<QWidget*>(displayNameEdit),
                     static_cast<QWidget*>(descriptionEdit), static_cast<QWidget*>(saveButton),
                     static_cast<QWidget*>(logoutButton)})
    w->setFocusPolicy(Qt::ClickFocus);
  connect(avatarButton, &QPushButton::clicked, this, &SettingsDialog::OnChooseAvatar);
  connect(saveButton, &QPushButton::clicked, this, &SettingsDialog::OnSave);
  connect(logoutButton, &QPushButton::clicked, this, &SettingsDialog::OnLogout);

  // The profile lives in a shared_ptr, so the background work and the completion reach the same
  // object after OnInitDialog has returned.
  auto profile = std::make_shared<kp::MyProfile>();
  RunAsync(
      this, [profile] { *profile = kp::Agent().GetMyProfile(); },
      [this, profile] { ApplyProfile(*profile); }, [](const std::string&) {});
  return true;
}

void SettingsDialog::ApplyProfile(const kp::MyProfile& profile) {
  // AvatarView draws from avatar and displayName, so both are set before its update() below.
  avatar = profile.avatar;
  displayName = Utf8ToCString(profile.display_name);
  accountValue->setText(Utf8ToCString(profile.username));
  phoneValue->setText(Utf8ToCString(profile.phone));
  displayNameEdit->setText(displayName);
  descriptionEdit->setPlainText(Utf8ToCString(profile.description));
  update();
  avatarView->update();
}

kp::Bytes SettingsDialog::ReadFileBytes(const std::u16string& path) {
  // Binary mode keeps the image bytes exactly as stored.
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return {};
  kp::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() after the read means an I/O error partway through, so a partial file is dropped as empty
  // rather than uploaded.
  if (in.bad()) return {};
  return bytes;
}

void SettingsDialog::OnChooseAvatar() {
  std::u16string path = ChooseFile(this, QStringLiteral("选择头像图片"),
                                  {{QStringLiteral("图片"), QStringLiteral("*.png;*.jpg;*.jpeg;*.gif;*.bmp")},
                                   {QString(), QString()}});
  // Nothing happens for an empty path.
  if (path.empty()) return;
  kp::Bytes bytes = ReadFileBytes(path);
  // An empty result covers both an unreadable file and a zero-length one. Neither is uploaded, and
  // no message is shown.
  if (bytes.empty()) return;
  RunAsync(
      this, [bytes] { kp::Agent().SetAvatar(bytes); },
      [this] {
        // The agent's stored copy; when it cannot be read the view keeps
        // what it showed, the upload itself went through.
        try {
          // Read in the completion, after SetAvatar has returned, so the view shows the agent's
          // copy rather than the local file's bytes.
          avatar = kp::Agent().SessionState().avatar;
        } catch (const std::exception& e) {
          ShowMessageUtf8(this, e.what());
          return;
        }
        avatarView->update();
        ShowMessage(this, QStringLiteral("头像已更新"));
      },
      [this](const std::string& err) { ShowMessageUtf8(this, err); });
}

void SettingsDialog::OnSave() {
  // Because of trimmed(), a name made only of spaces counts as empty. The description is sent
  // untrimmed.
  QString name = displayNameEdit->text().trimmed();
  std::string description = Utf16ToUtf8(descriptionEdit->toPlainText());
  if (name.isEmpty()) {
    ShowMessage(this, QStringLiteral("昵称不能为空"));
    return;
  }
  std::string display = Utf16ToUtf8(name);
  RunButtonRequest(this, saveButton,
                   [display, description] { kp::Agent().UpdateProfile(display, description); },
                   [this] {
                     // The save button is enabled again here, so the dialog stays open for further
                     // edits after a save.
                     saveButton->setEnabled(true);
                     ShowMessage(this, QStringLiteral("资料已更新"));
                   });
}

void SettingsDialog::OnLogout() {
  // A cancelled confirmation sends nothing.
  if (!AskOkCancel(this, QStringLiteral("确定退出当前账号？"))) return;
  RunAsync(
      this, [] { kp::Agent().Logout(); },
      [this] {
        // Set before done(), so the flag is already true when the modal call returns.
        loggedOut = true;
        done(QDialog::Accepted);
      },
      [this](const std::string& err) { ShowMessageUtf8(this, err); });
}
