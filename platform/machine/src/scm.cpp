// scm.cpp - service records in the registry, driver start and stop, and the
// per-client handle tables of the service control manager.
#include "scm.h"

#include <algorithm>

// Must stand ahead of the include below, since a macro has no effect on a header that was already
// read.
#define TARN_NTSYSCALL_KERNEL 1
#include "ntsyscall.h"
#include "nt_strings.h"
#include "registry_access.h"
#include "scm_codes.h"
#include "tarn/case_fold.h"
#include "tarn/kernel.h"
#include "tarn/status_codes.h"
#include "winerror.h"

namespace tarn::machine {
namespace k = tarn::kernel;
using vocab::EqualNoCase;
using vocab::UpperName;
using namespace tarn::machine::scm;

namespace {

const std::u16string kServicesKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";

// Expects a name that passed ValidName or came from SubKeys: a backslash inside it would reach a
// key further down instead of a direct child of Services.
std::u16string KeyOf(const std::u16string& name) { return kServicesKey + u"\\" + name; }

// The name becomes one component of a registry path, so separators and control characters are
// refused. A name of 256 characters passes, one of 257 does not.
bool ValidName(const std::u16string& n) {
  if (n.empty() || n.size() > 256) return false;
  return std::none_of(n.begin(), n.end(), [](char16_t c) { return c == u'\\' || c == u'/' || c < 0x20; });
}

// A driver's DOS path ("C:\...") is stored as the NT path the loader opens.
std::u16string ImagePathFor(const std::u16string& path) {
  if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') return u"\\??\\" + path;
  if (!path.empty() && path[0] == u'/') return u"\\??\\" + path;
  return path;
}

// Asks the kernel for its current driver list on each call instead of keeping a flag here, so the
// answer can't drift from what is loaded. The match ignores case, as registry key names do.
std::optional<k::DriverInfo> RunningDriver(const std::u16string& name) {
  for (auto& d : k::ListDrivers())
    if (EqualNoCase(d.serviceName, name)) return d;
  return std::nullopt;
}

std::string Utf8(const std::u16string& s) { return k::Utf8(s); }

}  // namespace

// ---- the manager ----------------------------------------------------------------

std::uint32_t ServiceManager::Exists(const std::u16string& name, std::u16string& canonical) {
  // Takes no lock itself; the callers in this file hold the manager's mu_. On success `canonical`
  // gets the spelling the registry uses, which later key paths are built from; on failure it is
  // left alone.
  if (!ValidName(name)) return ERROR_INVALID_NAME;
  reg::Key services;
  if (!NT_SUCCESS(reg::Open(kServicesKey, false, services))) return ERROR_SERVICE_DOES_NOT_EXIST;
  for (const auto& sub : reg::SubKeys(services)) {
    if (!EqualNoCase(sub, name)) continue;
    reg::Key key;
    // A matching key without a Type value is not a service, and no second key can match the name,
    // so the search ends here with "does not exist".
    if (!NT_SUCCESS(reg::Open(KeyOf(sub), false, key)) || !reg::QueryDword(key, u"Type")) break;
    canonical = sub;
    return 0;
  }
  return ERROR_SERVICE_DOES_NOT_EXIST;
}

// The arguments are checked before the lock is taken and before anything is written. The lock is
// then held to the end, so two clients creating the same name can't both pass the existence check.
std::uint32_t ServiceManager::Create(const CreateServiceArgs& a, std::u16string& canonical) {
  if (a.nullName || !ValidName(a.name)) return ERROR_INVALID_NAME;
  if (a.type != kServiceKernelDriver && a.type != kServiceFileSystemDriver) return ERROR_INVALID_PARAMETER;
  if (a.start > kServiceDisabled || a.errorControl > kServiceErrorCritical) return ERROR_INVALID_PARAMETER;
  if (a.nullPath || a.path.empty()) return ERROR_INVALID_PARAMETER;
  if (!a.dependencies.empty()) return ERROR_INVALID_PARAMETER;  // drivers here have no dependencies
  if (!a.startName.empty() || !a.password.empty()) return ERROR_INVALID_SERVICE_ACCOUNT;
  std::lock_guard lock(mu_);
  // A marked service still has its key until its last handle closes. Testing the mark first gives
  // the caller the more exact error, rather than ERROR_SERVICE_EXISTS.
  if (markedForDelete_.count(UpperName(a.name)) != 0) return ERROR_SERVICE_MARKED_FOR_DELETE;
  std::u16string existing;
  if (Exists(a.name, existing) == 0) return ERROR_SERVICE_EXISTS;
  const std::u16string display = a.display.empty() ? a.name : a.display;
  {
    reg::Key services;
    if (NT_SUCCESS(reg::Open(kServicesKey, false, services))) {
      for (const auto& sub : reg::SubKeys(services)) {
        reg::Key other;
        if (!NT_SUCCESS(reg::Open(KeyOf(sub), false, other))) continue;
        // A key without a Type is no service (yet): its Parameters may have
        // been written before the service was created.
        if (!reg::QueryDword(other, u"Type")) continue;
        auto d = reg::QueryString(other, u"DisplayName");
        // Display names and key names share one namespace here. A new service "Disk2" without a
        // display name gets "Disk2" as its display name, and is refused if another service is
        // displayed as "disk2".
        if ((d && EqualNoCase(*d, display)) || EqualNoCase(sub, display)) return ERROR_DUPLICATE_SERVICE_NAME;
      }
    }
  }
  reg::Key key;
  // With `create` set, this also opens a key that exists without a Type, so Parameters written
  // there earlier are kept.
  NTSTATUS st = reg::Open(KeyOf(a.name), true, key);
  if (!NT_SUCCESS(st)) return vocab::Win32ErrorFromStatus(st);
  // The chain stops at the first write that fails, and the branch below then removes the key, so
  // no half-written service record stays behind.
  bool ok = NT_SUCCESS(reg::SetDword(key, u"Type", a.type)) && NT_SUCCESS(reg::SetDword(key, u"Start", a.start)) &&
            NT_SUCCESS(reg::SetDword(key, u"ErrorControl", a.errorControl)) &&
            NT_SUCCESS(reg::SetString(key, u"ImagePath", ImagePathFor(a.path), REG_EXPAND_SZ)) &&
            NT_SUCCESS(reg::SetString(key, u"DisplayName", display, REG_SZ)) &&
            NT_SUCCESS(reg::SetString(key, u"Group", a.group, REG_SZ));
  if (!ok) {
    (void)reg::DeleteTree(KeyOf(a.name));
    return ERROR_GEN_FAILURE;
  }
  canonical = a.name;
  k::DebugLog("SCM: created service " + Utf8(a.name) + "\n");
  return 0;
}

// Holds mu_ across the load itself, so starts, stops and deletions run one at a time. `status`
// carries the kernel's result and the return value its Win32 form.
std::uint32_t ServiceManager::Start(const std::u16string& name, NTSTATUS& status) {
  std::lock_guard lock(mu_);
  // Gives `status` a failure value for the refusals below, which return before the kernel is
  // asked.
  status = STATUS_UNSUCCESSFUL;
  if (markedForDelete_.count(UpperName(name)) != 0) return ERROR_SERVICE_MARKED_FOR_DELETE;
  std::u16string canonical;
  if (std::uint32_t e = Exists(name, canonical); e != 0) return e;
  reg::Key key;
  if (!NT_SUCCESS(reg::Open(KeyOf(canonical), false, key))) return ERROR_SERVICE_DOES_NOT_EXIST;
  // A service without a Start value counts as demand start, so it may be started.
  if (reg::QueryDword(key, u"Start").value_or(kServiceDemandStart) == kServiceDisabled) return ERROR_SERVICE_DISABLED;
  if (RunningDriver(canonical)) {
    status = STATUS_IMAGE_ALREADY_LOADED;
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  // NtLoadDriver takes the path of the service's registry key, not of the image; the image is
  // found through the key's ImagePath.
  UStr keyName(KeyOf(canonical));
  {
    k::ProcessScope system(k::SystemProcess());
    status = k::NtLoadDriver(keyName.get());
  }
  std::uint32_t e = NT_SUCCESS(status) ? 0 : vocab::Win32ErrorFromStatus(status);
  // Only an attempted load is recorded, success as 0. Refusals above leave the earlier result,
  // which Query reports while the service is stopped.
  lastExit_[UpperName(canonical)] = e;
  char hex[16];
  // Eight hex digits and the terminator need 9 of the 16 bytes. STATUS_UNSUCCESSFUL, for example,
  // prints as C0000001.
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(status));
  k::DebugLog("SCM: start " + Utf8(canonical) + ": status 0x" + hex + "\n");
  return e;
}

// Takes no lock, because Control calls it with mu_ already held; other callers must take mu_
// first, as ScHandles::Query does.
std::uint32_t ServiceManager::Query(const std::u16string& name, ServiceStatus& s) {
  std::u16string canonical;
  if (std::uint32_t e = Exists(name, canonical); e != 0) return e;
  reg::Key key;
  if (!NT_SUCCESS(reg::Open(KeyOf(canonical), false, key))) return ERROR_SERVICE_DOES_NOT_EXIST;
  s = {};
  s.type = reg::QueryDword(key, u"Type").value_or(kServiceKernelDriver);
  auto running = RunningDriver(canonical);
  s.state = running ? kServiceRunning : kServiceStopped;
  // Stop is offered only for a running driver with an unload routine. Control relies on this field
  // to refuse a stop before it reaches the kernel.
  s.controlsAccepted = running && running->hasUnload ? kServiceAcceptStop : 0;
  auto last = lastExit_.find(UpperName(canonical));
  // Three cases: 0 while running; "never started" when no load was tried since this manager began;
  // otherwise the result of the last start, or 0 after a successful stop.
  s.win32Exit = running ? 0 : (last == lastExit_.end() ? ERROR_SERVICE_NEVER_STARTED : last->second);
  return 0;
}

std::uint32_t ServiceManager::Control(const std::u16string& name, std::uint32_t control, ServiceStatus& s) {
  std::lock_guard lock(mu_);
  // Fills `s` before the control is judged, so a caller that is refused below still gets the
  // current state.
  if (std::uint32_t e = Query(name, s); e != 0) return e;
  if (control == kServiceControlInterrogate) return s.state == kServiceRunning ? 0 : ERROR_SERVICE_NOT_ACTIVE;
  if (control != kServiceControlStop) return ERROR_INVALID_PARAMETER;
  if (s.state != kServiceRunning) return ERROR_SERVICE_NOT_ACTIVE;
  if (s.controlsAccepted == 0) return ERROR_INVALID_SERVICE_CONTROL;  // no unload routine
  std::u16string canonical;
  (void)Exists(name, canonical);
  // The path is built from the registry's spelling, since `name` may differ from it in case.
  UStr keyName(KeyOf(canonical));
  NTSTATUS st;
  {
    k::ProcessScope system(k::SystemProcess());
    st = k::NtUnloadDriver(keyName.get());
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(st));
  k::DebugLog("SCM: stop " + Utf8(canonical) + ": status 0x" + hex + "\n");
  if (!NT_SUCCESS(st))
    return st == STATUS_INVALID_DEVICE_REQUEST ? ERROR_INVALID_SERVICE_CONTROL : vocab::Win32ErrorFromStatus(st);
  // Replaces the result of the last start, so the Query that follows reports a stopped service
  // with exit code 0.
  lastExit_[UpperName(canonical)] = 0;
  (void)Query(name, s);
  // A stopped driver's service may go now when it was marked for deletion.
  auto up = UpperName(canonical);
  // A client that stops through its own handle still counts as one open handle, so the key then
  // waits for HandleClosed. This branch serves stops without a handle, such as those from StopAll.
  if (markedForDelete_.count(up) != 0 && openHandles_[up] == 0) {
    (void)reg::DeleteTree(KeyOf(canonical));
    markedForDelete_.erase(up);
  }
  return 0;
}

// Only sets the mark. The key stays readable and the driver keeps running until HandleClosed or
// Control finds no open handle and no running driver. A second Delete gets
// ERROR_SERVICE_MARKED_FOR_DELETE.
std::uint32_t ServiceManager::Delete(const std::u16string& name) {
  std::lock_guard lock(mu_);
  std::u16string canonical;
  if (std::uint32_t e = Exists(name, canonical); e != 0) return e;
  auto up = UpperName(canonical);
  if (markedForDelete_.count(up) != 0) return ERROR_SERVICE_MARKED_FOR_DELETE;
  markedForDelete_.insert(up);
  k::DebugLog("SCM: service " + Utf8(canonical) + " marked for deletion\n");
  return 0;
}

// Counts handles of all clients together, under the uppercased name, so different spellings share
// one count. Each call needs one matching HandleClosed.
void ServiceManager::HandleOpened(const std::u16string& name) {
  std::lock_guard lock(mu_);
  ++openHandles_[UpperName(name)];
}

void ServiceManager::HandleClosed(const std::u16string& name) {
  std::lock_guard lock(mu_);
  auto up = UpperName(name);
  // With two handles open, the first close takes the count from 2 to 1 and returns here; the
  // second reaches 0 and goes on to a pending deletion.
  if (--openHandles_[up] > 0) return;
  openHandles_.erase(up);
  // The key goes once the last handle is closed and the driver stopped.
  if (markedForDelete_.count(up) != 0 && !RunningDriver(name)) {
    (void)reg::DeleteTree(KeyOf(name));
    markedForDelete_.erase(up);
    k::DebugLog("SCM: deleted service " + Utf8(name) + "\n");
  }
}

// Takes no lock around the loop, as Control takes mu_ for each driver. Drivers without an unload
// routine are skipped, and a failed stop doesn't keep the others from being tried.
void ServiceManager::StopAll() {
  for (const auto& d : k::ListDrivers()) {
    if (!d.hasUnload) continue;
    ServiceStatus s;
    (void)Control(d.serviceName, kServiceControlStop, s);
  }
}

void ServiceManager::StartAutoStartServices() {
  reg::Key services;
  if (!NT_SUCCESS(reg::Open(kServicesKey, false, services))) return;
  auto names = reg::SubKeys(services);
  // Sorting makes the start order repeatable. The Start value only selects services; it doesn't
  // order them, so boot, system and auto services mix by name.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    reg::Key key;
    if (!NT_SUCCESS(reg::Open(KeyOf(n), false, key))) continue;
    auto type = reg::QueryDword(key, u"Type");
    auto start = reg::QueryDword(key, u"Start");
    // Keys lacking Type or Start are passed over, unlike in Start, where a missing Start value
    // means demand start.
    if (!type || !start || *start > kServiceAutoStart) continue;
    NTSTATUS st;
    (void)Start(n, st);
  }
}

