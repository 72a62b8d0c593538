// client_nt_waits.cpp - the NT services of a client process's own events and
// waits, and the cancelling of its overlapped requests (no machine involved;
// see client_waits.h).
#include <algorithm>
#include <vector>

#include "client_io_pool.h"
#include "client_waits.h"
#include "ntsyscall.h"

namespace {

namespace client = tarn::client;

NTSTATUS NotAnEvent(HANDLE h) {
  // Anything else names an object of the machine, which is never an event
  // of this process.
  return h == nullptr || client::IsOwnHandle(h) ? STATUS_INVALID_HANDLE : STATUS_OBJECT_TYPE_MISMATCH;
}

// What a wait on `h` waits for: an event, or the completion state of a file
// this process opened. The machine's other objects (mutants) cannot be
// waited for: it offers no wait service.
NTSTATUS Resolve(HANDLE h, client::WaitableRef& out) {
  if ((out = client::FindOwn(h))) return STATUS_SUCCESS;
  if (h == nullptr || client::IsOwnHandle(h)) return STATUS_INVALID_HANDLE;
  if (auto file = client::FindFile(h)) {
    out = file->done;
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS Change(HANDLE h, PLONG previous, bool signalled) {
  client::WaitableRef e = client::FindOwn(h);
  if (!e) return NotAnEvent(h);
  LONG before = client::SetSignalled(*e, signalled);
  if (previous != nullptr) *previous = before;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState) {
  if (EventHandle == nullptr) return STATUS_INVALID_PARAMETER;
  if (EventType != NotificationEvent && EventType != SynchronizationEvent) return STATUS_INVALID_PARAMETER;
  // A named event would have to live in the machine for other processes to open it.
  if (ObjectAttributes != nullptr && ObjectAttributes->ObjectName != nullptr &&
      ObjectAttributes->ObjectName->Length != 0)
    return STATUS_NOT_SUPPORTED;
  HANDLE h = client::InsertOwn(client::MakeEvent(EventType, InitialState));
  if (h == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *EventHandle = h;
  return STATUS_SUCCESS;
}

NTSTATUS NtSetEvent(HANDLE EventHandle, PLONG PreviousState) { return Change(EventHandle, PreviousState, true); }

NTSTATUS NtResetEvent(HANDLE EventHandle, PLONG PreviousState) { return Change(EventHandle, PreviousState, false); }

NTSTATUS NtClearEvent(HANDLE EventHandle) { return Change(EventHandle, nullptr, false); }

NTSTATUS NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  client::WaitableRef object;
  if (NTSTATUS s = Resolve(Handle, object); !NT_SUCCESS(s)) return s;
  return client::WaitFor({&object, 1}, false, Alertable != FALSE, Timeout);
}

NTSTATUS NtWaitForMultipleObjects(ULONG Count, HANDLE* Handles, WAIT_TYPE WaitType, BOOLEAN Alertable,
                                  PLARGE_INTEGER Timeout) {
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || Handles == nullptr) return STATUS_INVALID_PARAMETER;
  if (WaitType != WaitAll && WaitType != WaitAny) return STATUS_INVALID_PARAMETER;
  std::vector<client::WaitableRef> objects(Count);
  for (ULONG i = 0; i < Count; ++i)
    if (NTSTATUS s = Resolve(Handles[i], objects[i]); !NT_SUCCESS(s)) return s;
  if (WaitType == WaitAll) {
    // Waiting for all of an object twice is refused, as the kernel refuses it.
    std::vector<client::Waitable*> seen;
    for (const auto& o : objects) seen.push_back(o.get());
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return STATUS_INVALID_PARAMETER_MIX;
  }
  return client::WaitFor(objects, WaitType == WaitAll, Alertable != FALSE, Timeout);
}

NTSTATUS NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER DelayInterval) {
  if (DelayInterval == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS s = client::WaitFor({}, false, Alertable != FALSE, DelayInterval);
  return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}

NTSTATUS NtCancelIoFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
  if (IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
  if (client::IsOwnHandle(FileHandle)) return STATUS_OBJECT_TYPE_MISMATCH;
  client::CancelQueuedIo(reinterpret_cast<std::uintptr_t>(FileHandle), false);
  IoStatusBlock->Status = STATUS_SUCCESS;
  IoStatusBlock->Information = 0;
  return STATUS_SUCCESS;
}
