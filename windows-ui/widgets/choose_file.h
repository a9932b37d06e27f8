// The open-file dialog.
#pragma once

#include <QString>
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

// Display text and pattern list ("*.png;*.jpg"), as in a filter table.
using FileFilter = std::vector<std::pair<QString, QString>>;

// The chosen existing file, or empty when the user cancels.
std::u16string ChooseFile(QWidget* owner, const QString& title, const FileFilter& filter);