// One line per service with five tab-separated fields: name, state, type, start mode and image
// path. A running service marked for deletion shows "running,deleting".
std::string ServiceManager::ServicesText() {
  std::lock_guard lock(mu_);
  std::string out;
  reg::Key services;
  if (!NT_SUCCESS(reg::Open(kServicesKey, false, services))) return out;
  auto names = reg::SubKeys(services);
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return UpperName(a) < UpperName(b); });
  // Indexed by the Start value, so the order must follow the numbers 0 to 4; the `start <= 4` test
  // below keeps a larger registry value from reading past the end.
  static const char* kStart[] = {"boot", "system", "auto", "demand", "disabled"};
  for (const auto& n : names) {
    reg::Key key;
    if (!NT_SUCCESS(reg::Open(KeyOf(n), false, key))) continue;
    auto type = reg::QueryDword(key, u"Type");
    if (!type) continue;
    auto start = reg::QueryDword(key, u"Start").value_or(kServiceDemandStart);
    auto running = RunningDriver(n);
    std::string state = running ? "running" : "stopped";
    if (markedForDelete_.count(UpperName(n)) != 0) state += ",deleting";
    out += Utf8(n) + "\t" + state + "\t" + (*type == kServiceFileSystemDriver ? "filesystem" : "kernel") + "\t" +
           (start <= 4 ? kStart[start] : "unknown") + "\t" + Utf8(reg::QueryString(key, u"ImagePath").value_or(u"")) +
           "\n";
  }
  return out;
}

