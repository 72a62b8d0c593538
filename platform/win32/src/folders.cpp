// folders.cpp: the Windows and system folders and the process's current
// directory (kept in user mode, as Windows keeps it in the process).
#include <windows.h>

#include <ntsyscall.h>

#include <cstring>

#include "nt_name.h"
#include "process_state.h"
#include "status_map.h"

using namespace tarn::win32;

namespace {

// GetWindowsDirectory-style copy: the length without the NUL when it fits,
// else the size needed with the NUL, and nothing written.
UINT CopyOut(const std::string& text, LPSTR buffer, UINT size) {
  if (buffer == nullptr || text.size() + 1 > size) return static_cast<UINT>(text.size() + 1);
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<UINT>(text.size());
}

}  // namespace

extern "C" UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return CopyOut(kWindowsDirectory, lpBuffer, uSize);
}

extern "C" UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return CopyOut(std::string(kWindowsDirectory) + "\\System32", lpBuffer, uSize);
}

extern "C" DWORD WINAPI GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer) {
  return CopyOut(GetCurrentDirectories().current, lpBuffer, nBufferLength);
}

extern "C" BOOL WINAPI SetCurrentDirectoryA(LPCSTR lpPathName) {
  if (lpPathName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ResolvedPath path = ResolvePath(lpPathName, GetCurrentDirectories());
  if (path.error != ERROR_SUCCESS) return Fail(path.error);
  if (path.kind != PathKind::kDrive && path.kind != PathKind::kHost) return Fail(ERROR_INVALID_NAME);
  NtName name(path.nt);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS s = NtOpenFile(&h, FILE_LIST_DIRECTORY | SYNCHRONIZE, name.attributes(), &iosb,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(s)) return FailStatus(s);
  NtClose(h);
  // Kept without a trailing separator, except at a drive's root ("C:\").
  std::string full = path.full;
  while (full.size() > 1 && (full.back() == '\\' || full.back() == '/') && !(full.size() == 3 && full[1] == ':'))
    full.pop_back();
  SetCurrentDirectoryPath(full);
  return TRUE;
}

extern "C" DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart) {
  if (lpFilePart) *lpFilePart = nullptr;
  if (lpFileName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, 0u);
  const ResolvedPath path = ResolvePath(lpFileName, GetCurrentDirectories());
  if (path.error != ERROR_SUCCESS) return FailWith(path.error, 0u);
  const DWORD n = CopyOut(path.full, lpBuffer, nBufferLength);
  if (n < nBufferLength && lpFilePart) {
    const size_t slash = path.full.find_last_of("\\/");
    if (slash != std::string::npos && slash + 1 < path.full.size()) *lpFilePart = lpBuffer + slash + 1;
  }
  return n;
}
