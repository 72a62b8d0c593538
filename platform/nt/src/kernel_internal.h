// Internal structures of the kernel shared by its source files: objects and
// their namespace, handle tables, processes, threads, devices, drivers and
// file objects. Nothing here is seen by drivers or the machine.
//
//   \                       root directory
//   ├── Device              device objects (HarddiskVolumeN, driver devices)
//   ├── Driver              one object per loaded driver image
//   ├── ??                  DOS device links: "C:", "X:" (each a stack of
//   │                       definitions, newest in force)
//   ├── DosDevices  ──►  \??
//   ├── GLOBAL??    ──►  \??
//   ├── SystemRoot  ──►  \Device\HarddiskVolume1\Windows
//   └── BaseNamedObjects    named mutants of client processes
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ntddk.h"
#include "ntsyscall.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

enum class ObjectKind { Directory, SymbolicLink, Device, Driver, File, Key, Mutant, Thread, Token, Process };

struct Directory;
struct DeviceNode;
struct DriverImage;
struct FileObj;
struct ThreadObj;
struct Token;

// Base of every kernel object. Named objects sit in one Directory; a
// non-permanent named object leaves its directory with its last handle.
struct Object : std::enable_shared_from_this<Object> {
  explicit Object(ObjectKind k) : kind(k) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const ObjectKind kind;
  std::u16string name;           // leaf name, as created (guarded by the namespace lock)
  Directory* parent = nullptr;   // guarded by the namespace lock
  bool permanent = false;        // guarded by the namespace lock
  std::atomic<long> handleCount{0};

  // Called once the last handle has gone, outside every table lock.
  virtual void LastHandleClosed() {}
  // What drivers see of the object (PVOID from ObReferenceObjectByHandle).
  virtual void* Body() { return this; }
};
using ObjectRef = std::shared_ptr<Object>;

struct Directory : Object {
  Directory() : Object(ObjectKind::Directory) {}
  std::map<std::u16string, ObjectRef> children;  // key: upper-cased name
};

struct SymbolicLink : Object {
  SymbolicLink() : Object(ObjectKind::SymbolicLink) {}
  std::vector<std::u16string> targets;  // newest first; targets[0] is in force
};

// ---- names --------------------------------------------------------------
std::u16string UpperName(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix);
std::u16string FromUnicodeString(PCUNICODE_STRING s);
NTSTATUS CheckUnicodeString(PCUNICODE_STRING s);

// ---- the namespace (object_namespace.cpp) --------------------------------
std::recursive_mutex& NamespaceLock();
std::shared_ptr<Directory> RootDirectory();

struct LookupResult {
  ObjectRef object;          // the object found (a device when remaining is set)
  std::u16string remaining;  // the part of the name below a device, "" or "\..."
};
// Resolves an absolute name, following symbolic links (the last one too
// unless openLink). Stops at a device and hands back the rest of the name.
NTSTATUS LookupObject(std::u16string_view name, bool openLink, LookupResult& out);
// Resolves a name relative to an optional directory handle's object.
NTSTATUS ResolveAttributes(POBJECT_ATTRIBUTES oa, bool kernelCaller, std::u16string& fullName);
// Opens a handle to a named object that must be of the given kind (with
// openLink, a symbolic link itself rather than its target).
NTSTATUS OpenByName(bool kernelCaller, ObjectKind kind, bool openLink, PHANDLE Handle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes);
// Inserts a new named object; STATUS_OBJECT_NAME_COLLISION when taken (the
// existing object is returned in existing).
NTSTATUS InsertObject(std::u16string_view fullName, const ObjectRef& obj, bool permanent, ObjectRef* existing = nullptr);
void RemoveFromNamespace(Object& obj);  // takes the namespace lock
std::u16string FullNameOf(const Object& obj);
void BuildBaseNamespace();
void ClearNamespace();

// ---- processes and handles (process_handles.cpp) -------------------------
struct HandleEntry {
  ObjectRef object;
  ACCESS_MASK access = 0;
};

class HandleTable {
 public:
  explicit HandleTable(bool kernel) : kernel_(kernel) {}
  HANDLE Insert(const ObjectRef& obj, ACCESS_MASK access);
  bool Lookup(HANDLE h, HandleEntry& out);
  ObjectRef Remove(HANDLE h);
  std::vector<ObjectRef> RemoveAll();
  bool IsKernel() const { return kernel_; }

 private:
  std::mutex lock_;
  std::unordered_map<uint32_t, HandleEntry> entries_;
  uint32_t next_ = 1;
  bool kernel_;
};
bool IsKernelHandle(HANDLE h);

}  // namespace tarn::kernel

