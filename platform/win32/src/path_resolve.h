// path_resolve.h: turning a Win32 file name into a full Win32 path and the
// kernel name that CreateFileA and friends open.
//
//   "C:\dir\f"        -> "C:\dir\f"        -> "\??\C:\dir\f"
//   "C:f"             -> <current dir of C:>\f   (drive-relative)
//   "f", "..\f"       -> <current dir>\f          (current-directory-relative)
//   "\f"              -> <root of the current dir's drive>\f
//   "/x/y"            -> "/x/y"            -> "\??\/x/y"   (host path)
//   "\\.\X:"          -> "\\.\X:"          -> "\??\X:"     (the volume of X:)
//
// Both separators are accepted; "." and ".." are resolved and repeated
// separators collapse (so "C:\dir\\f" is "C:\dir\f").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <windows.h>

namespace tarn::win32 {

enum class PathKind {
  kDrive,   // "X:\..."
  kHost,    // "/..."
  kDevice,  // "\\.\..." or "\\?\..."
  kNt,      // "\??\..." given as is
  kUnc,     // "\\server\share\..."
};

struct CurrentDirectories {
  std::string current;                   // "X:\dir" or "/host/dir"
  std::map<char, std::string> per_drive;  // last directory used on other drives
};

struct ResolvedPath {
  DWORD error = ERROR_SUCCESS;  // ERROR_PATH_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE, ...
  PathKind kind = PathKind::kDrive;
  std::string full;  // the full Win32 path
  std::string nt;    // the kernel's name, "\??\..."
};

[[nodiscard]] ResolvedPath ResolvePath(std::string_view name, const CurrentDirectories& dirs);

// For a WOW64 process with redirection on: <windows>\System32\... names
// <windows>\SysWOW64\..., except the folders Windows leaves shared
// (catroot, catroot2, driverstore, drivers\etc, logfiles, spool).
[[nodiscard]] std::string RedirectForWow64(const std::string& full, std::string_view windows_directory);

// The drive letter of a "X:..." full path, or 0.
char DriveOf(std::string_view full);

}  // namespace tarn::win32
