// The machine-facing side of the kernel: boot and shutdown, client
// processes and the per-thread "current process", local volumes, the
// registry store, the debug log, and read-only views for admin commands.
// Everything here is called by the machine process (platform/machine) and by
// in-process tests; drivers never see it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ntdef.h"

namespace tarn::kernel {

enum class Architecture { x86, x64 };

struct BootConfig {
  // Machine root; its layout belongs to the machine. Nothing is written
  // here by the kernel except the files named below.
  std::filesystem::path machineRoot;
  Architecture architecture = Architecture::x64;
  // Directory served as C:, the system volume. Boot creates it with
  // Windows\System32\drivers (and Windows\SysWOW64 on x64). Empty: no C:.
  std::filesystem::path systemVolumeDir;
  // Serve the host's "/" as Z:.
  bool hostRootVolume = true;
  // Registry file (readable text). Loaded at boot when it exists; written
  // (temporary name, then rename) after every change of a non-volatile key
  // or value. Empty: the registry lives in memory only.
  std::filesystem::path registryFile;
  // Debug log file, appended to. Empty: none. When it would grow past
  // debugLogLimit it becomes "<name>.1" (an older one goes) and a new file
  // is begun, so the two never hold much more than twice the limit.
  std::filesystem::path debugLogFile;
  // Bytes of the log kept in memory for this boot (the newest whole lines)
  // and the size at which the file is rotated.
  size_t debugLogLimit = size_t{1} << 20;
  // Also receives every debug log line (without its line break), e.g. for
  // stderr while debugging. Called under the log's lock: keep it short.
  std::function<void(std::string_view)> debugSink;
};

// Boots the kernel: object namespace (\Device, \??, \DosDevices,
// \BaseNamedObjects, \Driver), the System process, C: and Z:, the registry.
// Fails with STATUS_DEVICE_BUSY when already booted.
[[nodiscard]] NTSTATUS Boot(const BootConfig& config);
// Unloads every running driver (its unload routine runs), destroys client
// processes that are left, and forgets all state. Safe to call when not
// booted.
void Shutdown();
[[nodiscard]] bool IsBooted();
[[nodiscard]] Architecture MachineArchitecture();

// ---- processes --------------------------------------------------------------
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;                 // host process id, for display
  std::vector<gid_t> groups;     // supplementary groups; empty: just gid
  // A member of Administrators (root always is); the machine decides who
  // else is. Everyone else gets an ordinary user's token.
  bool administrator = false;
};

class Process;  // opaque
using ProcessRef = std::shared_ptr<Process>;

// One Windows process: its own handle table and named objects, the given
// file-system identity and bitness (wow64: a 32-bit process on x64).
[[nodiscard]] ProcessRef CreateClientProcess(const Identity& identity, bool wow64);
// Closes every handle of the process (devices get their close requests),
// abandons the mutants it owns. Later calls made for it fail with
// STATUS_PROCESS_IS_TERMINATING; a request of it that a driver still holds
// completes normally into its (still valid) buffers.
void DestroyClientProcess(const ProcessRef& process);
[[nodiscard]] ProcessRef SystemProcess();

// Makes `process` the current process of the calling thread for as long as
// the scope lives, so that tarn::kernel::Nt* act for it, and gives the
// thread the client's file-system identity (setfsuid/setfsgid and the
// groups, per thread, when the machine runs as root; nothing when the
// client is the machine's own user). Scopes nest; the destructor restores
// what was there before.
class ProcessScope {
 public:
  explicit ProcessScope(const ProcessRef& process);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;
  // False when the thread could not take on the client's identity and would
  // act with more rights than the client's: the caller refuses the request.
  [[nodiscard]] bool Acting() const { return acting_; }

 private:
  ProcessRef previous_;
  bool restoreIdentity_ = false;
  bool acting_ = true;
  uid_t previousFsuid_ = 0;
  gid_t previousFsgid_ = 0;
  std::vector<gid_t> previousGroups_;
};

// ---- volumes -----------------------------------------------------------------
enum class DriveKind { Fixed, Removable, CdRom, Remote };