// The opaque process type of tarn/kernel.h.
class tarn::kernel::Process {
 public:
  Process(ULONG pid, Identity identity, bool wow64, bool system);
  const ULONG pid;
  const Identity identity;
  const bool wow64;
  const bool system;
  HandleTable handles;
  std::shared_ptr<Token> token;
  std::atomic<bool> destroyed{false};
  // The body drivers see through PsGetCurrentProcess (DISPATCHER_HEADER first).
  DISPATCHER_HEADER header{};
};

namespace tarn::kernel {

// Per host thread: the current process (null: System), the driver on whose
// behalf code runs (pool attribution), the IRQL, the thread object.
struct ThreadState {
  ProcessRef process;
  DriverImage* driver = nullptr;
  KIRQL irql = PASSIVE_LEVEL;
  std::shared_ptr<ThreadObj> thread;
};
ThreadState& CurrentThreadState();
Process& CurrentProcess();
ProcessRef CurrentProcessRef();
HandleTable& TableForCaller(bool kernelCaller);
// Looks a handle up in the table it belongs to (kernel handles in System's).
NTSTATUS ReferenceHandle(HANDLE h, bool kernelCaller, HandleEntry& out);
NTSTATUS CloseHandleOf(HANDLE h, bool kernelCaller);
void DropHandleRef(const ObjectRef& obj);  // the last-handle bookkeeping
NTSTATUS InsertHandle(const ObjectRef& obj, ACCESS_MASK access, bool kernelCaller, PHANDLE out);
void ResetProcesses();
void CreateSystemProcess();

// Switches the calling thread's file-system identity; returns false when the
// machine cannot (not root and another user). Restoring uses the same call.
bool ApplyFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
struct FsIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
FsIdentity CurrentFsIdentity();
const FsIdentity& MachineIdentity();
// Runs with the machine's own identity for the scope (files of the machine).
class MachineIdentityScope {
 public:
  MachineIdentityScope();
  ~MachineIdentityScope();
  MachineIdentityScope(const MachineIdentityScope&) = delete;
  MachineIdentityScope& operator=(const MachineIdentityScope&) = delete;

