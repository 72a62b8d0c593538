// TOpenDialog over Qt's own (not the desktop's) file dialog.
#include "vcl/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <filesystem>

#include <windows.h>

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

// The machine shows the host's root as drive Z:, as Windows compatibility
// layers do. A host file chosen in the dialog is named on that drive, so
// that the program gets a path with a drive letter like every Windows
// dialog gives (its settings store paths in that form). When Z: is not the
// host's root the host path is kept.
std::string WindowsNameOf(const std::string& hostPath) {
  if (hostPath.empty() || hostPath[0] != '/') return hostPath;
  if (GetDriveTypeA("Z:\\") != DRIVE_FIXED) return hostPath;
  std::string name = "Z:" + hostPath;
  std::replace(name.begin(), name.end(), '/', '\\');
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return hostPath;
  LARGE_INTEGER size{};
  bool same = GetFileSizeEx(h, &size) && size.QuadPart == QFileInfo(QString::fromStdString(hostPath)).size();
  CloseHandle(h);
  return same ? name : hostPath;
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
  if (dir.empty() && !FileName.empty() && FileName[0] == '/') {
    dir = std::filesystem::path(FileName).parent_path().string();
  }
  if (!dir.empty()) dialog.setDirectory(QString::fromStdString(dir));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  FileName = WindowsNameOf(dialog.selectedFiles().first().toStdString());
  return true;
}
