// Qt's own texts (dialog buttons, the file dialog) in the program's
// language, as a Windows in that language shows its system dialogs.
#pragma once

#include <string>

// The Qt locale name ("zh_CN") of a Windows language id (0x0804), "" for
// one without a name here.
[[nodiscard]] std::string LocaleOfLanguage(unsigned languageId);

// Installs Qt's translations once the application object exists: for the
// language of the executable's version block (its translation entry), else
// for the host's locale. False when there are none for that language.
bool InstallQtTranslations(const std::string& exePath);
