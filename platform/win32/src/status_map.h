// status_map.h: the Win32 error code for a kernel status (the shared
// vocabulary's mapping) and the last-error helpers the API functions use.
#pragma once

#include <windows.h>

#include "tarn/status_codes.h"

namespace tarn::win32 {

using vocab::Win32ErrorFromStatus;

// Sets the last error and returns FALSE / the given failure value, so a
// function can end with `return FailWith(ERROR_..., INVALID_HANDLE_VALUE)`.
inline BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}
template <typename T>
inline T FailWith(DWORD error, T value) {
  SetLastError(error);
  return value;
}
inline BOOL FailStatus(NTSTATUS status) { return Fail(Win32ErrorFromStatus(status)); }

}  // namespace tarn::win32
