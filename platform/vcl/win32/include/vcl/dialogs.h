// Dialogs of the Win32 back-end: TOpenDialog, the system's file-open dialog
// (GetOpenFileNameA). Tests replace the dialog with a script that chooses a
// file or cancels.
#pragma once

#include <functional>
#include <string>

#include "vcl/component.h"

class TOpenDialog : public TComponent {
 public:
  explicit TOpenDialog(TComponent* Owner);
  // "Text files|*.txt|All|*" pairs; empty: any file may be chosen.
  std::string Filter;
  std::string InitialDir;
  std::string Title;
  // The full path of the chosen file after Execute (also its start value).
  std::string FileName;
  // Shows the dialog; true when the user chose a file, false on cancel.
  [[nodiscard]] bool Execute();
  using Script = std::function<bool(TOpenDialog& dialog)>;
  static void SetScript(Script script);
};
