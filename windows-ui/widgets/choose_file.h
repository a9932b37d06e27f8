// The open-file, save-file and folder dialogs, behind one replaceable seam:
// tests install a FileChoosers so that no real modal dialog ever runs
// under the offscreen platform.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Display text and pattern list ("*.png;*.jpg"), as in a filter table.
using FileFilter = std::vector<std::pair<QString, QString>>;

// Each answers the chosen path, or empty when the user cancels.
struct FileChoosers {
  std::function<std::u16string(QWidget* owner, const QString& title, const FileFilter& filter)> open;
  std::function<QString(QWidget* owner, const QString& title, const QString& defaultName)> save;
  std::function<std::u16string(QWidget* owner, const QString& title)> folder;
};

// Replaces the real dialogs (unset members keep the real one); an empty
// FileChoosers restores them all.
void SetFileChoosers(FileChoosers choosers);

// The chosen existing file, or empty when the user cancels.
std::u16string ChooseFile(QWidget* owner, const QString& title, const FileFilter& filter);
// Where to save, starting from defaultName, or empty when the user cancels.
QString ChooseSaveFile(QWidget* owner, const QString& title, const QString& defaultName);
// The chosen existing folder, or empty when the user cancels.
std::u16string ChooseFolder(QWidget* owner, const QString& title);

// The dialogs the three choosers run, made but not yet run. They open in the
// user's home, not in the program's working folder.
std::unique_ptr<QFileDialog> OpenFileDialog(QWidget* owner, const QString& title, const FileFilter& filter);
std::unique_ptr<QFileDialog> SaveFileDialog(QWidget* owner, const QString& title, const QString& defaultName);
std::unique_ptr<QFileDialog> FolderDialog(QWidget* owner, const QString& title);
