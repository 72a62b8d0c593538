// Real dialogs for the platform's message boxes while the window runs.
#pragma once

#include <string>

// Routes MessageBoxA to Qt dialogs (once the window system runs).
void InstallMessageDialogs();
// The standard exception display's box: text, title, error icon, OK.
void ShowErrorDialog(const std::string& text, const std::string& title);
