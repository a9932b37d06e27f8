/*
 * Each Choose function first looks at the matching member of the installed FileChoosers; when it
 * is set, it answers in place of the dialog. Otherwise the matching factory builds a QFileDialog
 * that starts in the home folder, and RunDialog runs it modally, giving the first selected path or
 * an empty string on cancel. The installed set lives in one function-local static and is replaced
 * as a whole by SetFileChoosers.
 */
#include "widgets/choose_file.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Set and read on the UI thread only.
FileChoosers& Installed() {
  // Made on first use with every member empty, so the real dialogs run until a test installs
  // answers.
  static FileChoosers choosers;
  return choosers;
}

QString RunDialog(QFileDialog& dialog) {
  // Empty both when the dialog is rejected and when it is accepted with nothing selected.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

std::unique_ptr<QFileDialog> HomeDialog(QWidget* owner, const QString& title) {
  return std::make_unique<QFileDialog>(owner, title, QDir::homePath());
}

}  // namespace

void SetFileChoosers(FileChoosers choosers) { Installed() = std::move(choosers); }

std::unique_ptr<QFileDialog> OpenFileDialog(QWidget* owner, const QString& title, const FileFilter& filter) {
  QStringList filters;
  for (const auto& [text, patterns] : filter) {
    // A pair with both text and patterns empty ends the table, and any later entries are ignored;
    // for example "Images" with "*.png;*.jpg" becomes "Images (*.png *.jpg)".
    if (text.isEmpty() && patterns.isEmpty()) break;
    filters << QStringLiteral("%1 (%2)").arg(text, QString(patterns).replace(';', ' '));
  }
  auto dialog = HomeDialog(owner, title);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setNameFilters(filters);
  return dialog;
}

std::unique_ptr<QFileDialog> SaveFileDialog(QWidget* owner, const QString& title, const QString& defaultName) {
  auto dialog = HomeDialog(owner, title);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // The name comes from whoever sent the file: only its last part is used,
  // so it can never move the dialog away from the home folder.
  dialog->selectFile(QFileInfo(defaultName).fileName());
  return dialog;
}

std::unique_ptr<QFileDialog> FolderDialog(QWidget* owner, const QString& title) {
  auto dialog = HomeDialog(owner, title);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  return dialog;
}

std::u16string ChooseFile(QWidget* owner, const QString& title, const FileFilter& filter) {
  // Checked per member, so a test may replace only the open chooser and keep the real save and
  // folder dialogs.
  if (Installed().open) return Installed().open(owner, title, filter);
  // The dialog is a temporary, destroyed only after its path has been converted at the end of this
  // statement.
  return RunDialog(*OpenFileDialog(owner, title, filter)).toStdU16String();
}

QString ChooseSaveFile(QWidget* owner, const QString& title, const QString& defaultName) {
  if (Installed().save) return Installed().save(owner, title, defaultName);
  return RunDialog(*SaveFileDialog(owner, title, defaultName));
}

std::u16string ChooseFolder(QWidget* owner, const QString& title) {
  if (Installed().folder) return Installed().folder(owner, title);
  return RunDialog(*FolderDialog(owner, title)).toStdU16String();
}
