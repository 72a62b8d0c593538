// System threads (PsCreateSystemThread / PsTerminateSystemThread), thread
// objects and priorities, and the object references drivers hold through
// ObReferenceObjectByHandle / ObDereferenceObject.
#include <pthread.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>

#include "kernel_devices.h"
#include "kernel_guarded.h"
#include "kernel_handles.h"
#include "kernel_identity.h"
#include "kernel_log.h"
#include "kernel_objects.h"
#include "kernel_process.h"
#include "kernel_security.h"
#include "kernel_threads.h"
#include "kernel_waits.h"
#include "ntddk.h"
#include "tarn/kernel.h"

struct _OBJECT_TYPE {
  tarn::kernel::ObjectKind kind;
};

namespace {
_OBJECT_TYPE gThreadType{tarn::kernel::ObjectKind::Thread};
_OBJECT_TYPE gProcessType{tarn::kernel::ObjectKind::Process};
_OBJECT_TYPE gEventType{tarn::kernel::ObjectKind::Mutant};  // no event objects are handed out by handle
_OBJECT_TYPE gFileType{tarn::kernel::ObjectKind::File};
_OBJECT_TYPE gTokenType{tarn::kernel::ObjectKind::Token};
POBJECT_TYPE gThreadTypePtr = &gThreadType;
POBJECT_TYPE gProcessTypePtr = &gProcessType;
POBJECT_TYPE gEventTypePtr = &gEventType;
POBJECT_TYPE gFileTypePtr = &gFileType;
POBJECT_TYPE gTokenTypePtr = &gTokenType;
}  // namespace

extern "C" {
POBJECT_TYPE* PsThreadType = &gThreadTypePtr;
POBJECT_TYPE* PsProcessType = &gProcessTypePtr;
POBJECT_TYPE* ExEventObjectType = &gEventTypePtr;
POBJECT_TYPE* IoFileObjectType = &gFileTypePtr;
POBJECT_TYPE* SeTokenObjectType = &gTokenTypePtr;
}

namespace tarn::kernel {
namespace {

struct BodyTable {
  std::unordered_map<void*, std::weak_ptr<Object>> known;
  std::unordered_map<void*, std::pair<ObjectRef, long>> held;
  size_t sweepAt = 1024;
};
Guarded<BodyTable>& Bodies() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* b = new Guarded<BodyTable>();
  return *b;
}

// Live system threads per driver.
using LiveCounts = std::unordered_map<DriverImage*, size_t>;
struct ThreadCounts {
  Guarded<LiveCounts> live;
  std::condition_variable changed;
};
ThreadCounts& Counts() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* c = new ThreadCounts();
  return *c;
}

std::atomic<ULONG> gNextTid{0x100};

std::shared_ptr<ThreadObj> NewThreadObj(bool system) {
  auto t = std::make_shared<ThreadObj>();
  t->systemThread = system;
  t->tid = gNextTid.fetch_add(4);
  PublishBody(t);
  return t;
}

struct StartBlock {
  std::shared_ptr<ThreadObj> thread;
  std::function<void()> body;
  DriverImage* driver;
};

// Marks the thread ended when its start routine returns or when
// PsTerminateSystemThread unwinds it.
struct EndMark {
  std::shared_ptr<ThreadObj> thread;
  DriverImage* driver;
  ~EndMark() {
    std::atomic_ref<LONG>(thread->header.SignalState).store(1);
    WakeAll(&thread->header.SignalState);
    auto& c = Counts();
    c.live.with([&](LiveCounts& live) {
      if (--live[driver] == 0) live.erase(driver);
      c.changed.notify_all();
    });
  }
};

void* Trampoline(void* arg) {
  std::unique_ptr<StartBlock> sb(static_cast<StartBlock*>(arg));
  auto& ts = CurrentThreadState();
  ts.thread = sb->thread;
  // System's own threads: their requests to drivers and kernel handles
  // find their process without the process table's lock.
  ts.process = SystemProcess();
  ts.driver = sb->driver;
  ts.irql = PASSIVE_LEVEL;
  // A new host thread inherits its creator's file-system identity, which
  // may be a client's; system threads run as the machine.
  // Should that fail, the thread keeps its creator's, which is not more.
  const auto& mine = MachineIdentity();
  (void)ApplyFsIdentity(mine.uid, mine.gid, mine.groups);
  EndMark end{sb->thread, sb->driver};
  sb->body();
  return nullptr;
}