 private:
  FsIdentity saved_;
  bool changed_ = false;
};

// ---- security (security.cpp) ---------------------------------------------
struct Token : Object {
  Token() : Object(ObjectKind::Token) {}
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool system = false;
  std::mutex lock;
  uint64_t present = 0;  // privilege bits (1 << luid)
  uint64_t enabled = 0;
};
std::shared_ptr<Token> MakeToken(const Identity& id, bool system);
// Token objects handed to drivers as PACCESS_TOKEN.
void* PublishToken(const std::shared_ptr<Token>& t);

// ---- threads (threads.cpp) -------------------------------------------------
struct ThreadObj : Object {
  ThreadObj() : Object(ObjectKind::Thread) { header.Type = ThreadObject; }
  DISPATCHER_HEADER header{};  // SignalState 1 once the thread has ended
  std::atomic<KPRIORITY> priority{8};
  bool systemThread = false;
  ULONG tid = 0;
  std::shared_ptr<Token> impersonation;  // SeImpersonateClient
  DriverImage* driver = nullptr;         // creator's driver for system threads
  void* Body() override { return &header; }
};
ThreadObj& CurrentThreadObj();
std::shared_ptr<ThreadObj> ThreadFromBody(void* body);
// Object behind a pointer that ObReferenceObjectByHandle handed out.
ObjectRef ObjectFromBody(void* body);
void PublishBody(const ObjectRef& obj);
void WaitForDriverThreads(DriverImage* driver);
size_t LiveDriverThreads(DriverImage* driver);
// Runs fn on a fresh system thread of the System process with the machine's
// identity and `driver` as the code's owner, and waits for it.
void RunOnSystemThread(DriverImage* driver, const std::function<void()>& fn);

// Futex helpers on a dispatcher header's SignalState.
void WakeAll(LONG* word);
void WakeOne(LONG* word);
// Returns false on time-out. deadlineNs < 0: none.
bool WaitWord(LONG* word, LONG expected, int64_t deadlineNs);
int64_t MonotonicNs();

// ---- pool (pool.cpp) ----------------------------------------------------
void* PoolAllocate(POOL_TYPE type, size_t size, ULONG tag, DriverImage* owner);
void PoolFree(void* p, ULONG tag, bool checkTag);
size_t PoolReportLeaks(DriverImage* driver, bool release);  // logs the blocks; frees them when release
size_t PoolBlocksOf(DriverImage* driver);
std::string TagText(ULONG tag);
constexpr ULONG kKernelTag = 0x6E726154;  // "Tarn"

// ---- debug log (debug_log.cpp, format.cpp) ---------------------------------
void LogOpen(const std::filesystem::path& file, std::function<void(std::string_view)> sink);
void LogClose();
void LogWrite(std::string_view text);
void LogPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The kernel's printf: Windows specifiers and LLP64 integer widths.
std::string FormatNarrow(const char* fmt, va_list ap);
std::u16string FormatWide(const char16_t* fmt, va_list ap);

// ---- devices and drivers (devices.cpp, driver_loader.cpp) ----------------
struct VolumeRec;

struct DeviceNode : Object {
  DeviceNode() : Object(ObjectKind::Device) {}
  ~DeviceNode() override;
  DEVICE_OBJECT device{};
  void* extension = nullptr;
  DriverImage* driver = nullptr;
  std::shared_ptr<DriverImage> driverRef;  // keeps the driver object alive
  std::atomic<bool> deleted{false};
  bool exclusive = false;
  VolumeRec* volume = nullptr;  // built-in volume behind this device
  // Guarded by the I/O lock:
  long openCount = 0;          // every file object on this device or volume
  FileObj* lockedBy = nullptr; // FSCTL_LOCK_VOLUME holder
  bool dismounted = false;
};
std::shared_ptr<DeviceNode> DeviceFromObject(PDEVICE_OBJECT d);

struct DriverImage : Object {
  DriverImage() : Object(ObjectKind::Driver) {}
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string serviceName;
  std::u16string serviceKey;  // the registry path handed to DriverEntry
  UNICODE_STRING registryPath{};  // over serviceKey, kept for the driver's lifetime
  std::u16string driverName;  // "\Driver\<service>"
  std::filesystem::path image;
  // While loaded the image file is open for reading, shared for reading only,
  // as a mapped image is on Windows: rewriting it is a sharing violation.
  std::string imageShareKey;
  void* dl = nullptr;
  bool builtIn = false;
  std::atomic<bool> unloading{false};
  std::atomic<int> inFlight{0};
  std::mutex flightLock;
  std::condition_variable flightDone;
  std::vector<std::shared_ptr<DeviceNode>> devices;  // guarded by the namespace lock
};
// Enters a dispatch routine of the device's driver; false when the driver
// is going away.
bool EnterDriver(DriverImage* d);
void LeaveDriver(DriverImage* d);
std::shared_ptr<DriverImage> CreateBuiltInDriver(std::u16string_view name);
void UnloadAllDrivers();
NTSTATUS DefaultDispatch(PDEVICE_OBJECT, PIRP);
NTSTATUS CreateDeviceNode(DriverImage* driver, ULONG extSize, PCUNICODE_STRING name, DEVICE_TYPE type,
                          ULONG characteristics, BOOLEAN exclusive, std::shared_ptr<DeviceNode>& out);
void DeleteDeviceNode(const std::shared_ptr<DeviceNode>& dev);

// The architecture mark and entry point of a driver image file, read from
// its dynamic symbol table without loading it.
struct ImageMark {
  uint16_t machine = 0;
  bool hasMark = false;
  bool hasEntry = false;
};
NTSTATUS ReadImageMark(const uint8_t* data, size_t size, ImageMark& out);

// ---- the I/O manager (io_dispatch.cpp, io_files.cpp, host_files.cpp) ----
std::mutex& IoLock();

enum class FileKind { HostFile, HostDirectory, Device };

struct ShareState {
  ULONG openCount = 0, readers = 0, writers = 0, deleters = 0;
  ULONG sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
  bool deletePending = false;
  std::string hostPath;  // unlinked when the last opener goes with deletePending
};

struct FileObj : Object {
  FileObj() : Object(ObjectKind::File) {}
  ~FileObj() override;
  FILE_OBJECT fo{};
  FileKind fileKind = FileKind::Device;
  std::shared_ptr<DeviceNode> device;  // device, or the volume of a host file
  std::u16string fileName;             // rest of the name below the device
  ACCESS_MASK access = 0;
  ULONG share = 0;
  ULONG options = 0;
  bool volumeOpen = false;
  bool shareCounted = false;
  std::string shareKey;
  int fd = -1;
  std::string hostPath;
  bool deleteOnClose = false;
  std::atomic<bool> closed{false};
  std::mutex positionLock;
  void LastHandleClosed() override;
  void* Body() override { return &fo; }
};

// The specific rights that GENERIC_READ, _WRITE, _EXECUTE and _ALL stand
// for on one type of object.
struct GenericMapping {
  ACCESS_MASK read, write, execute, all;
};
// access with its generic rights replaced by the type's specific ones;
// MAXIMUM_ALLOWED asks for all of them.
inline ACCESS_MASK MapGenericAccess(ACCESS_MASK access, const GenericMapping& m) {
  ACCESS_MASK out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) out |= m.read;
  if (access & GENERIC_WRITE) out |= m.write;
  if (access & GENERIC_EXECUTE) out |= m.execute;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= m.all;
  return out;
}
// Access names: GENERIC_* mapped to file rights.
ACCESS_MASK MapFileAccess(ACCESS_MASK access);
// Share check and update (IoCheckShareAccess rules); false on a violation.
bool CheckAndAddShare(const std::string& key, ACCESS_MASK access, ULONG share);
void RemoveShare(const std::string& key, ACCESS_MASK access, ULONG share, std::string* unlinkPath);
void MarkDeletePending(const std::string& key, const std::string& path, bool pending);

