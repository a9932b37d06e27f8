// The settings dialog: the user's profile (avatar, display name,
// description) and logging out.
#pragma once

#include <functional>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <string>

#include "agent/records.h"
#include "widgets/dyn_dialog.h"

// The owner-drawn avatar view (1501).
class AvatarView : public QWidget {
  Q_OBJECT

 public:
  AvatarView(QWidget* parent, const kp::Bytes* avatar, const QString* displayName)
      : QWidget(parent), avatar(avatar), displayName(displayName) {}

 protected:
  void paintEvent(QPaintEvent* ev) override;

 private:
  const kp::Bytes* avatar;
  const QString* displayName;
};

class SettingsDialog : public DynDialog {
  Q_OBJECT

 public:
  void ApplyProfile(const kp::MyProfile& profile);
  // The whole file, or nothing when it cannot be read.
  static kp::Bytes ReadFileBytes(const std::u16string& path);

  AvatarView* avatarView = nullptr;
  QLineEdit* displayNameEdit = nullptr;
  QPlainTextEdit* descriptionEdit = nullptr;
  QLabel* accountValue = nullptr;
  QLabel* phoneValue = nullptr;
  QPushButton* avatarButton = nullptr;
  QPushButton* saveButton = nullptr;
  QPushButton* logoutButton = nullptr;
  kp::Bytes avatar;
  QString displayName;
  bool loggedOut = false;

 protected:
  bool OnInitDialog() override;

 private:
  void OnChooseAvatar();
  void OnSave();
  void OnLogout();
};