NTSTATUS StartThread(const std::shared_ptr<ThreadObj>& t, DriverImage* driver, std::function<void()> body,
                     pthread_t* joinable) {
  Counts().live.with([&](LiveCounts& live) { live[driver]++; });
  t->driver = driver;
  auto* sb = new StartBlock{t, std::move(body), driver};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 1 MiB: ample for a driver's thread (Windows gives a kernel thread far
  // less) with room for a sanitizer build's larger frames, and an eighth of
  // the host's default for drivers that start many threads.
  pthread_attr_setstacksize(&attr, 1 << 20);
  if (!joinable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, Trampoline, sb);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete sb;
    auto& c = Counts();
    c.live.with([&](LiveCounts& live) {
      if (--live[driver] == 0) live.erase(driver);
      c.changed.notify_all();
    });
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (joinable) *joinable = th;
  return STATUS_SUCCESS;
}

}  // namespace

ThreadState& CurrentThreadState() {
  thread_local ThreadState state;
  return state;
}

ThreadObj& CurrentThreadObj() {
  auto& ts = CurrentThreadState();
  if (!ts.thread) ts.thread = NewThreadObj(false);
  return *ts.thread;
}

void PublishBody(const ObjectRef& obj) {
  Bodies().with([&](BodyTable& b) {
    // Forget bodies of objects that are gone, now and then, so the table
    // stays as large as what is alive.
    if (b.known.size() >= b.sweepAt) {
      std::erase_if(b.known, [](const auto& kv) { return kv.second.expired(); });
      // Next when the table has doubled again, so a sweep costs O(1) per
      // insert; never below 1024, so a small table is not swept each time.
      b.sweepAt = std::max<size_t>(1024, 2 * b.known.size());
    }
    b.known[obj->Body()] = obj;
  });
}

ObjectRef ObjectFromBody(void* body) {
  return Bodies().with([&](BodyTable& b) -> ObjectRef {
    auto it = b.known.find(body);
    if (it == b.known.end()) return nullptr;
    auto obj = it->second.lock();
    if (!obj || obj->Body() != body) return nullptr;
    return obj;
  });
}

std::shared_ptr<ThreadObj> ThreadFromBody(void* body) {
  auto& ts = CurrentThreadState();
  if (ts.thread && ts.thread->Body() == body) return ts.thread;
  auto obj = ObjectFromBody(body);
  if (!obj || obj->kind != ObjectKind::Thread) return nullptr;
  return std::static_pointer_cast<ThreadObj>(obj);
}

size_t LiveDriverThreads(DriverImage* driver) {
  return Counts().live.with([&](const LiveCounts& live) {
    auto it = live.find(driver);
    return it == live.end() ? size_t{0} : it->second;
  });
}

void WaitForDriverThreads(DriverImage* driver) {
  auto& c = Counts();
  auto live = c.live.lock();
  // A hang guard only: a well-behaved driver has ended its threads in its
  // unload routine already.
  c.changed.wait_for(live.lock(), std::chrono::seconds(20), [&] { return live->find(driver) == live->end(); });
}

