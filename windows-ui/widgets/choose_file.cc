#include "widgets/choose_file.h"

#include <QFileDialog>

namespace {

// Set and read on the UI thread only.
FileChoosers& Installed() {
  static FileChoosers choosers;
  return choosers;
}

QString RunDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

}  // namespace

void SetFileChoosers(FileChoosers choosers) { Installed() = std::move(choosers); }

std::u16string ChooseFile(QWidget* owner, const QString& title, const FileFilter& filter) {
  if (Installed().open) return Installed().open(owner, title, filter);
  QStringList filters;
  for (const auto& [text, patterns] : filter) {
    if (text.isEmpty() && patterns.isEmpty()) break;
    filters << QStringLiteral("%1 (%2)").arg(text, QString(patterns).replace(';', ' '));
  }
  QFileDialog dialog(owner, title);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(filters);
  return RunDialog(dialog).toStdU16String();
}

QString ChooseSaveFile(QWidget* owner, const QString& title, const QString& defaultName) {
  if (Installed().save) return Installed().save(owner, title, defaultName);
  QFileDialog dialog(owner, title);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.selectFile(defaultName);
  return RunDialog(dialog);
}

std::u16string ChooseFolder(QWidget* owner, const QString& title) {
  if (Installed().folder) return Installed().folder(owner, title);
  QFileDialog dialog(owner, title);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  return RunDialog(dialog).toStdU16String();
}