// The drive type words of the admin commands: "fixed", "removable",
// "cdrom", "remote", "noroot" (and "unknown" for other devices).
enum class DriveType { Unknown = 0, NoRootDir = 1, Removable = 2, Fixed = 3, Remote = 4, CdRom = 5, RamDisk = 6 };
[[nodiscard]] std::string_view DriveTypeWord(DriveType type);

struct VolumeInfo {
  WCHAR letter = 0;               // u'C' ... u'Z', 0 for none
  DriveKind kind = DriveKind::Fixed;
  bool isFile = false;            // file volume (raw bytes) or directory volume
  std::filesystem::path source;   // the host directory or file
  std::u16string deviceName;      // u"\\Device\\HarddiskVolume3"
};

// Adds a volume: a device "\Device\HarddiskVolumeN" and the letter ("X",
// without colon) defined to it. A directory volume serves the files below
// `dir`; a file volume serves the bytes of `file` as a disk. Fails with
// STATUS_OBJECT_NAME_COLLISION when the letter has a definition,
// STATUS_OBJECT_PATH_NOT_FOUND when the source does not exist,
// STATUS_OBJECT_NAME_INVALID for a letter outside A-Z.
[[nodiscard]] NTSTATUS AddDirectoryVolume(WCHAR letter, const std::filesystem::path& dir, DriveKind kind);
[[nodiscard]] NTSTATUS AddFileVolume(WCHAR letter, const std::filesystem::path& file, DriveKind kind);
[[nodiscard]] std::vector<VolumeInfo> ListVolumes();

// The type of the root "X:\" as GetDriveType reports it: from the device
// that the definition in force reaches (disk: fixed, or removable with
// FILE_REMOVABLE_MEDIA; CD-ROM; network or FILE_REMOTE_DEVICE: remote), or
// NoRootDir when the letter has no usable definition.
[[nodiscard]] DriveType GetDriveType(WCHAR letter);

struct DriveRecord {
  WCHAR letter = 0;
  DriveType type = DriveType::NoRootDir;
  std::vector<std::u16string> definitions;  // newest (in force) first
};
// Letters C-Z that have a definition, in letter order.
[[nodiscard]] std::vector<DriveRecord> ListDrives();

// Host path of a kernel object name for a file on a directory volume
// ("\??\C:\x", "\DosDevices\Z:\x", "\??\/x", "\Device\HarddiskVolume1\x").
// Empty when the name does not reach a directory volume.
[[nodiscard]] std::filesystem::path HostPathOf(std::u16string_view ntName);

// ---- volume locks -------------------------------------------------------------
// Called on the requesting thread before the I/O manager decides an
// FSCTL_LOCK_VOLUME, with no kernel lock held, with the NT name of the
// volume's device ("\Device\TarnDisk\TarnDisk0"). A part of the machine
// that holds volume handles for host programs (the host view) lets go of
// those on their way out, so that the lock is decided on the handles that
// are really in use. One observer; nullptr removes it.
using VolumeLockObserver = void (*)(std::u16string_view deviceName);
void SetVolumeLockObserver(VolumeLockObserver observer);

// ---- drivers ----------------------------------------------------------------
struct DriverInfo {
  std::u16string serviceName;    // "TarnDisk"
  std::filesystem::path image;   // the host file it was loaded from
  size_t deviceCount = 0;
  bool hasUnload = false;
};
[[nodiscard]] std::vector<DriverInfo> ListDrivers();
// Pool blocks a driver still held when it was last unloaded (each also
// reported in the debug log with its tag and size); 0 when it never
// unloaded. The service name is matched without case.
[[nodiscard]] size_t PoolLeaksAtLastUnload(std::u16string_view serviceName);
// Pool blocks currently held by the driver of this service.
[[nodiscard]] size_t PoolBlocksHeld(std::u16string_view serviceName);
// Failed assertions of checked driver builds so far.
[[nodiscard]] size_t AssertionFailures();
// Test hook: the nth pool allocation with this tag from now on fails (as
// the host running out of memory would), once; 0 turns it off. Off unless
// a test sets it.
void FailPoolAllocation(ULONG tag, unsigned nth);

// ---- registry -----------------------------------------------------------------
// Reads or writes the whole registry in its text form (the registryFile
// format). Save writes under a temporary name and renames.
[[nodiscard]] NTSTATUS LoadRegistry(const std::filesystem::path& file);
[[nodiscard]] NTSTATUS SaveRegistry(const std::filesystem::path& file);
[[nodiscard]] std::string RegistryText();

