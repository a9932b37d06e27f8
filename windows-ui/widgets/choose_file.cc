#include "widgets/choose_file.h"

#include <QFileDialog>

std::u16string ChooseFile(QWidget* owner, const QString& title, const FileFilter& filter) {
  QStringList filters;
  for (const auto& [text, patterns] : filter) {
    if (text.isEmpty() && patterns.isEmpty()) break;
    filters << QStringLiteral("%1 (%2)").arg(text, QString(patterns).replace(';', ' '));
  }
  QFileDialog dialog(owner, title);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(filters);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first().toStdU16String();
}
