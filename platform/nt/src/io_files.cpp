// File objects: opening a name (a device, a volume, or a file on a
// directory volume), closing, and the checks every transfer passes before
// it reaches a host file or a driver: access rights, offsets, alignment of
// unbuffered transfers, and the volume rules (lock, unlock, dismount).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kernel_devices.h"
#include "kernel_io.h"
#include "kernel_log.h"
#include "kernel_namespace.h"
#include "kernel_objects.h"
#include "kernel_security.h"
#include "kernel_share.h"
#include "kernel_threads.h"
#include "kernel_volumes.h"
#include "ntddk.h"
#include "tarn/kernel.h"
#include "tarn/status_codes.h"

namespace tarn::kernel {
namespace {

constexpr ULONG kUseFilePointer = 0xFFFFFFFE;  // FILE_USE_FILE_POINTER_POSITION
constexpr ULONG kWriteToEnd = 0xFFFFFFFF;      // FILE_WRITE_TO_END_OF_FILE
constexpr ULONG kHostSector = 512;

std::string DeviceKey(const DeviceNode& d) { return "D:" + std::to_string(reinterpret_cast<uintptr_t>(&d)); }

// The file's device or volume is locked through another handle.
bool LockedByAnother(const FileObj& f) {
  return Opens().with([&](OpenState& opens) {
    FileObj* holder = f.device->use.in(opens).lockedBy;
    return holder && holder != &f;
  });
}

// What the last handle gives back: the volume lock, the open count, the
// share and, when asked for, the file itself. The descriptor stays until
// the last reference (~FileObj).
void ReleaseFile(FileObj& f) {
  std::string unlinkPath;
  FsIdentity unlinkAs;
  {
    Opens().with([&](OpenState& opens) {
      if (f.device) {
        DeviceUse& use = f.device->use.in(opens);
        if (use.lockedBy == &f) use.lockedBy = nullptr;
        if (use.openCount > 0) use.openCount--;
      }
      FileSharing& sharing = f.sharing.in(opens);
      if (sharing.shareCounted) {
        if (sharing.deleteOnClose) opens.MarkDeletePending(f.shareKey, f.hostPath, true, sharing.deleteAs);
        opens.RemoveShare(f.shareKey, f.access, f.share, &unlinkPath, &unlinkAs);
        sharing.shareCounted = false;
      }
    });
  }
  if (!unlinkPath.empty()) {
    const FsIdentity closer = CurrentFsIdentity();
    const bool asked = ApplyFsIdentity(unlinkAs.uid, unlinkAs.gid, unlinkAs.groups);
    // As the closer only when that is not more than the one who asked:
    // root asked (the machine itself or a client with fewer rights closes).
    if (asked || unlinkAs.uid == 0) {
      if (f.fileKind == FileKind::HostDirectory) rmdir(unlinkPath.c_str());
      else unlink(unlinkPath.c_str());
    } else {
      LogPrintf("\nKERNEL: %s is not deleted: cannot act as host user %u\n", unlinkPath.c_str(),
                static_cast<unsigned>(unlinkAs.uid));
    }
    if (asked) (void)ApplyFsIdentity(closer.uid, closer.gid, closer.groups);
  }
}

bool ResolveOffset(FileObj& f, PLARGE_INTEGER offset, IoDirection direction, int64_t& out, bool& append) {
  append = false;
  if (!offset || (offset->HighPart == -1 && offset->LowPart == kUseFilePointer)) {
    std::lock_guard g(f.positionLock);
    out = f.fo.CurrentByteOffset.QuadPart;
    return true;
  }
  if (direction == IoDirection::Write && offset->HighPart == -1 && offset->LowPart == kWriteToEnd) {
    append = true;
    out = 0;
    return true;
  }
  out = offset->QuadPart;
  return out >= 0;
}

void Advance(FileObj& f, int64_t offset, ULONG_PTR done) {
  std::lock_guard g(f.positionLock);
  f.fo.CurrentByteOffset.QuadPart = offset + static_cast<int64_t>(done);
}

bool Unbuffered(const FileObj& f) { return (f.options & FILE_NO_INTERMEDIATE_BUFFERING) != 0; }

// Unbuffered device transfers follow the device's sector size and
// alignment requirement, as the I/O manager checks them.
bool DeviceTransferAligned(const FileObj& f, const void* buffer, ULONG length, int64_t offset) {
  if (!Unbuffered(f)) return true;
  const DEVICE_OBJECT& d = f.device->device;
  if (reinterpret_cast<uintptr_t>(buffer) & d.AlignmentRequirement) return false;
  if (d.SectorSize && ((length % d.SectorSize) || (offset % d.SectorSize))) return false;
  return true;
}

// A read or write of a device at a resolved offset: one request to the
// driver (the buffer travels as the request's out buffer either way); the
// file position moves by what the driver reports done.
NTSTATUS DeviceTransfer(FileObj& f, UCHAR major, PVOID buffer, ULONG length, int64_t pos, PIO_STATUS_BLOCK iosb) {
  IoRequest req{major};
  req.out = buffer;
  req.outLength = length;
  req.offset.QuadPart = pos;
  IO_STATUS_BLOCK io{};
  NTSTATUS st = CallDriver(f, req, &io);
  if (NT_SUCCESS(st)) Advance(f, pos, io.Information);
  if (iosb) *iosb = io;
  return st;
}

// A paced write whose bytes stopped coming: what a write cut short by an
// error gives (the count tells what reached the file).
NTSTATUS WriteStopped(size_t done, PIO_STATUS_BLOCK iosb) {
  if (done && iosb) {
    iosb->Status = STATUS_CANCELLED;
    iosb->Information = done;
  }
  return STATUS_CANCELLED;
}

// Waits for all `length` bytes of a paced write; false when they stop coming.
bool AwaitAll(TransferPacer& pacer, size_t length) {
  for (size_t have = 0; have < length;) {
    size_t more = pacer.AwaitBytes(have);
    if (more <= have) return false;
    have = more;
  }
  return true;
}

bool RegularHostFile(const FileObj& f) {
  struct stat st {};
  return f.fd >= 0 && fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode);
}

// pacer: the bytes travel piece by piece while the transfer runs. A
// regular file takes a write's bytes as they come, each write of the loop
// below taking what is there, and hands a read's over after each read of
// the loop, none longer than the rest of a piece (or, buffered, offers each
// step to the pacer's Move first, which takes the bytes past the buffer
// until it declines one); the loop is the same, so the result is. Any other host file (a pipe or a device may count its
// transfers) waits for all of a write's bytes, and reads whole.
NTSTATUS HostTransfer(FileObj& f, IoDirection direction, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
                      PIO_STATUS_BLOCK iosb, TransferPacer* pacer = nullptr, size_t piece = 0) {
  if (f.fileKind == FileKind::HostDirectory) return STATUS_INVALID_DEVICE_REQUEST;
  const bool write = direction == IoDirection::Write;
  int64_t pos;
  bool append;
  if (!ResolveOffset(f, offset, direction, pos, append)) return STATUS_INVALID_PARAMETER;
  if (Unbuffered(f) && ((length % kHostSector) || (!append && pos % kHostSector))) return STATUS_INVALID_PARAMETER;
  if (append) {
    struct stat st {};
    if (fstat(f.fd, &st) != 0) return vocab::StatusFromErrno(errno);
    pos = st.st_size;
  }
  size_t done = 0;
  size_t have = length;  // bytes of the buffer there to be written
  bool pieces = false;    // a read handed over piece by piece
  bool moving = false;    // a read whose bytes the pacer may move
  if (pacer != nullptr) {
    const bool regular = RegularHostFile(f);
    if (write && regular) have = 0;
    else if (write && !AwaitAll(*pacer, length)) return WriteStopped(0, iosb);
    else if (!write && regular) {
      pieces = piece > 0;
      moving = !Unbuffered(f);
      if (!pieces && !moving) pacer->Whole();
    } else if (!write) pacer->Whole();
  }
  while (done < length) {
    if (done >= have) {
      size_t more = pacer->AwaitBytes(have);
      if (more <= have) return WriteStopped(done, iosb);
      have = more;
    }
    size_t want = std::min<size_t>(have, length) - done;
    if (pieces) want = std::min(want, piece - done % piece);
    if (moving) {
      const long moved = pacer->Move(f.fd, pos + static_cast<int64_t>(done), want);
      if (moved == 0) break;
      if (moved > 0) {
        done += std::min(static_cast<size_t>(moved), want);
        continue;
      }
      moving = false;  // the rest into the buffer, starting with this very step
    }
    ssize_t n = write ? pwrite(f.fd, static_cast<char*>(buffer) + done, want, pos + static_cast<off_t>(done))
                      : pread(f.fd, static_cast<char*>(buffer) + done, want, pos + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done && !write) break;  // a read reports what it got
      // A write cut short (disk full) is a failure, not a short success:
      // a caller that looks at the status alone would lose the rest.
      NTSTATUS e = vocab::StatusFromErrno(errno == EBADF ? EACCES : errno);
      if (done && iosb) {
        iosb->Status = e;
        iosb->Information = done;
      }
      return e;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (pieces) pacer->BytesReady(done);
  }
  NTSTATUS st = STATUS_SUCCESS;
  if (!write && done == 0 && length > 0) st = STATUS_END_OF_FILE;  // at or past the end
  if (iosb) {
    iosb->Status = st;
    iosb->Information = done;
  }
  if (NT_SUCCESS(st)) Advance(f, pos, done);
  return st;
}

// An information call that succeeded with n bytes of information.
NTSTATUS Completed(PIO_STATUS_BLOCK iosb, ULONG_PTR n = 0) {
  if (iosb) {
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = n;
  }
  return STATUS_SUCCESS;
}

std::atomic<VolumeLockObserver> gVolumeLockObserver{nullptr};

NTSTATUS VolumeControl(FileObj& f, ULONG code, PIO_STATUS_BLOCK iosb) {
  if (f.fileKind != FileKind::Device || !f.volumeOpen) return STATUS_INVALID_PARAMETER;
  DeviceNode& dev = *f.device;
  // Locking or dismounting takes the volume from everyone else: a handle
  // opened for its data only, as on Windows (an attribute-only handle is
  // what an ordinary user gets on another's volume). Checked before the
  // observer, which would take down the host's view of the volume.
  if (code != FSCTL_IS_VOLUME_MOUNTED && !(f.access & (FILE_READ_DATA | FILE_WRITE_DATA)))
    return STATUS_ACCESS_DENIED;
  // Before the lock is decided and outside every kernel lock: the observer
  // may close handles of its own on the volume.
  if (code == FSCTL_LOCK_VOLUME) {
    if (VolumeLockObserver observer = gVolumeLockObserver.load()) observer(FullNameOf(dev));
  }
  NTSTATUS st = Opens().with([&](OpenState& opens) {
    DeviceUse& use = dev.use.in(opens);
    switch (code) {
      case FSCTL_LOCK_VOLUME:
        // The system volume is always in use; any other opener (this
        // handle's own open is the one allowed) keeps the lock away.
        if ((dev.volume && dev.volume->system) || use.lockedBy || use.openCount > 1) return STATUS_ACCESS_DENIED;
        use.lockedBy = &f;
        return STATUS_SUCCESS;
      case FSCTL_UNLOCK_VOLUME:
        if (use.lockedBy != &f) return STATUS_NOT_LOCKED;
        use.lockedBy = nullptr;
        return STATUS_SUCCESS;
      case FSCTL_DISMOUNT_VOLUME:
        use.dismounted = true;
        return STATUS_SUCCESS;
      default:  // FSCTL_IS_VOLUME_MOUNTED
        return STATUS_SUCCESS;
    }
  });
  if (iosb) {
    iosb->Status = st;
    iosb->Information = 0;
  }
  return st;
}

bool AccessAllowsControl(const FileObj& f, ULONG code) {
  ULONG need = (code >> 14) & 3;
  if ((need & FILE_READ_ACCESS) && !(f.access & FILE_READ_DATA)) return false;
  if ((need & FILE_WRITE_ACCESS) && !(f.access & FILE_WRITE_DATA)) return false;
  return true;
}

void FillSize(uint64_t totalBytes, uint64_t freeBytes, uint64_t callerFree, ULONG unit, PVOID info, bool full) {
  ULONG spu = unit / 512 ? unit / 512 : 1;
  ULONG bps = 512;
  uint64_t u = uint64_t{spu} * bps;
  if (full) {
    auto* fs = static_cast<FILE_FS_FULL_SIZE_INFORMATION*>(info);
    fs->TotalAllocationUnits.QuadPart = static_cast<LONGLONG>(totalBytes / u);
    fs->CallerAvailableAllocationUnits.QuadPart = static_cast<LONGLONG>(callerFree / u);
    fs->ActualAvailableAllocationUnits.QuadPart = static_cast<LONGLONG>(freeBytes / u);
    fs->SectorsPerAllocationUnit = spu;
    fs->BytesPerSector = bps;
  } else {
    auto* fs = static_cast<FILE_FS_SIZE_INFORMATION*>(info);
    fs->TotalAllocationUnits.QuadPart = static_cast<LONGLONG>(totalBytes / u);
    fs->AvailableAllocationUnits.QuadPart = static_cast<LONGLONG>(callerFree / u);
    fs->SectorsPerAllocationUnit = spu;
    fs->BytesPerSector = bps;
  }
}

}  // namespace