// ---- one client's handles ---------------------------------------------------------

namespace {
constexpr std::uint64_t kHandleTag = 0x5C000000;  // never an NT handle value of this machine
}

// A client that leaves without closing its handles still gives back its counts here, so a deletion
// waiting on them can finish. Manager handles were never counted.
ScHandles::~ScHandles() {
  for (auto& [h, e] : entries_)
    if (!e.isManager) manager_.HandleClosed(e.name);
}

// Call with mu_ held. The counter is shifted past the two low bits, which stay clear: a counter of
// 3 gives 0x5C00000C. It only goes up, so a closed handle's value isn't handed out again soon.
std::uint64_t ScHandles::Add(Entry e) {
  std::uint64_t h = kHandleTag | (next_++ << 2);
  entries_.emplace(h, std::move(e));
  return h;
}

// Call with mu_ held, and don't keep the pointer after releasing it, since Close may erase the
// entry. A handle of the wrong kind looks the same as an unknown one.
ScHandles::Entry* ScHandles::Find(std::uint64_t handle, HandleOf kind) {
  auto it = entries_.find(handle);
  if (it == entries_.end() || it->second.isManager != (kind == HandleOf::Manager)) return nullptr;
  return &it->second;
}

std::uint32_t ScHandles::OpenManager(const std::optional<std::u16string>& machine,
                                     const std::optional<std::u16string>& db, std::uint32_t access,
                                     std::uint64_t& handle) {
  if (machine && !machine->empty()) return ERROR_INVALID_NAME;  // remote machines are out of reach
  if (db && !db->empty() && *db != u"ServicesActive") return ERROR_DATABASE_DOES_NOT_EXIST;
  // Only the machine's administrators (root or the machine's own user) may
  // change services; everyone may connect and look.
  const std::uint32_t changes = kScManagerCreateService | 0x0008 /* lock */ | 0x0020 /* modify boot config */;
  // A request with any of these bits is refused whole, not granted with fewer rights. The mask
  // stored below is what later calls check, so admin_ matters only when a handle is opened.
  if (!admin_ && (access & (changes | 0x00010000 | 0x00040000 | 0x00080000)) != 0) return ERROR_ACCESS_DENIED;
  std::lock_guard lock(mu_);
  handle = Add({true, access, {}});
  return 0;
}

