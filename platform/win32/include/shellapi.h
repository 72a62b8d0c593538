// shellapi.h: starting a document or program through the shell (shell32).
#pragma once

#include "windef.h"
#include "winreg.h"

// ShellExecuteA takes plain arguments and reports through its return value, while ShellExecuteExA
// takes one structure that carries the request in and the results out.
#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_DDEWAIT 0x00000100
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400

// ShellExecuteA's results below 33 are errors.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

typedef struct _SHELLEXECUTEINFOA {
  // The caller sets this to sizeof(SHELLEXECUTEINFOA) before the call.
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCSTR lpVerb;
  LPCSTR lpFile;
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  union {
    HANDLE hIcon;
    HANDLE hMonitor;
  };
  // Filled in only when fMask has SEE_MASK_NOCLOSEPROCESS; the caller then owns the handle and
  // must pass it to CloseHandle.
  HANDLE hProcess;
} SHELLEXECUTEINFOA, *LPSHELLEXECUTEINFOA;

#ifdef __cplusplus
extern "C" {
#endif

BOOL WINAPI ShellExecuteExA(SHELLEXECUTEINFOA* pExecInfo);
HINSTANCE WINAPI ShellExecuteA(HWND hwnd, LPCSTR lpOperation, LPCSTR lpFile, LPCSTR lpParameters,
                               LPCSTR lpDirectory, INT nShowCmd);

#ifdef __cplusplus
}  // extern "C"
#endif
