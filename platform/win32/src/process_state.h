// process_state.h: what this process keeps in user mode: its current
// directory (and the last one used on each other drive), whether it runs
// under WOW64, and the calling thread's file-system redirection switch.
#pragma once

#include <string>
#include <string_view>

#include "path_resolve.h"

namespace tarn::win32 {

inline constexpr char kWindowsDirectory[] = "C:\\Windows";

CurrentDirectories GetCurrentDirectories();
void SetCurrentDirectoryPath(const std::string& full);

// A 32-bit process on an x64 machine (asked of the machine once).
bool ProcessIsWow64();
bool ThreadRedirectionOn();
void SetThreadRedirection(bool on);

// Resolves a file name for the file API: full path, kernel name, and the
// System32 -> SysWOW64 redirection when it applies to this thread.
ResolvedPath ResolveFileName(std::string_view name);

}  // namespace tarn::win32
