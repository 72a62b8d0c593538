// Local volumes: each a device "\Device\HarddiskVolumeN" of the built-in
// volume driver with its drive letter defined to it. A directory volume
// serves the files below a host directory (C: is one, the system volume;
// Z: serves the host's "/"); a file volume serves the bytes of a host file
// as a disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "kernel_devices.h"
#include "kernel_guarded.h"
#include "kernel_identity.h"
#include "kernel_log.h"
#include "kernel_names.h"
#include "kernel_namespace.h"
#include "kernel_objects.h"
#include "kernel_state.h"
#include "kernel_volumes.h"
#include "ntddk.h"
#include "tarn/kernel.h"
#include "tarn/case_fold.h"
#include "tarn/status_codes.h"

namespace tarn::kernel {
namespace {

// The volumes, the built-in driver of their devices and the next device
// number, under the volume list lock (an add holds it throughout).
struct VolumeList {
  // Each record sits behind its own unique_ptr because devices keep raw pointers to it (VolumeOf
  // and DeviceNode::volume), and those must stay good when the vector grows or the record is
  // moved.
  std::vector<std::unique_ptr<VolumeRec>> volumes;
  std::shared_ptr<DriverImage> driver;
  // Counts from 1, and C: has to be the first volume added, since the \SystemRoot link names
  // HarddiskVolume1 outright.
  ULONG next = 1;
};
struct VolumeState {
  // The outer of the two locks: AddVolume and ClearVolumes take hostRoot while holding this one,
  // so nothing may take them the other way round.
  Guarded<VolumeList> list;
  // The device of Z: (the host's "/"), read by lookups under the namespace lock.
  Guarded<std::shared_ptr<DeviceNode>> hostRoot;
};
VolumeState& Vols() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* v = new VolumeState();
  return *v;
}

// The device extension is a single VolumeRec pointer, written by AddVolume right after the device
// is created.
VolumeRec* VolumeOf(PDEVICE_OBJECT d) { return *static_cast<VolumeRec**>(d->DeviceExtension); }

// Returns st and not irp->IoStatus.Status because the IRP may already be freed once
// IofCompleteRequest has run. Callers must not touch it afterwards either.
NTSTATUS Complete(PIRP irp, NTSTATUS st, ULONG_PTR info) {
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = info;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

// Asks the host on every call, so a file resized from outside is seen at the next request. Without
// an open descriptor, or when fstat fails, the size is 0.
int64_t FileSize(const VolumeRec& v) {
  struct stat st {};
  if (v.fd < 0 || fstat(v.fd, &st) != 0) return 0;
  return st.st_size;
}

NTSTATUS VolumeCreateClose(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS, FILE_OPENED); }

// Serves both directions; the checks run from cheapest to the transfer itself, and each exit
// completes the IRP exactly once.
NTSTATUS VolumeReadWrite(PDEVICE_OBJECT d, PIRP irp) {
  VolumeRec* v = VolumeOf(d);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  if (!v->isFile) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  bool write = s->MajorFunction == IRP_MJ_WRITE;
  // Parameters.Read and Parameters.Write have the same layout, so the Read view serves writes too.
  ULONG length = s->Parameters.Read.Length;
  int64_t offset = s->Parameters.Read.ByteOffset.QuadPart;
  // Has to come before the MDL is used, as an empty transfer may carry none. It also lets an empty
  // write to a read-only volume succeed.
  if (length == 0) return Complete(irp, STATUS_SUCCESS, 0);
  if (write && v->readOnly) return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  // The buffer arrives as an MDL because AddVolume sets DO_DIRECT_IO on the device.
  void* buf = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  if (!buf) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  int64_t size = FileSize(*v);
  if (offset >= size) return Complete(irp, write ? STATUS_DISK_FULL : STATUS_END_OF_FILE, 0);
  // With size 1000, offset 900 and length 512, want is 100: the request is shortened and still
  // succeeds, and Information tells the caller how much was moved.
  size_t want = static_cast<size_t>(std::min<int64_t>(length, size - offset));  // a disk does not grow
  size_t done = 0;
  while (done < want) {
    // Positioned I/O leaves the descriptor's file position alone, so concurrent requests on one
    // volume do not disturb each other's offsets.
    ssize_t n = write ? pwrite(v->fd, static_cast<char*>(buf) + done, want - done, offset + static_cast<off_t>(done))
                      : pread(v->fd, static_cast<char*>(buf) + done, want - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An error is reported only when nothing was transferred. After a partial transfer the bytes
      // moved so far count as a success, and the caller meets the error on its next request. Zero
      // bytes on a read means that the file shrank after its size was taken.
      if (!done) return Complete(irp, n < 0 ? vocab::StatusFromErrno(errno) : STATUS_END_OF_FILE, 0);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return Complete(irp, STATUS_SUCCESS, done);
}

// A file-backed volume's writes reach stable storage; a directory volume
// has nothing of its own (its files flush themselves).
NTSTATUS VolumeFlush(PDEVICE_OBJECT d, PIRP irp) {
  VolumeRec* v = VolumeOf(d);
  if (v->isFile && !v->readOnly) {
    while (fdatasync(v->fd) != 0) {
      if (errno != EINTR) return Complete(irp, vocab::StatusFromErrno(errno), 0);
    }
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS VolumeControl(PDEVICE_OBJECT d, PIRP irp) {
  VolumeRec* v = VolumeOf(d);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  // These are buffered controls: input and output share SystemBuffer, so the output length must be
  // checked before anything is written there.
  ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
  ULONG outLen = s->Parameters.DeviceIoControl.OutputBufferLength;
  void* out = irp->AssociatedIrp.SystemBuffer;
  switch (code) {
    // Answered for directory volumes as well, hence ahead of the isFile check: the medium always
    // counts as present, and a request to lock or release it succeeds without any effect.
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_CDROM_CHECK_VERIFY:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_MEDIA_REMOVAL:
      return Complete(irp, STATUS_SUCCESS, 0);
    default:
      break;
  }
  // What follows describes a disk's size and layout, which a host directory does not have.
  if (!v->isFile) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  int64_t size = FileSize(*v);
  switch (code) {
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (outLen < sizeof(GET_LENGTH_INFORMATION)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      static_cast<GET_LENGTH_INFORMATION*>(out)->Length.QuadPart = size;
      return Complete(irp, STATUS_SUCCESS, sizeof(GET_LENGTH_INFORMATION));
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_CDROM_GET_DRIVE_GEOMETRY: {
      if (outLen < sizeof(DISK_GEOMETRY)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      auto* g = static_cast<DISK_GEOMETRY*>(out);
      // One cylinder is 255 * 63 * 512 = 8225280 bytes, and the division drops the rest: a 100 MiB
      // file (104857600 bytes) reports 12 cylinders. The exact size comes from
      // IOCTL_DISK_GET_LENGTH_INFO.
      g->Cylinders.QuadPart = size / (255LL * 63 * 512);
      // Every kind but Fixed, Remote included, is reported as removable media.
      g->MediaType = v->kind == DriveKind::Fixed ? FixedMedia : RemovableMedia;
      g->TracksPerCylinder = 255;
      g->SectorsPerTrack = 63;
      g->BytesPerSector = 512;
      return Complete(irp, STATUS_SUCCESS, sizeof(DISK_GEOMETRY));
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (outLen < sizeof(PARTITION_INFORMATION)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      auto* p = static_cast<PARTITION_INFORMATION*>(out);
      // The zeroed starting offset makes the whole file one partition that begins at its first
      // byte.
      memset(p, 0, sizeof *p);
      p->PartitionLength.QuadPart = size;
      p->RecognizedPartition = TRUE;
      return Complete(irp, STATUS_SUCCESS, sizeof(PARTITION_INFORMATION));
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
      if (outLen < sizeof(PARTITION_INFORMATION_EX)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      auto* p = static_cast<PARTITION_INFORMATION_EX*>(out);
      memset(p, 0, sizeof *p);
      // The style selects the union member, so it has to agree with the Mbr field set below.
      p->PartitionStyle = PARTITION_STYLE_MBR;
      p->PartitionLength.QuadPart = size;
      p->Mbr.RecognizedPartition = TRUE;
      return Complete(irp, STATUS_SUCCESS, sizeof(PARTITION_INFORMATION_EX));
    }
    case IOCTL_DISK_IS_WRITABLE:
      // readOnly covers CD-ROM volumes and also files that could only be opened for reading.
      return Complete(irp, v->readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS, 0);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// Built on first use, with the caller holding the list lock. ClearVolumes drops it, so the next
// volume added after that gets a new driver.
std::shared_ptr<DriverImage> VolumeDriver(VolumeList& v) {
  if (!v.driver) {
    v.driver = CreateBuiltInDriver(u"Volume");
    DRIVER_OBJECT& o = v.driver->object;
    o.MajorFunction[IRP_MJ_CREATE] = VolumeCreateClose;
    o.MajorFunction[IRP_MJ_CLOSE] = VolumeCreateClose;
    o.MajorFunction[IRP_MJ_CLEANUP] = VolumeCreateClose;
    o.MajorFunction[IRP_MJ_READ] = VolumeReadWrite;
    o.MajorFunction[IRP_MJ_WRITE] = VolumeReadWrite;
    o.MajorFunction[IRP_MJ_DEVICE_CONTROL] = VolumeControl;
    o.MajorFunction[IRP_MJ_FLUSH_BUFFERS] = VolumeFlush;
  }
  return v.driver;
}

// What a volume serves: the files below a host directory, or the bytes of
// one host file.
enum class VolumeSource { Directory, File };
// The volumes of the boot: the system volume (C:, never locked) and the
// host's "/" (Z:, also reached by host paths); an added one is neither.
enum class VolumeRole { Added, System, HostRoot };

// Checks the letter and the source, opens a file source, creates the device, defines the drive
// letter and only then puts the record in the list. A failure at any step leaves no entry in the
// list.
NTSTATUS AddVolume(WCHAR letter, const std::filesystem::path& source, DriveKind kind, VolumeSource what,
                   VolumeRole role) {
  const bool isFile = what == VolumeSource::File;
  const bool system = role == VolumeRole::System;
  const bool hostRoot = role == VolumeRole::HostRoot;
  WCHAR up = vocab::FoldUpper(letter);
  // Letter 0 asks for a volume without a drive letter, reachable by its device name only; 'd' is
  // folded to 'D'.
  if (up != 0 && (up < u'A' || up > u'Z')) return STATUS_OBJECT_NAME_INVALID;
  struct stat st {};
  if (stat(source.c_str(), &st) != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  // A file volume accepts a regular file or a block device, a directory volume only a directory.
  if (isFile ? !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) : !S_ISDIR(st.st_mode)) return STATUS_OBJECT_TYPE_MISMATCH;
  std::u16string dosName;
  if (up) {
    dosName = u"\\??\\";
    dosName.push_back(up);
    dosName.push_back(u':');
    LookupResult r;
    // Looks at the link itself, not its target, so a letter whose target is gone still counts as
    // taken. Any result but "not found" is reported as a collision.
    if (LookupObject(dosName, LastLink::Open, r) != STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_OBJECT_NAME_COLLISION;
  }
  auto rec = std::make_unique<VolumeRec>();
  rec->letter = up;
  rec->kind = kind;
  rec->isFile = isFile;
  rec->system = system;
  // Made absolute so that a later change of the working directory does not move the volume.
  rec->source = std::filesystem::absolute(source).lexically_normal();
  if (isFile) {
    rec->readOnly = kind == DriveKind::CdRom;
    MachineIdentityScope machine;
    // Not blocking, and the type checked again on what was opened: a FIFO
    // swapped in after the look above would hold the boot.
    rec->fd = open(rec->source.c_str(), (rec->readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK);
    // Only a refusal to write leads to a second, read-only try; other errors, such as a missing
    // file, fail the add.
    if (rec->fd < 0 && !rec->readOnly && (errno == EACCES || errno == EROFS)) {
      rec->readOnly = true;
      rec->fd = open(rec->source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (rec->fd < 0) return vocab::StatusFromErrno(errno);
    struct stat st {};
    if (fstat(rec->fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
      // From the open onwards each failing return has to close the descriptor by hand, as the two
      // further down do.
      close(rec->fd);
      rec->fd = -1;
      return STATUS_OBJECT_TYPE_MISMATCH;
    }
    (void)fcntl(rec->fd, F_SETFL, fcntl(rec->fd, F_GETFL) & ~O_NONBLOCK);
  }
  auto& state = Vols();
  auto list = state.list.lock();
  VolumeList& v = *list;
  auto driver = VolumeDriver(v);
  std::u16string devName = u"\\Device\\HarddiskVolume" + Utf8ToUtf16(std::to_string(v.next));
  DEVICE_TYPE type = FILE_DEVICE_DISK;
  ULONG chars = 0;
  if (kind == DriveKind::Removable) chars |= FILE_REMOVABLE_MEDIA;
  if (kind == DriveKind::CdRom) {
    type = FILE_DEVICE_CD_ROM;
    chars |= FILE_REMOVABLE_MEDIA | FILE_READ_ONLY_DEVICE;
  }
  if (kind == DriveKind::Remote) {
    type = FILE_DEVICE_NETWORK_FILE_SYSTEM;
    chars |= FILE_REMOTE_DEVICE;
  }
  // Also marks a volume that fell back to read-only above, whatever its kind.
  if (rec->readOnly) chars |= FILE_READ_ONLY_DEVICE;
  // Lengths are in bytes, two per UTF-16 unit, without a terminator. The buffer belongs to
  // devName, which must outlive the call.
  UNICODE_STRING us{static_cast<USHORT>(devName.size() * 2), static_cast<USHORT>(devName.size() * 2), devName.data()};
  std::shared_ptr<DeviceNode> dev;
  NTSTATUS s = CreateDeviceNode(driver.get(), sizeof(VolumeRec*), &us, type, chars, FALSE, dev);
  if (!NT_SUCCESS(s)) {
    if (rec->fd >= 0) close(rec->fd);
    return s;
  }
  // Advanced only once the device exists: a failed creation leaves the number for the next add,
  // while a failed drive letter below uses it up.
  v.next++;
  *static_cast<VolumeRec**>(dev->extension) = rec.get();
  // DO_DIRECT_IO gives VolumeReadWrite its MDLs. DO_DEVICE_INITIALIZING must be cleared by hand
  // for a device made outside a driver's entry routine, or opens of it are refused.
  dev->device.Flags = (dev->device.Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
  dev->volume = rec.get();
  rec->device = dev;
  rec->deviceName = devName;
  if (up) {
    s = PushDosDefinition(dosName.substr(4), devName);
    if (!NT_SUCCESS(s)) {
      DeleteDeviceNode(dev);
      if (rec->fd >= 0) close(rec->fd);
      return s;
    }
  }
  if (hostRoot) state.hostRoot.with([&](std::shared_ptr<DeviceNode>& root) { root = dev; });
  v.volumes.push_back(std::move(rec));
  return STATUS_SUCCESS;
}

// Finds name in dir, exactly or else without case.
std::string MatchEntry(const std::filesystem::path& dir, const std::string& name) {
  struct stat st {};
  // lstat, not stat, so a symbolic link with a missing target still counts as an entry.
  if (lstat((dir / name).c_str(), &st) == 0) return name;
  DIR* d = opendir(dir.c_str());
  if (!d) return name;
  std::u16string want = UpperName(Utf8ToUtf16(name));
  std::string found = name;
  while (dirent* e = readdir(d)) {
    if (UpperName(Utf8ToUtf16(e->d_name)) == want) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

// Null when no host root volume was added or the volumes have been cleared.
std::shared_ptr<DeviceNode> HostRootDevice() {
  return Vols().hostRoot.with([](const std::shared_ptr<DeviceNode>& root) { return root; });
}

// Turns the part of an NT name after the device into a host path, one component at a time. An
// empty rest yields the volume's own directory; out is written only on success, and the path need
// not exist.
NTSTATUS HostPathBelow(const VolumeRec& vol, std::u16string_view rest, std::filesystem::path& out) {
  std::filesystem::path p = vol.source;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == u'\\') ++pos;
    size_t end = rest.find(u'\\', pos);
    if (end == std::u16string_view::npos) end = rest.size();
    std::u16string_view comp = rest.substr(pos, end - pos);
    pos = end;
    // Happens after trailing backslashes; repeated ones in the middle are skipped above.
    if (comp.empty()) continue;
    // "..", would climb out of the volume's directory, a component starting with "/" would replace
    // the whole path when appended, and a NUL would cut the name short in host calls.
    if (comp == u"." || comp == u".." || comp.find(u'/') != std::u16string_view::npos ||
        comp.find(u'\0') != std::u16string_view::npos)
      return STATUS_OBJECT_NAME_INVALID;
    for (char16_t c : comp)
      if (c < 0x20 || c == u'<' || c == u'>' || c == u'"' || c == u'|' || c == u'*' || c == u'?' || c == u':')
        return STATUS_OBJECT_NAME_INVALID;
    // p already has the host's spelling of the earlier components, so each match searches the real
    // directory.
    p /= MatchEntry(p, Utf16ToUtf8(comp));
  }
  out = p;
  return STATUS_SUCCESS;
}

// Expects volume numbering to start at 1, as on first use or after ClearVolumes. A volume that
// cannot be added is logged and the boot goes on.
void CreateBootVolumes(const BootConfig& config) {
  if (!config.systemVolumeDir.empty()) {
    std::error_code ec;
    // The error code is not looked at: if the directory itself is missing, AddVolume fails and
    // that gets logged.
    std::filesystem::create_directories(config.systemVolumeDir / "Windows" / "System32" / "drivers", ec);
    // An x64 Windows has SysWOW64\drivers too, so a 32-bit program that
    // writes a driver with redirection still on finds its folder.
    if (config.architecture == Architecture::x64)
      std::filesystem::create_directories(config.systemVolumeDir / "Windows" / "SysWOW64" / "drivers", ec);
    NTSTATUS st =
        AddVolume(u'C', config.systemVolumeDir, DriveKind::Fixed, VolumeSource::Directory, VolumeRole::System);
    if (!NT_SUCCESS(st)) LogPrintf("\nKERNEL: system volume C: not created: %08X\n", static_cast<unsigned>(st));
    (void)InsertObject(u"\\SystemRoot", std::make_shared<SymbolicLink>(u"\\Device\\HarddiskVolume1\\Windows"), true);
  }
  if (config.hostRootVolume) {
    NTSTATUS st = AddVolume(u'Z', "/", DriveKind::Fixed, VolumeSource::Directory, VolumeRole::HostRoot);
    if (!NT_SUCCESS(st)) LogPrintf("\nKERNEL: host volume Z: not created: %08X\n", static_cast<unsigned>(st));
  }
}

// Takes the records out under the lock and tears them down after releasing it, so device deletion
// does not run with the list locked.
void ClearVolumes() {
  auto& state = Vols();
  std::vector<std::unique_ptr<VolumeRec>> old;
  state.list.with([&](VolumeList& v) {
    old.swap(v.volumes);
    state.hostRoot.with([](std::shared_ptr<DeviceNode>& root) { root.reset(); });
    v.driver.reset();
    // Lets the next boot's C: be HarddiskVolume1 again.
    v.next = 1;
  });
  for (auto& r : old) {
    if (r->device) {
      DeleteDeviceNode(r->device);
      // The node may outlive its record through other references; HostPathOf tests this pointer
      // for null.
      r->device->volume = nullptr;
    }
    if (r->fd >= 0) close(r->fd);
  }
}

// Open only after boot; the boot volumes call AddVolume directly and so bypass this check.
NTSTATUS AddDirectoryVolume(WCHAR letter, const std::filesystem::path& dir, DriveKind kind) {
  if (!KernelState().booted) return STATUS_DEVICE_NOT_READY;
  return AddVolume(letter, dir, kind, VolumeSource::Directory, VolumeRole::Added);
}

NTSTATUS AddFileVolume(WCHAR letter, const std::filesystem::path& file, DriveKind kind) {
  if (!KernelState().booted) return STATUS_DEVICE_NOT_READY;
  return AddVolume(letter, file, kind, VolumeSource::File, VolumeRole::Added);
}

// Lists in the order of adding; a volume without a drive letter shows letter 0.
std::vector<VolumeInfo> ListVolumes() {
  return Vols().list.with([](const VolumeList& v) {
    std::vector<VolumeInfo> out;
    for (auto& r : v.volumes) out.push_back(VolumeInfo{r->letter, r->kind, r->isFile, r->source, r->deviceName});
    return out;
  });
}

// Follows links, so a drive letter leads to its device, and what is left of the name is mapped by
// HostPathBelow. An empty path stands for every failure.
std::filesystem::path HostPathOf(std::u16string_view ntName) {
  LookupResult r;
  if (!NT_SUCCESS(LookupObject(ntName, LastLink::Follow, r)) || r.object->kind != ObjectKind::Device) return {};
  auto& dev = static_cast<DeviceNode&>(*r.object);
  if (!dev.volume || dev.volume->isFile) return {};
  std::filesystem::path p;
  if (!NT_SUCCESS(HostPathBelow(*dev.volume, r.remaining, p))) return {};
  return p;
}

// Judges by the device's type and characteristics, not by a VolumeRec, so a letter that leads to
// another driver's device gets an answer too.
DriveType GetDriveType(WCHAR letter) {
  WCHAR up = vocab::FoldUpper(letter);
  if (up < u'A' || up > u'Z') return DriveType::NoRootDir;
  std::u16string name = u"\\??\\";
  name.push_back(up);
  name.push_back(u':');
  LookupResult r;
  if (!NT_SUCCESS(LookupObject(name, LastLink::Follow, r)) || r.object->kind != ObjectKind::Device)
    return DriveType::NoRootDir;
  auto& dev = static_cast<DeviceNode&>(*r.object);
  // A deleted node can still be reached while references keep it alive.
  if (dev.deleted) return DriveType::NoRootDir;
  const DEVICE_OBJECT& d = dev.device;
  // Tested before the type switch, so a disk-type device flagged as remote counts as remote.
  if ((d.Characteristics & FILE_REMOTE_DEVICE) || d.DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM ||
      d.DeviceType == FILE_DEVICE_NETWORK)
    return DriveType::Remote;
  switch (d.DeviceType) {
    case FILE_DEVICE_CD_ROM:
    case FILE_DEVICE_CD_ROM_FILE_SYSTEM: return DriveType::CdRom;
    case FILE_DEVICE_DISK:
    case FILE_DEVICE_DISK_FILE_SYSTEM:
    case FILE_DEVICE_VIRTUAL_DISK:
    case FILE_DEVICE_MASS_STORAGE:
      return (d.Characteristics & FILE_REMOVABLE_MEDIA) ? DriveType::Removable : DriveType::Fixed;
    default: return DriveType::Unknown;
  }
}

// GetDriveType above never returns RamDisk; a virtual disk comes out as fixed or removable.
std::string_view DriveTypeWord(DriveType type) {
  switch (type) {
    case DriveType::Fixed: return "fixed";
    case DriveType::Removable: return "removable";
    case DriveType::CdRom: return "cdrom";
    case DriveType::Remote: return "remote";
    case DriveType::NoRootDir: return "noroot";
    case DriveType::RamDisk: return "ramdisk";
    default: return "unknown";
  }
}

}  // namespace tarn::kernel
