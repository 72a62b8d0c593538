// TOpenDialog over Qt's own (not the desktop's) file dialog.
#include "vcl/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QStringList>

#include <filesystem>

namespace {

TOpenDialog::Script& ScriptSlot() {
  static TOpenDialog::Script script;
  return script;
}

// "Name|pattern;pattern|Name|pattern" as Qt's "Name (pattern pattern)".
QStringList QtFilters(const std::string& filter) {
  QStringList parts = QString::fromStdString(filter).split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    out << parts[i] + " (" + patterns + ")";
  }
  return out;
}

}  // namespace

TOpenDialog::TOpenDialog(TComponent* Owner) : TComponent(Owner) {}

void TOpenDialog::SetScript(Script script) { ScriptSlot() = std::move(script); }

bool TOpenDialog::Execute() {
  if (ScriptSlot()) return ScriptSlot()(*this);
  if (!QApplication::instance()) return false;
  QFileDialog dialog(nullptr, QString::fromStdString(Title));
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  QStringList filters = QtFilters(Filter);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  std::string dir = InitialDir;
  if (dir.empty() && !FileName.empty()) dir = std::filesystem::path(FileName).parent_path().string();
  if (!dir.empty()) dialog.setDirectory(QString::fromStdString(dir));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  FileName = dialog.selectedFiles().first().toStdString();
  return true;
}
