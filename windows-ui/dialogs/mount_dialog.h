// Asks how a friend's share is to be mounted here, at a free drive letter or
// under the network path the agent names for it, and starts the mount.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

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

  // Run on the UI thread, while the dialog's owner exists, when a mount
  // started here succeeds after the dialog has ended: the opener then shows
  // the new state itself, as it does for IDOK.
  std::function<void()> onLateMount;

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
  // True while the dialog runs; shared with the mounts in flight, whose
  // answers come after it has ended.
  std::shared_ptr<bool> open = std::make_shared<bool>(false);
};
