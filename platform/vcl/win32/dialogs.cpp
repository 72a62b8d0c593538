// TOpenDialog over the system's file-open dialog (GetOpenFileNameA), or the
// script a test put in its place.
#include "vcl/dialogs.h"

#include <windows.h>
#include <commdlg.h>

#include <string>

#include "vcl/forms.h"

namespace {

// Runs a file choice either through the script shared by the whole process or through the system
// dialog, with FileName carrying the path in and out. The script is a local static, so it exists
// from its first use.
TOpenDialog::Script& CurrentScript() {
  static TOpenDialog::Script script;
  return script;
}

}  // namespace

TOpenDialog::TOpenDialog(TComponent* Owner) : TComponent(Owner) {}

void TOpenDialog::SetScript(Script script) { CurrentScript() = std::move(script); }

bool TOpenDialog::Execute() {
  if (CurrentScript()) return CurrentScript()(*this);
  // The filter's "|" separators become the dialog's zero bytes.
  std::string filter = Filter.empty() ? std::string("*|*") : Filter;
  // Closes the last pattern: "Text|*.txt" becomes two zero-ended strings, and the zero that c_str
  // adds forms the double zero that ends the list.
  filter += '|';
  for (char& c : filter) {
    if (c == '|') c = '\0';
  }
  char path[MAX_PATH] = {};
  // Copies at most MAX_PATH - 1 characters, so the zero-filled array stays terminated.
  FileName.copy(path, sizeof path - 1);
  OPENFILENAMEA dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = Application->MainForm() ? Application->MainForm()->Handle() : nullptr;
  dialog.lpstrFilter = filter.c_str();
  dialog.lpstrFile = path;
  dialog.nMaxFile = sizeof path;
  dialog.lpstrInitialDir = InitialDir.empty() ? nullptr : InitialDir.c_str();
  dialog.lpstrTitle = Title.empty() ? nullptr : Title.c_str();
  dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
  if (!GetOpenFileNameA(&dialog)) return false;
  FileName = path;
  return true;
}