// ---- debug log ------------------------------------------------------------------
// Appends text to the debug log as DbgPrint does (from the machine itself:
// service control messages and the like).
void DebugLog(std::string_view text);
// The whole log of this boot.
[[nodiscard]] std::string DebugLogText();
// The same as timestamped lines, as the log file has them.
[[nodiscard]] std::string DebugLogLines();

// ---- transfers in pieces -------------------------------------------------------
// A transfer whose bytes travel to or from its caller piece by piece while
// it runs (the machine's pipelined transfers through a client's window).
class TransferPacer {
 public:
  // Write: waits until more than `have` bytes from the buffer's start are
  // there and returns how many are; a value not above `have`: no more will
  // come.
  virtual std::size_t AwaitBytes(std::size_t have) { return have; }
  // Read: the first `bytes` bytes of the buffer hold their data.
  virtual void BytesReady(std::size_t bytes) { (void)bytes; }
  // Read: the data comes whole with the result; what BytesReady said
  // before no longer holds.
  virtual void Whole() {}
  // Read of a regular host file opened for buffered I/O: moves up to `want`
  // bytes of the host descriptor `fd` from `offset` to wherever the pacer
  // takes the data, so they skip the buffer (bytes moved come first, the
  // buffer holds the rest of the count at the same offsets). The count
  // moved, 0 at the end of the file, -1 when the pacer takes no more; the
  // read then goes on into the buffer from there, as if the pacer had never
  // been asked, so its errors and its end are the read's own.
  virtual long Move(int fd, std::int64_t offset, std::size_t want) {
    (void)fd;
    (void)offset;
    (void)want;
    return -1;
  }

 protected:
  ~TransferPacer() = default;
};

// NtReadFile through a handle of the current process that hands its data
// over in pieces of `piece` bytes as they arrive. A regular host file is
// read by the loop of reads at successive offsets that every read runs,
// each read taking at most the rest of a piece (or, buffered and while the
// pacer's Move takes them, moved past the buffer). A disk (a device of type
// FILE_DEVICE_DISK, _CD_ROM or _VIRTUAL_DISK opened as itself: its reads
// return what is stored at their offset and change nothing) is read one
// request per piece; the first piece that does not come whole ends that,
// and the range is read again as one request (only when `disks`: each
// piece is a request the driver may hand to a thread of its own). Anything
// else is read whole. Status, count and file position are the one read's
// either way.
[[nodiscard]] NTSTATUS NtReadFilePaced(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                       PLARGE_INTEGER ByteOffset, std::size_t piece, bool disks,
                                       TransferPacer& pacer);

// NtWriteFile through a handle of the current process, with bytes that
// arrive while it runs. A regular host file is written by the loop of
// writes at successive offsets that every write runs, each write taking
// the bytes there so far; anything else is written once all have come. So
// status, count, file position and what reaches the file are the one
// write's, and no byte reaches the file before it is there. When the bytes
// stop coming the write ends there with STATUS_CANCELLED (the count tells
// what was written).
[[nodiscard]] NTSTATUS NtWriteFilePaced(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                                        PLARGE_INTEGER ByteOffset, TransferPacer& pacer);

// ---- caches of a device's bytes ------------------------------------------------
// How many requests that may change the bytes of the device behind this
// handle of the current process (writes, and controls that need write
// access) have been sent to it, by anyone, since it was made; 0 for a handle
// that is no device's. A cache of the device's bytes is good while the
// count grows only by the cache owner's own requests.
[[nodiscard]] uint64_t DeviceChangeCount(HANDLE h);

// ---- introspection -------------------------------------------------------------
// The object namespace, one object per line: "<path>\t<type>[\t<detail>]",
// with type Directory, Device, SymbolicLink, Driver, Mutant, Event, ...;
// a link's detail is its target, a device's its driver.
[[nodiscard]] std::string DumpNamespace();

// UTF-8 <-> UTF-16 (the machine's ANSI code page is UTF-8).
[[nodiscard]] std::u16string Utf16(std::string_view utf8);
[[nodiscard]] std::string Utf8(std::u16string_view utf16);

}  // namespace tarn::kernel
