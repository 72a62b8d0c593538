// The I/O manager: file objects, opens and the request path
// (io_dispatch.cpp, io_files.cpp, host_files.cpp, file_syscalls.cpp).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kernel_identity.h"
#include "kernel_objects.h"
#include "ntddk.h"

namespace tarn::kernel {

class OpenState;

enum class FileKind { HostFile, HostDirectory, Device };
// Which way a transfer goes.
enum class IoDirection { Read, Write };

// What the I/O lock keeps of a file object.
struct FileSharing {
  bool shareCounted = false;
  bool deleteOnClose = false;
  // Who asked for the deletion: the unlink at the last close runs as that
  // host user, whoever closes last (a client gone, another user's handle).
  FsIdentity deleteAs;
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
  std::string shareKey;
  int fd = -1;
  std::string hostPath;
  LockedBy<OpenState, FileSharing> sharing;
  std::atomic<bool> closed{false};
  std::mutex positionLock;
  void LastHandleClosed() override;
  void* Body() override { return &fo; }
};

// Access names: GENERIC_* mapped to file rights.
ACCESS_MASK MapFileAccess(ACCESS_MASK access);

// checkAccess: a device's security descriptor is checked against the
// calling thread's token (user-mode callers; kernel mode when forced).
// ignoreShare: IO_IGNORE_SHARE_ACCESS_CHECK, the share access is neither
// checked nor counted for this open.
[[nodiscard]] NTSTATUS OpenFileObject(std::u16string_view name, ACCESS_MASK access, ULONG attributes, ULONG share,
                                      ULONG disposition, ULONG options, bool checkAccess, PIO_STATUS_BLOCK iosb,
                                      std::shared_ptr<FileObj>& out, bool ignoreShare = false);
[[nodiscard]] NTSTATUS OpenHostFile(const std::shared_ptr<DeviceNode>& volume, const std::filesystem::path& path,
                                    ACCESS_MASK access, ULONG attributes, ULONG share, ULONG disposition, ULONG options,
                                    bool trailingSeparator, PIO_STATUS_BLOCK iosb, std::shared_ptr<FileObj>& out,
                                    bool ignoreShare = false);
// The open's share mode as host advisory locks (host_locks.cpp): false when
// another opener's locks conflict with it (the open must then fail with a
// sharing violation). The locks go with the file description.
[[nodiscard]] bool TakeHostLocks(int fd, bool read, bool write, ULONG share);
// An open that asks for no data access (a query of attributes or of the
// device type); a volume lock does not refuse it.
[[nodiscard]] bool QueryOnlyAccess(ACCESS_MASK mapped);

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
  // One piece of a disk read handed over piece by piece: its wait spins as
  // a small request's does, however large the piece (see CallDriver).
  bool piece = false;
};
// The one checked way into a driver: builds the IRP for the request, calls
// the dispatch routine, waits when it pends, copies buffered output back.
[[nodiscard]] NTSTATUS CallDriver(FileObj& file, const IoRequest& req, PIO_STATUS_BLOCK iosb);

class TransferPacer;  // tarn/kernel.h
// pacer: the data is handed over in pieces of `piece` bytes as it arrives,
// a disk's too when `disks` (see NtReadFilePaced).
[[nodiscard]] NTSTATUS FileRead(FileObj& f, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb,
                                TransferPacer* pacer = nullptr, size_t piece = 0, bool disks = false);
// pacer: the bytes arrive while the write runs (see NtWriteFilePaced).
[[nodiscard]] NTSTATUS FileWrite(FileObj& f, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb,
                                 TransferPacer* pacer = nullptr);
// Host file: fdatasync; device: IRP_MJ_FLUSH_BUFFERS to its driver.
[[nodiscard]] NTSTATUS FileFlush(FileObj& f, PIO_STATUS_BLOCK iosb);
[[nodiscard]] NTSTATUS FileControl(FileObj& f, bool fsctl, ULONG code, PVOID in, ULONG inLen, PVOID out, ULONG outLen,
                                   PIO_STATUS_BLOCK iosb);
[[nodiscard]] NTSTATUS FileQueryInfo(FileObj& f, PVOID info, ULONG length, FILE_INFORMATION_CLASS cls,
                                     PIO_STATUS_BLOCK iosb);
[[nodiscard]] NTSTATUS FileSetInfo(FileObj& f, PVOID info, ULONG length, FILE_INFORMATION_CLASS cls,
                                   PIO_STATUS_BLOCK iosb);
[[nodiscard]] NTSTATUS FileQueryVolume(FileObj& f, PVOID info, ULONG length, FS_INFORMATION_CLASS cls,
                                       PIO_STATUS_BLOCK iosb);

}  // namespace tarn::kernel