void RunOnSystemThread(DriverImage* driver, const std::function<void()>& fn) {
  auto t = NewThreadObj(true);
  pthread_t th;
  if (StartThread(t, driver, fn, &th) != STATUS_SUCCESS) {
    LogPrintf("\nKERNEL: cannot start a system thread\n");
    return;
  }
  pthread_join(th, nullptr);
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

extern "C" {

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
  if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
  auto t = NewThreadObj(true);
  HANDLE h = nullptr;
  NTSTATUS st = InsertHandle(t, THREAD_ALL_ACCESS, true, &h);
  if (!NT_SUCCESS(st)) return st;
  st = StartThread(t, CurrentThreadState().driver, [StartRoutine, StartContext] { StartRoutine(StartContext); }, nullptr);
  if (!NT_SUCCESS(st)) {
    (void)CloseHandleOf(h, true);
    return st;
  }
  *ThreadHandle = h;
  if (ClientId) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(uintptr_t{4});
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(uintptr_t{t->tid});
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  auto& ts = CurrentThreadState();
  if (!ts.thread || !ts.thread->systemThread) return STATUS_INVALID_PARAMETER;
  // Unwinds the thread back to its trampoline, running destructors on the
  // way; the trampoline's end mark then signals the thread object.
  pthread_exit(nullptr);
}

PKTHREAD KeGetCurrentThread(void) { return static_cast<PKTHREAD>(CurrentThreadObj().Body()); }
PETHREAD PsGetCurrentThread(void) { return static_cast<PETHREAD>(CurrentThreadObj().Body()); }
PEPROCESS PsGetCurrentProcess(void) { return reinterpret_cast<PEPROCESS>(&CurrentProcess().header); }

// Priorities are recorded, not applied: the host scheduler is shared with
// other programs and a real-time class would need privileges we do not
// want the machine to use.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  auto t = ThreadFromBody(Thread);
  if (!t) return 0;
  if (Priority < LOW_PRIORITY) Priority = LOW_PRIORITY;
  if (Priority > HIGH_PRIORITY) Priority = HIGH_PRIORITY;
  return t->priority.exchange(Priority);
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
  if (!Object) return STATUS_INVALID_PARAMETER;
  *Object = nullptr;
  ObjectRef obj;
  ACCESS_MASK granted = 0;
  if (Handle == NtCurrentThread()) {
    obj = CurrentThreadState().thread ? CurrentThreadState().thread : nullptr;
    if (!obj) {
      CurrentThreadObj();
      obj = CurrentThreadState().thread;
    }
    granted = THREAD_ALL_ACCESS;
  } else {
    HandleEntry e;
    NTSTATUS st = ReferenceHandle(Handle, AccessMode == KernelMode, e);
    if (!NT_SUCCESS(st)) return st;
    obj = e.object;
    granted = e.access;
  }
  if (ObjectType && obj->kind != ObjectType->kind) return STATUS_OBJECT_TYPE_MISMATCH;
  if (AccessMode == UserMode && (DesiredAccess & ~granted) != 0) return STATUS_ACCESS_DENIED;
  void* body = obj->Body();
  Bodies().with([&](BodyTable& b) {
    b.known[body] = obj;
    auto& h = b.held[body];
    h.first = obj;
    h.second++;
  });
  if (HandleInformation) {
    HandleInformation->GrantedAccess = granted;
    HandleInformation->HandleAttributes = 0;
  }
  *Object = body;
  return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
  auto obj = ObjectFromBody(Object);
  if (!obj) {
    LogPrintf("\nObReferenceObject: %p is not a kernel object\n", Object);
    return 0;
  }
  return Bodies().with([&](BodyTable& b) {
    auto& h = b.held[Object];
    h.first = obj;
    return static_cast<LONG_PTR>(++h.second);
  });
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
  ObjectRef last;  // dropped outside the lock
  return Bodies().with([&](BodyTable& b) -> LONG_PTR {
    auto it = b.held.find(Object);
    if (it == b.held.end()) {
      LogPrintf("\nObDereferenceObject: %p holds no reference; ignored\n", Object);
      return 0;
    }
    LONG_PTR left = --it->second.second;
    if (left == 0) {
      last = std::move(it->second.first);
      b.held.erase(it);
    }
    return left;
  });
}

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  HandleEntry e;
  NTSTATUS st = ReferenceHandle(Handle, true, e);
  if (!NT_SUCCESS(st)) return st;
  if (e.object->kind != ObjectKind::Thread) return STATUS_OBJECT_TYPE_MISMATCH;
  return KeWaitForSingleObject(e.object->Body(), Executive, KernelMode, Alertable, Timeout);
}

}  // extern "C"
