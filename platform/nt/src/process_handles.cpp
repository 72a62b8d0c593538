// Processes, their handle tables, the calling thread's current process and
// file-system identity (ProcessScope).
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel_guarded.h"
#include "kernel_handles.h"
#include "kernel_identity.h"
#include "kernel_log.h"
#include "kernel_namespace.h"
#include "kernel_objects.h"
#include "kernel_process.h"
#include "kernel_security.h"
#include "kernel_state.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

// Client handles are small multiples of 4, as on Windows; kernel handles
// have the top bit of the low word set and are sign-extended like Windows'
// kernel handles, so the two can never be confused.
constexpr uintptr_t kKernelBit = 0x80000000u;

struct Processes {
  ProcessRef system;
  std::unordered_map<ULONG, std::weak_ptr<Process>> all;
  ULONG nextPid = 0x100;
};
Guarded<Processes>& Procs() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* p = new Guarded<Processes>();
  return *p;
}

FsIdentity& MachineIdentityStore() {
  static FsIdentity id = [] {
    FsIdentity i{getuid(), getgid(), {}};
    int n = getgroups(0, nullptr);
    if (n > 0) {
      i.groups.resize(static_cast<size_t>(n));
      n = getgroups(n, i.groups.data());
      i.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return i;
  }();
  return id;
}

}  // namespace

Process::Process(ULONG processId, Identity processIdentity, bool underWow64, ProcessKind kind)
    : pid(processId),
      identity(std::move(processIdentity)),
      wow64(underWow64),
      system(kind == ProcessKind::System),
      handles(system) {
  header.Type = ProcessObject;
}

HANDLE HandleTable::Insert(const ObjectRef& obj, ACCESS_MASK access) {
  std::lock_guard g(lock_);
  // About a million open handles per process: far more than any program
  // here holds, and the bound on the objects one client can make the
  // machine keep alive.
  if (entries_.size() >= 0x100000) return nullptr;
  uint32_t idx;
  do {
    idx = next_++;
    // The value is the index times 4 and must stay below kKernelBit.
    if (next_ >= 0x1FFFFFFF) next_ = 1;
  } while (entries_.count(idx));
  entries_[idx] = HandleEntry{obj, access};
  obj->handleCount++;
  uintptr_t v = static_cast<uintptr_t>(idx) << 2;
  if (kernel_) v |= kKernelBit | ~uintptr_t{0xFFFFFFFF};
  return reinterpret_cast<HANDLE>(v);
}

static bool DecodeHandle(HANDLE h, bool kernel, uint32_t& idx) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v & 3) return false;
  if (kernel) {
    if ((v | kKernelBit | ~uintptr_t{0xFFFFFFFF}) != v) return false;
    v &= kKernelBit - 1;
  } else if (v & ~uintptr_t{kKernelBit - 1}) {
    return false;
  }
  idx = static_cast<uint32_t>(v >> 2);
  return idx != 0;
}

bool HandleTable::Lookup(HANDLE h, HandleEntry& out) {
  uint32_t idx;
  if (!DecodeHandle(h, kernel_, idx)) return false;
  std::lock_guard g(lock_);
  auto it = entries_.find(idx);
  if (it == entries_.end()) return false;
  out = it->second;
  return true;
}

ObjectRef HandleTable::Remove(HANDLE h) {
  uint32_t idx;
  if (!DecodeHandle(h, kernel_, idx)) return nullptr;
  std::lock_guard g(lock_);
  auto it = entries_.find(idx);
  if (it == entries_.end()) return nullptr;
  ObjectRef obj = std::move(it->second.object);
  entries_.erase(it);
  return obj;
}

std::vector<ObjectRef> HandleTable::RemoveAll() {
  std::lock_guard g(lock_);
  std::vector<ObjectRef> out;
  out.reserve(entries_.size());
  for (auto& [idx, e] : entries_) out.push_back(std::move(e.object));
  entries_.clear();
  return out;
}

bool IsKernelHandle(HANDLE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  return (v | kKernelBit | ~uintptr_t{0xFFFFFFFF}) == v;
}

void CreateSystemProcess() {
  auto p = Procs().lock();
  const auto& me = MachineIdentity();
  Identity id{me.uid, me.gid, getpid(), me.groups};
  p->system = std::make_shared<Process>(4, id, false, ProcessKind::System);
  p->system->token = MakeToken(id, true);
  p->all[4] = p->system;
}

