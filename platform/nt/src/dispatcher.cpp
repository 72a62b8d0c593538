// Dispatcher objects and their waits (events, thread ends), spin locks and
// the interlocked lists. A waiter on an event spins briefly and then sleeps
// on the object's SignalState word with a futex, so a KEVENT inside a
// driver's device extension works without any kernel-side record of it.
#include <sched.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "kernel_log.h"
#include "kernel_objects.h"
#include "kernel_process.h"
#include "kernel_waits.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

int64_t MonotonicNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

namespace {

std::atomic_ref<LONG> State(DISPATCHER_HEADER* h) { return std::atomic_ref<LONG>(h->SignalState); }

// Windows time-outs: negative = relative, positive = absolute system time,
// both in 100 ns units; null = forever.
int64_t DeadlineFor(PLARGE_INTEGER Timeout) {
  if (!Timeout) return -1;
  int64_t t = Timeout->QuadPart;
  if (t < 0) {
    int64_t ns = (t == INT64_MIN ? INT64_MAX / 100 : -t) ;
    if (ns > INT64_MAX / 200) return INT64_MAX / 2;
    return MonotonicNs() + ns * 100;
  }
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  int64_t rel = t - now.QuadPart;
  if (rel < 0) rel = 0;
  if (rel > INT64_MAX / 200) return INT64_MAX / 2;
  return MonotonicNs() + rel * 100;
}

}  // namespace

extern "C" {

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  if (!Event) return;
  Event->Header.Type = Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject;
  Event->Header.Absolute = 0;
  Event->Header.Size = static_cast<UCHAR>(sizeof(KEVENT) / sizeof(LONG));
  Event->Header.Inserted = 0;
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  if (!Event) return 0;
  LONG previous = State(&Event->Header).exchange(1);
  if (Event->Header.Type == EventSynchronizationObject) WakeOne(&Event->Header.SignalState);
  else WakeAll(&Event->Header.SignalState);
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
  if (Event) State(&Event->Header).store(0);
}

LONG KeReadStateEvent(PRKEVENT Event) { return Event ? State(&Event->Header).load() : 0; }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  auto* h = static_cast<DISPATCHER_HEADER*>(Object);
  int64_t deadline = DeadlineFor(Timeout);
  bool poll = Timeout && Timeout->QuadPart == 0;
  auto st = State(h);
  switch (h->Type) {
    case EventSynchronizationObject:
      for (bool spun = poll;;) {
        LONG one = 1;
        if (st.compare_exchange_strong(one, 0)) return STATUS_SUCCESS;
        // Another thread may take the signal first (an auto-reset event
        // wakes one): spin once per wait, then sleep.
        if (!spun) {
          spun = true;
          if (SpinBriefly([&] { return st.load(std::memory_order_relaxed) != 0; }, deadline)) continue;
        }
        if (poll || !WaitWord(&h->SignalState, 0, deadline)) {
          one = 1;
          if (st.compare_exchange_strong(one, 0)) return STATUS_SUCCESS;
          return STATUS_TIMEOUT;
        }
      }
    case EventNotificationObject:
      if (!poll && st.load() == 0) (void)SpinBriefly([&] { return st.load(std::memory_order_relaxed) != 0; }, deadline);
      [[fallthrough]];
    case ThreadObject:
    case ProcessObject:
      for (;;) {
        if (st.load() != 0) return STATUS_SUCCESS;
        if (poll || !WaitWord(&h->SignalState, 0, deadline)) return st.load() != 0 ? STATUS_SUCCESS : STATUS_TIMEOUT;
      }
    default:
      LogPrintf("\nKeWaitForSingleObject: object %p of type %u cannot be waited on\n", Object, h->Type);
      return STATUS_INVALID_PARAMETER;
  }
}

KIRQL KeGetCurrentIrql(void) { return CurrentThreadState().irql; }

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  if (SpinLock) *SpinLock = 0;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  std::atomic_ref<ULONG_PTR> l(*SpinLock);
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR free = 0;
    if (l.compare_exchange_weak(free, 1, std::memory_order_acquire)) return;
    // A host thread holding the lock can be preempted; yield rather than
    // burn the time slice it needs to release it.
    if (spins > 64) sched_yield();
  }
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  std::atomic_ref<ULONG_PTR>(*SpinLock).store(0, std::memory_order_release);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  auto& ts = CurrentThreadState();
  KIRQL old = ts.irql;
  KeAcquireSpinLockAtDpcLevel(SpinLock);
  ts.irql = DISPATCH_LEVEL;
  if (OldIrql) *OldIrql = old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  KeReleaseSpinLockFromDpcLevel(SpinLock);
  CurrentThreadState().irql = NewIrql;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY previous = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  KeReleaseSpinLock(Lock, old);
  return previous;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  KIRQL old;
  KeAcquireSpinLock(Lock, &old);
  PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
  KeReleaseSpinLock(Lock, old);
  return entry;
}

}  // extern "C"
