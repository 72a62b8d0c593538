// client_overlapped.cpp - starting and completing a client process's
// overlapped requests (see client_overlapped.h).
#include "client_overlapped.h"

#include <atomic>
#include <memory>

#include "client_io_pool.h"
#include "client_waits.h"

namespace tarn::client {
namespace {

struct Request {
  WaitableRef event;
  std::shared_ptr<const FileState> file;
  PIO_APC_ROUTINE apc = nullptr;
  PVOID apcContext = nullptr;
  ApcQueueRef apcQueue;
  PIO_STATUS_BLOCK iosb = nullptr;
};

// False when the call got no answer at all (io then holds its status).
bool Run(const SyncCall& call, IO_STATUS_BLOCK& io, NTSTATUS& status) {
  // A call that was answered carries the request's final status, never
  // STATUS_PENDING: the machine answers when the request has ended.
  io.Status = STATUS_PENDING;
  io.Information = 0;
  status = call(io);
  if (io.Status == STATUS_PENDING) {
    io.Status = status;
    return false;
  }
  // A request refused before it started (a bad handle) may carry no status
  // block of its own: the block tells the failure.
  if (!NT_SUCCESS(status) && NT_SUCCESS(io.Status)) io.Status = status;
  return true;
}

// `routine`: queue the completion routine (not for a request that failed
// before StartOverlapped returned, see there).
void Complete(const Request& r, const IO_STATUS_BLOCK& io, bool routine = true) {
  // Atomic stores: a program may look at the block while the request runs.
  std::atomic_ref<ULONG_PTR>(r.iosb->Information).store(io.Information, std::memory_order_relaxed);
  // Last, so that a look at the status alone (HasOverlappedIoCompleted)
  // sees a finished block.
  std::atomic_ref<NTSTATUS>(r.iosb->Status).store(io.Status, std::memory_order_release);
  // Both at once: whoever saw the event sees the file done too.
  SignalEach({r.file ? r.file->done.get() : nullptr, r.event.get()});
  if (routine && r.apc != nullptr) QueueApc(r.apcQueue, r.apc, r.apcContext, r.iosb);
}

}  // namespace

NTSTATUS StartOverlapped(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext, PIO_STATUS_BLOCK iosb,
                         SyncCall call) {
  if (iosb == nullptr) return STATUS_INVALID_PARAMETER;
  Request r;
  if (event != nullptr) {
    r.event = FindOwn(event);
    // The machine's objects are never events of this process.
    if (!r.event) return IsOwnHandle(event) ? STATUS_INVALID_HANDLE : STATUS_OBJECT_TYPE_MISMATCH;
  }
  r.file = FindFile(file);
  r.apc = apc;
  r.apcContext = apcContext;
  if (apc != nullptr) r.apcQueue = ThisThreadApcs();
  r.iosb = iosb;
  if (r.event) SetSignalled(*r.event, false);
  if (r.file) SetSignalled(*r.file->done, false);

  // A handle this process did not open is taken as opened for synchronous I/O.
  if (!r.file || r.file->synchronous) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = 0;
    if (!Run(call, io, status)) return status;  // failed before it started: nothing to signal
    // A request that failed at once is told by the status returned alone,
    // as Windows queues no routine then: ReadFileEx fails, and its caller
    // may free the OVERLAPPED before any alertable wait would run one.
    Complete(r, io, !NT_ERROR(status));
    return status;
  }
  SubmitIo(IoJob{.file = reinterpret_cast<std::uintptr_t>(file),
                 .thread = ThisThreadTag(),
                 .run = [r = std::move(r), call = std::move(call)](bool cancelled) {
                   IO_STATUS_BLOCK io{};
                   if (cancelled) {
                     io.Status = STATUS_CANCELLED;
                   } else {
                     NTSTATUS status = 0;
                     (void)Run(call, io, status);
                   }
                   Complete(r, io);
                 }});
  return STATUS_PENDING;
}

}  // namespace tarn::client