NTSTATUS OpenFileObject(std::u16string_view name, ACCESS_MASK access, ULONG attributes, ULONG share,
                        ULONG disposition, ULONG options, PIO_STATUS_BLOCK iosb, std::shared_ptr<FileObj>& out);
NTSTATUS OpenHostFile(const std::shared_ptr<DeviceNode>& volume, const std::filesystem::path& path,
                      ACCESS_MASK access, ULONG attributes, ULONG share, ULONG disposition, ULONG options,
                      bool trailingSeparator, PIO_STATUS_BLOCK iosb, std::shared_ptr<FileObj>& out);
// An open that asks for no data access (a query of attributes or of the
// device type); a volume lock does not refuse it.
bool QueryOnlyAccess(ACCESS_MASK mapped);
NTSTATUS NtStatusFromErrno(int e);

struct IoRequest {
  UCHAR major = 0;
  ULONG code = 0;  // control code
  PVOID in = nullptr;
  ULONG inLength = 0;
  PVOID out = nullptr;  // read/write buffer, control output
  ULONG outLength = 0;
  LARGE_INTEGER offset{};
  FILE_INFORMATION_CLASS infoClass{};
  FS_INFORMATION_CLASS fsClass{};
};
// The one checked way into a driver: builds the IRP for the request, calls
// the dispatch routine, waits when it pends, copies buffered output back.
NTSTATUS CallDriver(FileObj& file, const IoRequest& req, PIO_STATUS_BLOCK iosb);

NTSTATUS FileRead(FileObj& f, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb);
NTSTATUS FileWrite(FileObj& f, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb);
NTSTATUS FileControl(FileObj& f, bool fsctl, ULONG code, PVOID in, ULONG inLen, PVOID out, ULONG outLen,
                     PIO_STATUS_BLOCK iosb);
NTSTATUS FileQueryInfo(FileObj& f, PVOID info, ULONG length, FILE_INFORMATION_CLASS cls, PIO_STATUS_BLOCK iosb);
NTSTATUS FileSetInfo(FileObj& f, PVOID info, ULONG length, FILE_INFORMATION_CLASS cls, PIO_STATUS_BLOCK iosb);
NTSTATUS FileQueryVolume(FileObj& f, PVOID info, ULONG length, FS_INFORMATION_CLASS cls, PIO_STATUS_BLOCK iosb);

// ---- volumes (volumes.cpp) ------------------------------------------------
struct VolumeRec {
  WCHAR letter = 0;
  DriveKind kind = DriveKind::Fixed;
  bool isFile = false;
  bool system = false;
  std::filesystem::path source;
  int fd = -1;
  bool readOnly = false;
  std::u16string deviceName;
  std::shared_ptr<DeviceNode> device;
};
void CreateBootVolumes(const BootConfig& config);
void ClearVolumes();
// Host path of a name below a directory volume ("\a\b"), case-insensitive
// where the host has the name in another case. Fails for ".", "..", "/".
NTSTATUS HostPathBelow(const VolumeRec& vol, std::u16string_view rest, std::filesystem::path& out);

// ---- registry (registry_store.cpp, registry_text.cpp, registry_calls.cpp) -
struct KeyNode;
using KeyRef = std::shared_ptr<KeyNode>;
std::recursive_mutex& RegistryLock();
void ResetRegistry();
void SetRegistryFile(const std::filesystem::path& file);
void RegistryChanged();  // saves when a registry file is set
// Opens (or with create, creates with its parents) a key by absolute
// "\Registry\..." name.
NTSTATUS RegistryOpen(std::u16string_view path, bool create, bool isVolatile, KeyRef& out, bool* created);
struct RegValue {
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};
bool RegistryGetValue(const KeyRef& key, std::u16string_view name, RegValue& out);
std::string SerializeRegistry();
// Parses the text form into the live registry (replacing it); returns the
// number of lines it could not read.
size_t ParseRegistryText(std::string_view text);

// ---- mutants (mutants.cpp) -------------------------------------------------
void AbandonMutantsOf(Process& p);

// ---- DOS devices (dos_devices.cpp) ------------------------------------------
NTSTATUS PushDosDefinition(std::u16string_view dosName, std::u16string_view target);

// ---- UTF conversions ---------------------------------------------------------
std::u16string Utf8To16(std::string_view s);
std::string Utf16To8(std::u16string_view s);

// Kernel-wide configuration of the current boot.
struct BootState {
  bool booted = false;
  Architecture architecture = Architecture::x64;
  BootConfig config;
};
BootState& KernelState();

}  // namespace tarn::kernel
