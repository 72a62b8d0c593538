// services.cpp: the service control manager functions, answered by the
// machine's manager (which loads and unloads drivers). Its handles are the
// manager's own; a refused call (no administrator rights) is
// ERROR_ACCESS_DENIED from the machine.
#include <windows.h>

#include <tarnclient.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "status_map.h"
#include "text.h"

using namespace tarn::win32;

namespace {

// A UTF-16 copy of an optional ANSI text.
struct Wide {
  // Keeps a null argument distinct from an empty string: null leaves this unset and get() returns
  // null, while "" gives a pointer to an empty text.
  std::optional<std::u16string> text;
  explicit Wide(LPCSTR s) {
    if (s) text = Utf8ToUtf16(s);
  }
  // The pointer belongs to this object, so the Wide must outlive the call that receives it. The
  // functions below hold theirs as named locals for that reason.
  const WCHAR* get() const { return text ? text->c_str() : nullptr; }
};

// Multi-strings ("a\0b\0\0") are converted whole.
std::optional<std::u16string> WideMulti(LPCSTR s) {
  if (!s) return std::nullopt;
  if (!*s) return std::u16string(1, u'\0');  // an empty text: no dependencies
  size_t n = 0;
  // Steps from string to string until one starts with NUL. For "a\0b\0\0" n goes 2, then 4, and
  // the view takes n + 1 = 5 characters so the closing NUL is converted too. The caller must
  // supply that double NUL, as nothing else ends the loop.
  do {
    n += std::strlen(s + n) + 1;
  } while (s[n] != '\0');
  return Utf8ToUtf16(std::string_view(s, n + 1));
}

// Turns an error code from the manager into the last error plus a false result. Success leaves the
// last error as it was, which is why the functions that return a new handle clear it themselves.
bool Done(ULONG error) {
  if (error == ERROR_SUCCESS) return true;
  SetLastError(error);
  return false;
}

void CopyStatus(const TARN_SERVICE_STATUS& from, LPSERVICE_STATUS to) {
  // The raw copy needs both structures to have the same fields in the same order. The assertion
  // compares sizes only, so a reordering would still compile and must be avoided by hand.
  static_assert(sizeof(TARN_SERVICE_STATUS) == sizeof(SERVICE_STATUS));
  std::memcpy(to, &from, sizeof *to);
}

}  // namespace

extern "C" SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  Wide machine(lpMachineName), database(lpDatabaseName);
  TARN_SC_HANDLE h = nullptr;
  // The handle is used only after Done reports success; on failure the caller gets null and the
  // manager's error.
  if (!Done(TarnOpenSCManager(machine.get(), database.get(), dwDesiredAccess, &h))) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(h);
}

extern "C" SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                           DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                           DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                           LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                           LPCSTR lpPassword) {
  if (hSCManager == nullptr) return FailWith(ERROR_INVALID_HANDLE, static_cast<SC_HANDLE>(nullptr));
  // The limit counts bytes of the ANSI text before conversion: 256 are accepted, 257 refused.
  if (lpServiceName == nullptr || *lpServiceName == '\0' || std::strlen(lpServiceName) > 256)
    return FailWith(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
  if (lpBinaryPathName == nullptr) return FailWith(ERROR_INVALID_PARAMETER, static_cast<SC_HANDLE>(nullptr));
  Wide name(lpServiceName), display(lpDisplayName), binary(lpBinaryPathName), group(lpLoadOrderGroup),
      account(lpServiceStartName), password(lpPassword);
  // Dependencies hold several strings with NULs between them, so Wide, which stops at the first
  // NUL, would lose all but the first.
  const auto deps = WideMulti(lpDependencies);
  // The tag goes through a local, so the caller's variable is written only when the service was
  // created. The manager gets a null pointer when the caller did not ask for a tag.
  ULONG tag = 0;
  TARN_SC_HANDLE h = nullptr;
  const ULONG e = TarnCreateService(reinterpret_cast<TARN_SC_HANDLE>(hSCManager), name.get(), display.get(),
                                    dwDesiredAccess, dwServiceType, dwStartType, dwErrorControl, binary.get(),
                                    group.get(), lpdwTagId ? &tag : nullptr, deps ? deps->c_str() : nullptr,
                                    account.get(), password.get(), &h);
  if (!Done(e)) return nullptr;
  if (lpdwTagId) *lpdwTagId = tag;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(h);
}

extern "C" SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  if (hSCManager == nullptr) return FailWith(ERROR_INVALID_HANDLE, static_cast<SC_HANDLE>(nullptr));
  // Unlike CreateServiceA, this lets an empty name through and leaves the answer to the manager.
  if (lpServiceName == nullptr || std::strlen(lpServiceName) > 256)
    return FailWith(ERROR_INVALID_NAME, static_cast<SC_HANDLE>(nullptr));
  Wide name(lpServiceName);
  TARN_SC_HANDLE h = nullptr;
  if (!Done(TarnOpenService(reinterpret_cast<TARN_SC_HANDLE>(hSCManager), name.get(), dwDesiredAccess, &h)))
    return nullptr;
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(h);
}

extern "C" BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
  if (hService == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (dwNumServiceArgs != 0 && lpServiceArgVectors == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::u16string> args;
  std::vector<const WCHAR*> argv;
  // A null entry is passed on as an empty string, which keeps the argument count and positions
  // unchanged.
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) args.push_back(Utf8ToUtf16(lpServiceArgVectors[i] ? lpServiceArgVectors[i] : ""));
  // Pointers are gathered only once args is complete. Growing args can move its strings, and
  // pointers taken during the first loop could then dangle.
  for (auto& a : args) argv.push_back(a.c_str());
  NTSTATUS nt = 0;
  return Done(TarnStartService(reinterpret_cast<TARN_SC_HANDLE>(hService), dwNumServiceArgs,
                               argv.empty() ? nullptr : argv.data(), &nt))
             ? TRUE
             : FALSE;
}

extern "C" BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (hService == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (lpServiceStatus == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  TARN_SERVICE_STATUS status{};
  // The caller's structure stays untouched when the query fails, in contrast to ControlService.
  if (!Done(TarnQueryServiceStatus(reinterpret_cast<TARN_SC_HANDLE>(hService), &status))) return FALSE;
  CopyStatus(status, lpServiceStatus);
  return TRUE;
}

extern "C" BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (hService == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (lpServiceStatus == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Starts zeroed because it is copied out even after a failure, so the caller never receives
  // indeterminate values.
  TARN_SERVICE_STATUS status{};
  const ULONG e = TarnControlService(reinterpret_cast<TARN_SC_HANDLE>(hService), dwControl, &status);
  // The status is filled whenever the service exists, also when the control fails.
  CopyStatus(status, lpServiceStatus);
  return Done(e) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI DeleteService(SC_HANDLE hService) {
  if (hService == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return Done(TarnDeleteService(reinterpret_cast<TARN_SC_HANDLE>(hService))) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  if (hSCObject == nullptr) return Fail(ERROR_INVALID_HANDLE);
  // After a successful close the handle value must not be used again by the caller.
  return Done(TarnCloseServiceHandle(reinterpret_cast<TARN_SC_HANDLE>(hSCObject))) ? TRUE : FALSE;
}
