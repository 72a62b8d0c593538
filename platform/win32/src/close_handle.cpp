// close_handle.cpp: CloseHandle for every kind of handle the API gives out.
#include <windows.h>

#include <ntsyscall.h>

#include <sys/wait.h>

#include "handle_table.h"
#include "status_map.h"

using namespace tarn::win32;

namespace tarn::win32 {
void ForgetChild(pid_t pid);  // processes.cpp: reaped later, so no zombie stays behind
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  // The pseudo-handles of the current process and thread need no closing.
  if (hObject == GetCurrentProcess() || hObject == GetCurrentThread()) return TRUE;
  if (hObject == nullptr) return Fail(ERROR_INVALID_HANDLE);
  auto entry = RemoveHandle(hObject);
  if (!entry) return Fail(ERROR_INVALID_HANDLE);
  switch (entry->kind) {
    case HandleKind::kProcess:
      if (!entry->reaped) ForgetChild(entry->pid);
      return TRUE;
    case HandleKind::kThread:
      return TRUE;
    default: {
      const NTSTATUS s = NtClose(hObject);
      return NT_SUCCESS(s) ? TRUE : FailStatus(s);
    }
  }
}
