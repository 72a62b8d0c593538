// events.cpp: event objects (CreateEventA/W, SetEvent, ResetEvent). They are
// the client library's own, unnamed events; a wait for them is in sync.cpp.
#include <windows.h>

#include <ntsyscall.h>

#include "handle_table.h"
#include "status_map.h"

using namespace tarn::win32;

namespace {

HANDLE Create(BOOL manualReset, BOOL initialState, bool named) {
  // Another process could not open it: the events live in this process.
  if (named) return FailWith(ERROR_NOT_SUPPORTED, static_cast<HANDLE>(nullptr));
  HANDLE h = nullptr;
  const NTSTATUS s = NtCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, manualReset ? NotificationEvent : SynchronizationEvent,
                                   initialState ? TRUE : FALSE);
  if (!NT_SUCCESS(s)) return FailWith(Win32ErrorFromStatus(s), static_cast<HANDLE>(nullptr));
  AddKernelHandle(h, HandleEntry{HandleKind::kEvent});
  SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL Change(HANDLE h, bool set) {
  auto entry = FindHandle(h);
  if (!entry || entry->kind != HandleKind::kEvent) return Fail(ERROR_INVALID_HANDLE);
  const NTSTATUS s = set ? NtSetEvent(h, nullptr) : NtResetEvent(h, nullptr);
  return NT_SUCCESS(s) ? TRUE : FailStatus(s);
}

}  // namespace

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCSTR lpName) {
  return Create(bManualReset, bInitialState, lpName != nullptr && *lpName != 0);
}

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCWSTR lpName) {
  return Create(bManualReset, bInitialState, lpName != nullptr && *lpName != 0);
}

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) { return Change(hEvent, true); }

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) { return Change(hEvent, false); }
