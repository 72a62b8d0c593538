// modules.cpp: module handles, entry points by name, the executable's path,
// the current process and thread, and WOW64 (IsWow64Process and the
// per-thread file-system redirection switch).
//
// The modules are the system libraries the front-end names ("kernel32",
// "advapi32", ...) and the executable itself (NULL). GetProcAddress knows
// the kernel32 entry points a program looks up at run time.
#include <windows.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "handle_table.h"
#include "process_state.h"
#include "status_map.h"
#include "text.h"

using namespace tarn::win32;

namespace {

struct Module {
  const char* name;
  int tag;
};
// Their addresses are the module handles.
Module g_exe{"", 0};
Module g_modules[] = {{"kernel32", 1}, {"ntdll", 2}, {"advapi32", 3}, {"user32", 4}, {"shell32", 5}, {"version", 6}};

#define TARN_EXPORT(fn) {#fn, reinterpret_cast<FARPROC>(&fn)}
struct Export {
  const char* name;
  FARPROC proc;
};
const Export kKernel32[] = {
    TARN_EXPORT(IsWow64Process),
    TARN_EXPORT(Wow64EnableWow64FsRedirection),
    TARN_EXPORT(Wow64DisableWow64FsRedirection),
    TARN_EXPORT(Wow64RevertWow64FsRedirection),
    TARN_EXPORT(GetLastError),
    TARN_EXPORT(SetLastError),
    TARN_EXPORT(GetCurrentProcess),
    TARN_EXPORT(GetCurrentProcessId),
    TARN_EXPORT(GetModuleHandleA),
    TARN_EXPORT(GetProcAddress),
    TARN_EXPORT(CreateFileA),
    TARN_EXPORT(CloseHandle),
    TARN_EXPORT(GetTickCount),
    TARN_EXPORT(GetWindowsDirectoryA),
    TARN_EXPORT(GetSystemDirectoryA),
};
#undef TARN_EXPORT

std::string ExePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  if (lpModuleName == nullptr) return reinterpret_cast<HMODULE>(&g_exe);
  std::string name = lpModuleName;
  if (name.size() > 4 && EqualNoCase(name.substr(name.size() - 4), ".dll")) name.resize(name.size() - 4);
  for (auto& m : g_modules)
    if (EqualNoCase(name, m.name)) return reinterpret_cast<HMODULE>(&m);
  return FailWith(ERROR_MOD_NOT_FOUND, static_cast<HMODULE>(nullptr));
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (lpProcName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, static_cast<FARPROC>(nullptr));
  if (hModule == reinterpret_cast<HMODULE>(&g_modules[0])) {
    if (IS_INTRESOURCE(lpProcName)) return FailWith(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
    for (const auto& e : kKernel32)  // entry point names are case-sensitive
      if (std::strcmp(e.name, lpProcName) == 0) return e.proc;
    return FailWith(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  }
  for (auto& m : g_modules)
    if (hModule == reinterpret_cast<HMODULE>(&m)) return FailWith(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  if (hModule == reinterpret_cast<HMODULE>(&g_exe)) return FailWith(ERROR_PROC_NOT_FOUND, static_cast<FARPROC>(nullptr));
  return FailWith(ERROR_INVALID_HANDLE, static_cast<FARPROC>(nullptr));
}

extern "C" DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  if (hModule != nullptr && hModule != reinterpret_cast<HMODULE>(&g_exe))
    return FailWith(ERROR_MOD_NOT_FOUND, 0u);
  if (lpFilename == nullptr || nSize == 0) return FailWith(ERROR_INSUFFICIENT_BUFFER, 0u);
  const std::string path = ExePath();  // a host path, which is a Win32 path here
  if (path.empty()) return FailWith(ERROR_FILE_NOT_FOUND, 0u);
  if (path.size() + 1 > nSize) {
    // Cut to the buffer with its NUL, as Windows does.
    std::memcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    return FailWith(ERROR_INSUFFICIENT_BUFFER, nSize);
  }
  std::memcpy(lpFilename, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

extern "C" HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
extern "C" DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }
extern "C" HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
extern "C" DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(gettid()); }

extern "C" BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
  if (Wow64Process == nullptr) return Fail(ERROR_NOACCESS);
  if (hProcess == GetCurrentProcess()) {
    *Wow64Process = ProcessIsWow64() ? TRUE : FALSE;
    return TRUE;
  }
  auto entry = FindHandle(hProcess);
  if (!entry || entry->kind != HandleKind::kProcess) return Fail(ERROR_INVALID_HANDLE);
  *Wow64Process = FALSE;  // host programs started by CreateProcessA are native
  return TRUE;
}

// Outside WOW64 there is no redirection to switch: the calls fail, as on
// 64-bit and 32-bit Windows for a native process.
extern "C" BOOLEAN WINAPI Wow64EnableWow64FsRedirection(BOOLEAN Wow64FsEnableRedirection) {
  if (!ProcessIsWow64()) return FailWith(ERROR_INVALID_FUNCTION, static_cast<BOOLEAN>(FALSE));
  SetThreadRedirection(Wow64FsEnableRedirection != 0);
  return TRUE;
}

extern "C" BOOL WINAPI Wow64DisableWow64FsRedirection(PVOID* OldValue) {
  if (OldValue == nullptr) return Fail(ERROR_NOACCESS);
  if (!ProcessIsWow64()) return Fail(ERROR_INVALID_FUNCTION);
  *OldValue = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ThreadRedirectionOn() ? 0 : 1));
  SetThreadRedirection(false);
  return TRUE;
}

extern "C" BOOL WINAPI Wow64RevertWow64FsRedirection(PVOID OlValue) {
  if (!ProcessIsWow64()) return Fail(ERROR_INVALID_FUNCTION);
  SetThreadRedirection(reinterpret_cast<ULONG_PTR>(OlValue) == 0);
  return TRUE;
}
