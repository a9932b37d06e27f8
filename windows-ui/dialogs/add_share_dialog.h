// Names a folder the user is about to share: share name (proposed from the
// folder) and an optional description.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>

#include "widgets/dyn_dialog.h"

class AddShareDialog : public DynDialog {
  Q_OBJECT

 public:
  // Runs the dialog for folder; QDialog::Accepted once a name was given.
  int Run(QWidget* owner, const QString& folder);
  // The folder's last path component; empty for the root.
  static QString DefaultShareName(const QString& folder);

  QString folderPath;
  QString shareName;
  QString description;
  bool accepted = false;
  QLineEdit* nameEdit = nullptr;            // 1
  QPlainTextEdit* descriptionEdit = nullptr; // 2
  QPushButton* createButton = nullptr;       // IDOK

 protected:
  bool OnInitDialog() override;

 private:
  void OnOK();
};
