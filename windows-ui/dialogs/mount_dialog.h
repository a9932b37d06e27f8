// Asks how a friend's share is to be mounted here, at a free drive letter or
// under the network path the agent names for it, and starts the mount.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QStringList>

#include "agent/records.h"
#include "widgets/dyn_dialog.h"

class MountDialog : public DynDialog {
  Q_OBJECT

 public:
  // Runs the dialog for a copy of share; QDialog::Accepted only after a
  // mount succeeded.
  int Run(QWidget* owner, const kp::AccessibleShare& share);

  // "D:" to "Z:" whose folders are free, ascending; "Z:" alone when none is.
  static QStringList FreeDriveLetters();

  void OnModeChanged();
  void OnMount();

  kp::AccessibleShare share;
  QString uncPath;
  QRadioButton* driveRadio = nullptr;  // 1601
  QRadioButton* uncRadio = nullptr;    // 1602
  QComboBox* driveCombo = nullptr;     // 1603
  QLabel* uncPathLabel = nullptr;      // 1604
  QLabel* hintLabel = nullptr;         // 1605
  QPushButton* mountButton = nullptr;  // 1606
  QPushButton* cancelButton = nullptr;

 protected:
  bool OnInitDialog() override;
  // Once the dialog has ended, a mount's late answer is dropped.
  void done(int result) override;

 private:
  bool open = false;
};