void ResetProcesses() {
  std::vector<ProcessRef> live;
  {
    auto p = Procs().lock();
    for (auto& [pid, w] : p->all)
      if (auto r = w.lock()) live.push_back(r);
  }
  for (auto& r : live)
    if (!r->system) DestroyClientProcess(r);
  if (auto sys = SystemProcess()) {
    for (auto& obj : sys->handles.RemoveAll()) DropHandleRef(obj);
  }
  auto p = Procs().lock();
  p->all.clear();
  p->system.reset();
}

ProcessRef SystemProcess() {
  auto p = Procs().lock();
  return p->system;
}

Process& CurrentProcess() {
  auto& ts = CurrentThreadState();
  if (ts.process) return *ts.process;
  static Process orphan(4, Identity{}, false, ProcessKind::System);  // used only before Boot
  auto p = Procs().lock();
  return p->system ? *p->system : orphan;
}

NTSTATUS ReferenceHandle(HANDLE h, bool kernelCaller, HandleEntry& out) {
  if (!h || h == NtCurrentProcess() || h == NtCurrentThread()) return STATUS_INVALID_HANDLE;
  if (IsKernelHandle(h)) {
    // Only the kernel (drivers) may use kernel handles.
    if (!kernelCaller && !CurrentProcess().system) return STATUS_INVALID_HANDLE;
    // A system thread (or a scope of System's) holds System already.
    const ProcessRef& mine = CurrentThreadState().process;
    if (mine && mine->system) return mine->handles.Lookup(h, out) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    auto sys = SystemProcess();
    if (!sys || !sys->handles.Lookup(h, out)) return STATUS_INVALID_HANDLE;
    return STATUS_SUCCESS;
  }
  Process& p = CurrentProcess();
  if (p.destroyed) return STATUS_PROCESS_IS_TERMINATING;
  if (!p.handles.Lookup(h, out)) return STATUS_INVALID_HANDLE;
  return STATUS_SUCCESS;
}

void DropHandleRef(const ObjectRef& obj) {
  if (!obj) return;
  if (--obj->handleCount == 0) {
    obj->LastHandleClosed();
    // Asked again under the lock: an open by name (which runs under it) may
    // have given the object a new handle meanwhile, and keeps its name.
    ObjectRef unnamed = Names().with([&](Namespace& ns) {
      const Naming& naming = obj->naming.in(ns);
      return naming.parent && !naming.permanent && obj->handleCount == 0 ? ns.Remove(*obj) : nullptr;
    });
  }
}

NTSTATUS CloseHandleOf(HANDLE h, bool kernelCaller) {
  if (!h) return STATUS_INVALID_HANDLE;
  ObjectRef obj;
  if (IsKernelHandle(h)) {
    if (!kernelCaller && !CurrentProcess().system) return STATUS_INVALID_HANDLE;
    auto sys = SystemProcess();
    if (sys) obj = sys->handles.Remove(h);
  } else {
    obj = CurrentProcess().handles.Remove(h);
  }
  if (!obj) return STATUS_INVALID_HANDLE;
  DropHandleRef(obj);
  return STATUS_SUCCESS;
}

NTSTATUS InsertHandle(const ObjectRef& obj, ACCESS_MASK access, bool kernelCaller, PHANDLE out) {
  if (!out) return STATUS_ACCESS_VIOLATION;
  Process& p = kernelCaller ? *SystemProcess() : CurrentProcess();
  if (p.destroyed) return STATUS_PROCESS_IS_TERMINATING;
  HANDLE h = p.handles.Insert(obj, access);
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  *out = h;
  return STATUS_SUCCESS;
}

// ---- identities -----------------------------------------------------------

const FsIdentity& MachineIdentity() { return MachineIdentityStore(); }

namespace {

// What the thread's identity is, once read or set; a change that cannot be
// confirmed forgets it.
struct KnownFsIdentity {
  bool known = false;
  FsIdentity id{0, 0, {}};
};
thread_local KnownFsIdentity t_fsIdentity;

}  // namespace