std::uint32_t ScHandles::CreateService(std::uint64_t manager, const CreateServiceArgs& a, std::uint64_t& handle) {
  {
    // The lock covers only the check. No method here holds mu_ and the manager's lock together, so
    // they can't deadlock, and slow registry work doesn't block the client's other handles.
    std::lock_guard lock(mu_);
    Entry* m = Find(manager, HandleOf::Manager);
    if (m == nullptr) return ERROR_INVALID_HANDLE;
    if ((m->access & kScManagerCreateService) == 0) return ERROR_ACCESS_DENIED;
  }
  std::u16string canonical;
  if (std::uint32_t e = manager_.Create(a, canonical); e != 0) return e;
  // Counted before the handle is added: once in the table it can be closed by another thread, and
  // the decrement must not come before the increment.
  manager_.HandleOpened(canonical);
  std::lock_guard lock(mu_);
  handle = Add({false, a.access, canonical});
  return 0;
}

std::uint32_t ScHandles::OpenService(std::uint64_t manager, const std::optional<std::u16string>& name,
                                     std::uint32_t access, std::uint64_t& handle) {
  {
    std::lock_guard lock(mu_);
    if (Find(manager, HandleOf::Manager) == nullptr) return ERROR_INVALID_HANDLE;
  }
  if (!name) return ERROR_INVALID_ADDRESS;
  const std::uint32_t changes = kServiceStart | kServiceStop | 0x0002 /* change config */ | 0x00010000;
  // Comes before the lookup, so a caller without the rights gets the same answer whether or not
  // the service exists.
  if (!admin_ && (access & changes) != 0) return ERROR_ACCESS_DENIED;
  std::u16string canonical;
  {
    std::lock_guard lock(manager_.mu_);
    // A service marked for deletion can still be opened, so that it can be
    // stopped (which lets the deletion happen); it can no longer be started.
    if (std::uint32_t e = manager_.Exists(*name, canonical); e != 0) return e;
  }
  manager_.HandleOpened(canonical);
  std::lock_guard lock(mu_);
  handle = Add({false, access, canonical});
  return 0;
}

