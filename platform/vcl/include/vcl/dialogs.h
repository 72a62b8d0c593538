// Dialogs: TOpenDialog, the file-open dialog (a Qt dialog, or the system's
// GetOpenFileNameA). Tests replace the dialog with a script that chooses a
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

  // Replaces every dialog of the process: the script sets FileName and
  // answers whether a file was chosen. An empty script restores the real
  // dialog.
  using Script = std::function<bool(TOpenDialog& dialog)>;
  static void SetScript(Script script);
};