const FsIdentity& ThreadFsIdentity() {
  KnownFsIdentity& mine = t_fsIdentity;
  if (mine.known) return mine.id;
  FsIdentity& id = mine.id;
  id.uid = static_cast<uid_t>(syscall(SYS_setfsuid, -1));
  id.gid = static_cast<gid_t>(syscall(SYS_setfsgid, -1));
  id.groups.clear();
  long n = syscall(SYS_getgroups, 0, nullptr);
  if (n > 0) {
    id.groups.resize(static_cast<size_t>(n));
    n = syscall(SYS_getgroups, n, id.groups.data());
    id.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  mine.known = true;
  return id;
}

FsIdentity CurrentFsIdentity() { return ThreadFsIdentity(); }

bool ApplyFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  const auto& me = MachineIdentity();
  if (geteuid() != 0) return uid == me.uid;
  // Raw system calls: glibc's wrappers of setgroups would apply the change
  // to every thread of the machine.
  // As root they do not fail (the groups are the kernel's own list of a
  // peer, within its limit); the results are looked at all the same, and a
  // failed setgroups leaves the identity as it was.
  std::vector<gid_t> list = groups.empty() ? std::vector<gid_t>{gid} : groups;
  if (syscall(SYS_setgroups, list.size(), list.data()) != 0) return false;
  KnownFsIdentity& mine = t_fsIdentity;
  mine.known = false;
  syscall(SYS_setfsgid, gid);
  syscall(SYS_setfsuid, uid);
  if (static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != uid || static_cast<gid_t>(syscall(SYS_setfsgid, -1)) != gid)
    return false;
  mine.id = FsIdentity{uid, gid, std::move(list)};
  mine.known = true;
  return true;
}

MachineIdentityScope::MachineIdentityScope() {
  const auto& me = MachineIdentity();
  if (geteuid() != 0) return;
  saved_ = CurrentFsIdentity();
  if (saved_.uid == me.uid && saved_.gid == me.gid) return;
  changed_ = ApplyFsIdentity(me.uid, me.gid, me.groups);
}

MachineIdentityScope::~MachineIdentityScope() {
  if (changed_) (void)ApplyFsIdentity(saved_.uid, saved_.gid, saved_.groups);
}

// ---- the machine-facing process API --------------------------------------

ProcessRef CreateClientProcess(const Identity& identity, bool wow64) {
  auto p = Procs().lock();
  ULONG pid = p->nextPid;
  p->nextPid += 4;
  bool onX64 = KernelState().architecture == Architecture::x64;
  auto proc = std::make_shared<Process>(pid, identity, wow64 && onX64, ProcessKind::Client);
  proc->token = MakeToken(identity, false);
  p->all[pid] = proc;
  return proc;
}

void DestroyClientProcess(const ProcessRef& process) {
  if (!process || process->system) return;
  if (process->destroyed.exchange(true)) return;
  AbandonMutantsOf(*process);
  // Close requests of device handles are sent in the process's context.
  ThreadState& ts = CurrentThreadState();
  ProcessRef previous = ts.process;
  ts.process = process;
  for (auto& obj : process->handles.RemoveAll()) DropHandleRef(obj);
  ts.process = previous;
  auto p = Procs().lock();
  p->all.erase(process->pid);
}

ProcessScope::ProcessScope(const ProcessRef& process) {
  ThreadState& ts = CurrentThreadState();
  previous_ = ts.process;
  ts.process = process;
  if (!process) return;
  const FsIdentity& now = ThreadFsIdentity();
  const Identity& want = process->identity;
  if (now.uid == want.uid && now.gid == want.gid && (want.groups.empty() || now.groups == want.groups)) return;
  previousFsuid_ = now.uid;
  previousFsgid_ = now.gid;
  previousGroups_ = now.groups;
  // Restored also after a failed switch: that is harmless, and undoes a part
  // that may have been done.
  restoreIdentity_ = true;
  if (ApplyFsIdentity(want.uid, want.gid, want.groups)) return;
  // Going on with the identity the thread has is sound only for root's
  // process (the machine does not serve other users it cannot act as).
  acting_ = want.uid == 0;
  if (acting_) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      LogPrintf("\nKERNEL: the machine does not run as root; root's clients act with the machine's own identity\n");
    });
  } else {
    LogPrintf("\nKERNEL: cannot act as host user %u; the request is refused\n", static_cast<unsigned>(want.uid));
  }
}

ProcessScope::~ProcessScope() {
  // Back to what the thread had before, which it was allowed to have.
  if (restoreIdentity_) (void)ApplyFsIdentity(previousFsuid_, previousFsgid_, previousGroups_);
  CurrentThreadState().process = previous_;
}

}  // namespace tarn::kernel