// Shared check of the service calls below. It copies the name out, so they can work without mu_
// and aren't affected if the handle is closed meanwhile.
std::uint32_t ScHandles::ServiceName(std::uint64_t service, std::uint32_t right, std::u16string& name) {
  std::lock_guard lock(mu_);
  Entry* e = Find(service, HandleOf::Service);
  if (e == nullptr) return ERROR_INVALID_HANDLE;
  if ((e->access & right) == 0) return ERROR_ACCESS_DENIED;
  name = e->name;
  return 0;
}

std::uint32_t ScHandles::Start(std::uint64_t service, NTSTATUS& status) {
  std::u16string name;
  if (std::uint32_t e = ServiceName(service, kServiceStart, name); e != 0) return e;
  return manager_.Start(name, status);
}

std::uint32_t ScHandles::Query(std::uint64_t service, ServiceStatus& s) {
  std::u16string name;
  if (std::uint32_t e = ServiceName(service, kServiceQueryStatus, name); e != 0) return e;
  // The manager's Query expects its lock to be held, while its Start, Control and Delete take it
  // themselves.
  std::lock_guard lock(manager_.mu_);
  return manager_.Query(name, s);
}

std::uint32_t ScHandles::Control(std::uint64_t service, std::uint32_t control, ServiceStatus& s) {
  std::u16string name;
  // Any control other than stop needs the interrogate right; those that are neither are then
  // refused by the manager with ERROR_INVALID_PARAMETER.
  const std::uint32_t need = control == kServiceControlStop ? kServiceStop : kServiceInterrogate;
  if (std::uint32_t e = ServiceName(service, need, name); e != 0) return e;
  return manager_.Control(name, control, s);
}

// The handle stays open and counted, so the key outlives this call at least until the handle is
// closed.
std::uint32_t ScHandles::Delete(std::uint64_t service) {
  std::u16string name;
  if (std::uint32_t e = ServiceName(service, kDelete, name); e != 0) return e;
  return manager_.Delete(name);
}

std::uint32_t ScHandles::Close(std::uint64_t handle) {
  Entry e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return ERROR_INVALID_HANDLE;
    // The entry leaves the table under the lock, so of two threads closing the same handle only
    // one lowers the count. HandleClosed then runs after mu_ is released.
    e = std::move(it->second);
    entries_.erase(it);
  }
  if (!e.isManager) manager_.HandleClosed(e.name);
  return 0;
}

}  // namespace tarn::machine