bool QueryOnlyAccess(ACCESS_MASK mapped) {
  return (mapped & ~static_cast<ACCESS_MASK>(FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL)) == 0;
}

FileObj::~FileObj() {
  if (!closed.exchange(true)) ReleaseFile(*this);
  // The descriptor goes with the last reference, not with the last handle:
  // a read or write that another thread runs through the object (its handle
  // closed meanwhile) finishes on this file, never on one that took the
  // descriptor's number since.
  if (fd >= 0) close(fd);
}

void FileObj::LastHandleClosed() {
  if (closed.exchange(true)) return;
  if (fileKind == FileKind::Device) {
    IO_STATUS_BLOCK io{};
    (void)CallDriver(*this, IoRequest{IRP_MJ_CLEANUP}, &io);
    (void)CallDriver(*this, IoRequest{IRP_MJ_CLOSE}, &io);
  }
  ReleaseFile(*this);
}

NTSTATUS OpenFileObject(std::u16string_view name, ACCESS_MASK access, ULONG attributes, ULONG share,
                        ULONG disposition, ULONG options, bool checkAccess, PIO_STATUS_BLOCK iosb,
                        std::shared_ptr<FileObj>& out, bool ignoreShare) {
  LookupResult r;
  NTSTATUS st = LookupObject(name, LastLink::Follow, r);
  if (!NT_SUCCESS(st)) return st;
  if (r.object->kind != ObjectKind::Device) return STATUS_OBJECT_TYPE_MISMATCH;
  auto dev = std::static_pointer_cast<DeviceNode>(r.object);
  if (dev->deleted) return STATUS_NO_SUCH_DEVICE;
  if (dev->volume && !dev->volume->isFile && !r.remaining.empty()) {
    std::filesystem::path path;
    st = HostPathBelow(*dev->volume, r.remaining, path);
    if (!NT_SUCCESS(st)) return st;
    bool trailing = r.remaining.back() == u'\\' && r.remaining.find_first_not_of(u'\\') != std::u16string::npos;
    return OpenHostFile(dev, path, access, attributes, share, disposition, options, trailing, iosb, out,
                        ignoreShare);
  }
  if (dev->device.Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
  if (disposition > FILE_MAXIMUM_DISPOSITION) return STATUS_INVALID_PARAMETER;
  // The device's security descriptor against the requested access, for the
  // token of this request (a driver's own opens are kernel-mode and pass,
  // as on Windows).
  const ACCESS_MASK mapped = MapFileAccess(access);
  if (checkAccess && !ActsAsAdministrator() && (mapped & ~dev->everyoneAccess) != 0) return STATUS_ACCESS_DENIED;

  auto f = std::make_shared<FileObj>();
  f->fileKind = FileKind::Device;
  f->access = mapped;
  f->share = share;
  f->options = options;
  f->volumeOpen = r.remaining.empty();
  f->fileName = r.remaining;
  f->shareKey = DeviceKey(*dev);
  st = Opens().with([&](OpenState& opens) {
    DeviceUse& use = dev->use.in(opens);
    if (use.lockedBy && !QueryOnlyAccess(f->access)) return STATUS_ACCESS_DENIED;
    if (dev->exclusive && use.openCount > 0) return STATUS_ACCESS_DENIED;
    if (!ignoreShare && !opens.CheckAndAddShare(f->shareKey, f->access, share)) return STATUS_SHARING_VIOLATION;
    f->sharing.in(opens).shareCounted = !ignoreShare;
    use.openCount++;
    return STATUS_SUCCESS;
  });
  if (!NT_SUCCESS(st)) {
    f->closed = true;
    return st;
  }
  f->device = dev;
  f->fo.Type = 5;
  f->fo.Size = sizeof(FILE_OBJECT);
  f->fo.DeviceObject = &dev->device;
  f->fo.ReadAccess = (f->access & FILE_READ_DATA) != 0;
  f->fo.WriteAccess = (f->access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  f->fo.DeleteAccess = (f->access & DELETE) != 0;
  f->fo.SharedRead = (share & FILE_SHARE_READ) != 0;
  f->fo.SharedWrite = (share & FILE_SHARE_WRITE) != 0;
  f->fo.SharedDelete = (share & FILE_SHARE_DELETE) != 0;
  if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) f->fo.Flags |= FO_SYNCHRONOUS_IO;
  if (options & FILE_NO_INTERMEDIATE_BUFFERING) f->fo.Flags |= FO_NO_INTERMEDIATE_BUFFERING;
  if (f->volumeOpen) f->fo.Flags |= FO_VOLUME_OPEN;
  f->fo.FileName.Buffer = f->fileName.empty() ? nullptr : f->fileName.data();
  f->fo.FileName.Length = static_cast<USHORT>(f->fileName.size() * sizeof(WCHAR));
  f->fo.FileName.MaximumLength = f->fo.FileName.Length;
  PublishBody(f);

  IoRequest req{IRP_MJ_CREATE};
  req.code = disposition;
  req.inLength = attributes;
  IO_STATUS_BLOCK io{};
  st = CallDriver(*f, req, &io);
  if (!NT_SUCCESS(st)) {
    f->closed = true;
    ReleaseFile(*f);
    if (iosb) {
      iosb->Status = st;
      iosb->Information = 0;
    }
    return st;
  }
  if (iosb) {
    iosb->Status = st;
    iosb->Information = io.Information ? io.Information : FILE_OPENED;
  }
  out = f;
  return st;
}

// A device whose reads may be split into reads of successive pieces (and
// repeated): a disk opened as itself, whose reads return what is stored at
// their offset and change nothing. A read of several pieces in a row is
// then what the disk would do with one read (Windows' storage stack splits
// large transfers the same way); a file below the device's name is the
// driver's own business.
bool ReadsInPieces(const FileObj& f) {
  if (f.fileKind != FileKind::Device || !f.device || !f.fileName.empty()) return false;
  switch (f.device->device.DeviceType) {
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_VIRTUAL_DISK:
      return true;
    default:
      return false;
  }
}

// A disk read one request per piece, each handed over as it comes. The
// first piece that does not come whole (an error, the end of the disk)
// ends that: the range is read again as one request, whose result is the
// read's. The file position moves once, as one read moves it.
NTSTATUS DeviceReadInPieces(FileObj& f, PVOID buffer, ULONG length, int64_t pos, PIO_STATUS_BLOCK iosb,
                            TransferPacer& pacer, size_t piece) {
  for (size_t done = 0; done < length;) {
    const size_t n = std::min<size_t>(piece, length - done);
    IoRequest req{IRP_MJ_READ};
    req.out = static_cast<char*>(buffer) + done;
    req.outLength = static_cast<ULONG>(n);
    req.offset.QuadPart = pos + static_cast<int64_t>(done);
    req.piece = true;
    IO_STATUS_BLOCK io{};
    NTSTATUS st = CallDriver(f, req, &io);
    if (st != STATUS_SUCCESS || io.Status != STATUS_SUCCESS || io.Information != n) {
      pacer.Whole();
      return DeviceTransfer(f, IRP_MJ_READ, buffer, length, pos, iosb);
    }
    done += n;
    pacer.BytesReady(done);
  }
  Advance(f, pos, length);
  if (iosb) {
    iosb->Status = STATUS_SUCCESS;
    iosb->Information = length;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FileRead(FileObj& f, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb,
                  TransferPacer* pacer, size_t piece, bool disks) {
  if (length && !buffer) return STATUS_ACCESS_VIOLATION;
  if (!(f.access & FILE_READ_DATA)) return STATUS_ACCESS_DENIED;
  if (f.fileKind != FileKind::Device) return HostTransfer(f, IoDirection::Read, buffer, length, offset, iosb, pacer, piece);
  int64_t pos;
  bool append;
  if (!ResolveOffset(f, offset, IoDirection::Read, pos, append)) return STATUS_INVALID_PARAMETER;
  if (!DeviceTransferAligned(f, buffer, length, pos)) return STATUS_INVALID_PARAMETER;
  if (pacer != nullptr) {
    if (disks && piece > 0 && length > piece && ReadsInPieces(f))
      return DeviceReadInPieces(f, buffer, length, pos, iosb, *pacer, piece);
    pacer->Whole();
  }
  return DeviceTransfer(f, IRP_MJ_READ, buffer, length, pos, iosb);
}

NTSTATUS FileWrite(FileObj& f, PVOID buffer, ULONG length, PLARGE_INTEGER offset, PIO_STATUS_BLOCK iosb,
                   TransferPacer* pacer) {
  if (length && !buffer) return STATUS_ACCESS_VIOLATION;
  if (!(f.access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return STATUS_ACCESS_DENIED;
  if (f.fileKind != FileKind::Device) return HostTransfer(f, IoDirection::Write, buffer, length, offset, iosb, pacer);
  int64_t pos;
  bool append;
  if (!ResolveOffset(f, offset, IoDirection::Write, pos, append) || append) return STATUS_INVALID_PARAMETER;
  if (!DeviceTransferAligned(f, buffer, length, pos)) return STATUS_INVALID_PARAMETER;
  // A driver gets the whole buffer in one request: once all of it is there.
  if (pacer != nullptr && !AwaitAll(*pacer, length)) return WriteStopped(0, iosb);
  f.device->changes.fetch_add(1, std::memory_order_relaxed);
  return DeviceTransfer(f, IRP_MJ_WRITE, buffer, length, pos, iosb);
}

NTSTATUS FileFlush(FileObj& f, PIO_STATUS_BLOCK iosb) {
  // Windows wants write access for a flush; a reader has nothing to flush.
  if (!(f.access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return STATUS_ACCESS_DENIED;
  if (f.fileKind == FileKind::Device) {
    if (LockedByAnother(f)) return STATUS_ACCESS_DENIED;
    return CallDriver(f, IoRequest{IRP_MJ_FLUSH_BUFFERS}, iosb);
  }
  if (f.fileKind == FileKind::HostDirectory) return STATUS_INVALID_DEVICE_REQUEST;
  while (fdatasync(f.fd) != 0) {
    if (errno != EINTR) return vocab::StatusFromErrno(errno);
  }
  return Completed(iosb);
}

NTSTATUS FileControl(FileObj& f, bool fsctl, ULONG code, PVOID in, ULONG inLen, PVOID out, ULONG outLen,
                     PIO_STATUS_BLOCK iosb) {
  if ((inLen && !in) || (outLen && !out)) return STATUS_ACCESS_VIOLATION;
  if (!AccessAllowsControl(f, code)) return STATUS_ACCESS_DENIED;
  // A locked volume takes requests only through the handle that locked it
  // (a query handle opened meanwhile may ask for the type, nothing more).
  if (f.device && LockedByAnother(f)) return STATUS_ACCESS_DENIED;
  if (fsctl && (code == FSCTL_LOCK_VOLUME || code == FSCTL_UNLOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME ||
                code == FSCTL_IS_VOLUME_MOUNTED))
    return VolumeControl(f, code, iosb);
  if (f.fileKind != FileKind::Device) return STATUS_INVALID_DEVICE_REQUEST;
  IoRequest req{static_cast<UCHAR>(fsctl ? IRP_MJ_FILE_SYSTEM_CONTROL : IRP_MJ_DEVICE_CONTROL)};
  req.code = code;
  req.in = in;
  req.inLength = inLen;
  req.out = out;
  req.outLength = outLen;
  if ((code >> 14) & FILE_WRITE_ACCESS) f.device->changes.fetch_add(1, std::memory_order_relaxed);
  return CallDriver(f, req, iosb);
}

NTSTATUS FileQueryInfo(FileObj& f, PVOID info, ULONG length, FILE_INFORMATION_CLASS cls, PIO_STATUS_BLOCK iosb) {
  if (!info && length) return STATUS_ACCESS_VIOLATION;
  if (cls == FilePositionInformation) {
    if (length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    std::lock_guard g(f.positionLock);
    static_cast<FILE_POSITION_INFORMATION*>(info)->CurrentByteOffset = f.fo.CurrentByteOffset;
    return Completed(iosb, sizeof(FILE_POSITION_INFORMATION));
  }
  if (f.fileKind == FileKind::Device) {
    IoRequest req{IRP_MJ_QUERY_INFORMATION};
    req.out = info;
    req.outLength = length;
    req.infoClass = cls;
    return CallDriver(f, req, iosb);
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return vocab::StatusFromErrno(errno);
  if (cls == FileStandardInformation) {
    if (length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    auto* s = static_cast<FILE_STANDARD_INFORMATION*>(info);
    memset(s, 0, sizeof *s);
    s->EndOfFile.QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    s->AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
    s->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
    s->Directory = S_ISDIR(st.st_mode);
    s->DeletePending = Opens().with([&](OpenState& opens) { return f.sharing.in(opens).deleteOnClose; });
    return Completed(iosb, sizeof(FILE_STANDARD_INFORMATION));
  }
  if (cls == FileIdInformation) {
    if (length < sizeof(FILE_ID_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    auto* id = static_cast<FILE_ID_INFORMATION*>(info);
    memset(id, 0, sizeof *id);
    // The host's device and inode: one identity for every name of a file.
    id->VolumeSerialNumber = static_cast<ULONGLONG>(st.st_dev);
    const auto ino = static_cast<std::uint64_t>(st.st_ino);
    memcpy(id->FileId.Identifier, &ino, sizeof ino);
    return Completed(iosb, sizeof(FILE_ID_INFORMATION));
  }
  if (cls == FileBasicInformation) {
    if (length < sizeof(FILE_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    auto* b = static_cast<FILE_BASIC_INFORMATION*>(info);
    auto wt = [](const struct timespec& ts) {
      LARGE_INTEGER l;
      l.QuadPart = 116444736000000000LL + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
      return l;
    };
    b->CreationTime = wt(st.st_ctim);
    b->LastAccessTime = wt(st.st_atim);
    b->LastWriteTime = wt(st.st_mtim);
    b->ChangeTime = wt(st.st_ctim);
    b->FileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (!(st.st_mode & 0222)) b->FileAttributes |= FILE_ATTRIBUTE_READONLY;
    return Completed(iosb, sizeof(FILE_BASIC_INFORMATION));
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS FileSetInfo(FileObj& f, PVOID info, ULONG length, FILE_INFORMATION_CLASS cls, PIO_STATUS_BLOCK iosb) {
  if (!info && length) return STATUS_ACCESS_VIOLATION;
  if (cls == FilePositionInformation) {
    if (length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    LONGLONG pos = static_cast<FILE_POSITION_INFORMATION*>(info)->CurrentByteOffset.QuadPart;
    if (pos < 0 || (Unbuffered(f) && pos % kHostSector)) return STATUS_INVALID_PARAMETER;
    std::lock_guard g(f.positionLock);
    f.fo.CurrentByteOffset.QuadPart = pos;
    return Completed(iosb);
  }
  if (f.fileKind == FileKind::Device) {
    IoRequest req{IRP_MJ_SET_INFORMATION};
    req.out = info;
    req.outLength = length;
    req.infoClass = cls;
    return CallDriver(f, req, iosb);
  }
  if (cls == FileDispositionInformation) {
    if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    if (!(f.access & DELETE)) return STATUS_ACCESS_DENIED;
    bool del = static_cast<FILE_DISPOSITION_INFORMATION*>(info)->DeleteFile;
    if (del && f.fileKind == FileKind::HostDirectory) {
      std::error_code ec;
      if (!std::filesystem::is_empty(f.hostPath, ec)) return STATUS_DIRECTORY_NOT_EMPTY;
    }
    FsIdentity asker{};
    if (del) asker = CurrentFsIdentity();
    Opens().with([&](OpenState& opens) {
      FileSharing& sharing = f.sharing.in(opens);
      sharing.deleteOnClose = del;
      if (del) sharing.deleteAs = std::move(asker);
      if (sharing.shareCounted) opens.MarkDeletePending(f.shareKey, f.hostPath, del, sharing.deleteAs);
    });
    return Completed(iosb);
  }
  if (cls == FileEndOfFileInformation || cls == FileAllocationInformation) {
    if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    if (f.fileKind != FileKind::HostFile) return STATUS_INVALID_PARAMETER;
    if (!(f.access & FILE_WRITE_DATA)) return STATUS_ACCESS_DENIED;
    LONGLONG eof = static_cast<FILE_END_OF_FILE_INFORMATION*>(info)->EndOfFile.QuadPart;
    if (eof < 0) return STATUS_INVALID_PARAMETER;
    if (cls == FileAllocationInformation) {
      struct stat st {};
      if (fstat(f.fd, &st) == 0 && st.st_size <= eof) return Completed(iosb);  // allocation only grows
    }
    if (ftruncate(f.fd, eof) != 0) return vocab::StatusFromErrno(errno);
    return Completed(iosb);
  }
  if (cls == FileBasicInformation) return Completed(iosb);  // times and attributes are the host's
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS FileQueryVolume(FileObj& f, PVOID info, ULONG length, FS_INFORMATION_CLASS cls, PIO_STATUS_BLOCK iosb) {
  if (!info && length) return STATUS_ACCESS_VIOLATION;
  DeviceNode& dev = *f.device;
  if (cls == FileFsDeviceInformation) {
    if (length < sizeof(FILE_FS_DEVICE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    auto* d = static_cast<FILE_FS_DEVICE_INFORMATION*>(info);
    d->DeviceType = dev.device.DeviceType;
    d->Characteristics = dev.device.Characteristics;
    return Completed(iosb, sizeof(FILE_FS_DEVICE_INFORMATION));
  }
  if (cls != FileFsSizeInformation && cls != FileFsFullSizeInformation) {
    if (f.fileKind != FileKind::Device) return STATUS_INVALID_INFO_CLASS;
    IoRequest req{IRP_MJ_QUERY_VOLUME_INFORMATION};
    req.out = info;
    req.outLength = length;
    req.fsClass = cls;
    return CallDriver(f, req, iosb);
  }
  bool full = cls == FileFsFullSizeInformation;
  ULONG need = full ? sizeof(FILE_FS_FULL_SIZE_INFORMATION) : sizeof(FILE_FS_SIZE_INFORMATION);
  if (length < need) return STATUS_INFO_LENGTH_MISMATCH;
  if (dev.volume && !dev.volume->isFile) {
    struct statvfs vs {};
    std::string src = dev.volume->source.string();
    if (statvfs(f.fd >= 0 ? f.hostPath.c_str() : src.c_str(), &vs) != 0) return vocab::StatusFromErrno(errno);
    uint64_t unit = vs.f_frsize ? vs.f_frsize : 4096;
    FillSize(uint64_t{vs.f_blocks} * unit, uint64_t{vs.f_bfree} * unit, uint64_t{vs.f_bavail} * unit,
             static_cast<ULONG>(unit), info, full);
    return Completed(iosb, need);
  }
  // A disk without a file system the machine knows: its length, nothing free.
  GET_LENGTH_INFORMATION len{};
  IO_STATUS_BLOCK io{};
  IoRequest req{IRP_MJ_DEVICE_CONTROL};
  req.code = IOCTL_DISK_GET_LENGTH_INFO;
  req.out = &len;
  req.outLength = sizeof len;
  NTSTATUS st = CallDriver(f, req, &io);
  if (!NT_SUCCESS(st)) return st;
  FillSize(static_cast<uint64_t>(len.Length.QuadPart), 0, 0, 512, info, full);
  return Completed(iosb, need);
}

void SetVolumeLockObserver(VolumeLockObserver observer) { gVolumeLockObserver.store(observer); }

}  // namespace tarn::kernel
