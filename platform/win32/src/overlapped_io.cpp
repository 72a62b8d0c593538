// overlapped_io.cpp: the results of overlapped requests (GetOverlappedResult),
// cancelling them (CancelIo), and transfers that end with a completion
// routine (ReadFileEx, WriteFileEx), run by the thread's alertable waits.
#include <windows.h>

#include <ntsyscall.h>

#include <atomic>
#include <cstdint>

#include "handle_table.h"
#include "overlapped_block.h"
#include "status_map.h"

using namespace tarn::win32;

namespace {

bool IsFileHandle(const HandleEntry& e) { return e.kind == HandleKind::kFile || e.kind == HandleKind::kDevice; }

NTSTATUS StatusOf(LPOVERLAPPED ov) {
  // Written by the thread that completes the request, last.
  return std::atomic_ref<NTSTATUS>(StatusBlockOf(ov)->Status).load(std::memory_order_acquire);
}

// The NT completion routine of ReadFileEx/WriteFileEx: the context is the
// caller's routine, the status block its OVERLAPPED.
void CompletionTrampoline(PVOID context, PIO_STATUS_BLOCK iosb, ULONG) {
  auto routine = reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(context);
  auto* ov = reinterpret_cast<LPOVERLAPPED>(iosb);
  const NTSTATUS s = iosb->Status;
  routine(NT_SUCCESS(s) ? ERROR_SUCCESS : Win32ErrorFromStatus(s), static_cast<DWORD>(iosb->Information), ov);
}

BOOL TransferEx(bool write, HANDLE hFile, LPVOID buffer, DWORD length, LPOVERLAPPED ov,
                LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  auto entry = FindHandle(hFile);
  if (!entry || !IsFileHandle(*entry)) return Fail(ERROR_INVALID_HANDLE);
  if (ov == nullptr || routine == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (buffer == nullptr && length != 0) return Fail(ERROR_NOACCESS);
  LARGE_INTEGER offset = OffsetOf(ov);
  MarkPending(ov);
  // hEvent stays the caller's: the routine tells the end.
  void* context = reinterpret_cast<void*>(routine);
  const NTSTATUS s =
      write ? NtWriteFile(hFile, nullptr, CompletionTrampoline, context, StatusBlockOf(ov), buffer, length, &offset,
                          nullptr)
            : NtReadFile(hFile, nullptr, CompletionTrampoline, context, StatusBlockOf(ov), buffer, length, &offset,
                         nullptr);
  // Queued, or ended at once (the routine is queued then too).
  if (s == STATUS_PENDING || NT_SUCCESS(s)) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return FailStatus(s);
}

}  // namespace

extern "C" BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  NTSTATUS s = StatusOf(lpOverlapped);
  if (s == STATUS_PENDING) {
    if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
    // The event when the request has one, else the file itself. The low
    // bit of hEvent is a tag for completion ports, not part of the handle.
    HANDLE waitOn = lpOverlapped->hEvent
                        ? reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(lpOverlapped->hEvent) & ~std::uintptr_t{1})
                        : hFile;
    const NTSTATUS w = NtWaitForSingleObject(waitOn, FALSE, nullptr);
    if (!NT_SUCCESS(w)) return FailStatus(w);
    // Signalled by something else before the end (a manual event set by
    // hand, the file by another of its requests): look again shortly.
    while ((s = StatusOf(lpOverlapped)) == STATUS_PENDING) {
      LARGE_INTEGER shortly;
      shortly.QuadPart = -10000;  // 1 ms
      (void)NtDelayExecution(FALSE, &shortly);
    }
  }
  *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  if (!NT_SUCCESS(s)) return FailStatus(s);
  return TRUE;
}

extern "C" BOOL WINAPI CancelIo(HANDLE hFile) {
  auto entry = FindHandle(hFile);
  if (!entry || !IsFileHandle(*entry)) return Fail(ERROR_INVALID_HANDLE);
  IO_STATUS_BLOCK iosb{};
  const NTSTATUS s = NtCancelIoFile(hFile, &iosb);
  return NT_SUCCESS(s) ? TRUE : FailStatus(s);
}

extern "C" BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                                  LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  return TransferEx(false, hFile, lpBuffer, nNumberOfBytesToRead, lpOverlapped, lpCompletionRoutine);
}

extern "C" BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                   LPOVERLAPPED lpOverlapped, LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  return TransferEx(true, hFile, const_cast<LPVOID>(lpBuffer), nNumberOfBytesToWrite, lpOverlapped,
                    lpCompletionRoutine);
}
