// The file system services, twice: tarn::kernel::Nt* for clients (handles
// of the current process) and the exported Zw* for drivers (kernel
// handles). Both end in the checked file-object operations of io_files.cpp.
#include "kernel_devices.h"
#include "kernel_handles.h"
#include "kernel_io.h"
#include "kernel_namespace.h"
#include "kernel_objects.h"
#include "ntddk.h"
#include "ntsyscall.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

// Whose service it is: a client's Nt* (handles of the current process) or a
// driver's Zw* (kernel handles, no access check of its own).
enum class Caller { Client, Kernel };
// A device control or a file-system control.
enum class ControlKind { Device, FileSystem };

// Turns a handle into the file object behind it. The flag passed to ReferenceHandle picks kernel
// or client lookup, so a handle must be looked up as the same kind of caller it was made for. On
// success the shared_ptr in out keeps the object alive for the whole operation, even if the handle
// is closed meanwhile. On failure out is left as it was.
NTSTATUS GetFile(HANDLE h, Caller caller, std::shared_ptr<FileObj>& out) {
  HandleEntry e;
  NTSTATUS st = ReferenceHandle(h, caller == Caller::Kernel, e);
  if (!NT_SUCCESS(st)) return st;
  // The cast below does no checking of its own, so this test is what makes it valid. A handle to
  // another kind of object ends here with a type mismatch.
  if (e.object->kind != ObjectKind::File) return STATUS_OBJECT_TYPE_MISMATCH;
  out = std::static_pointer_cast<FileObj>(std::move(e.object));
  return STATUS_SUCCESS;
}

// Shared body of the create and open services: check the arguments, resolve the name, open the
// file object, then give it a handle in the caller's table. Failures before OpenFileObject leave
// IoStatusBlock untouched, so callers must go by the returned status.
NTSTATUS Create(Caller caller, PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                PIO_STATUS_BLOCK IoStatusBlock, ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                ULONG CreateOptions, bool ignoreShare = false) {
  const bool kernelCaller = caller == Caller::Kernel;
  if (!FileHandle || !IoStatusBlock) return STATUS_ACCESS_VIOLATION;
  // Any bit outside the valid share flags refuses the call before a name is resolved. With read,
  // write and delete making up 0x7, a ShareAccess of 0x9 leaves 0x8 after the mask and is
  // rejected, while 0 (exclusive use) passes.
  if (ShareAccess & ~FILE_SHARE_VALID_FLAGS) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  NTSTATUS st = ResolveAttributes(ObjectAttributes, kernelCaller, name);
  if (!NT_SUCCESS(st)) return st;
  std::shared_ptr<FileObj> file;
  // Kernel-mode callers skip the device's access check, as on Windows,
  // unless they ask for it.
  const bool checkAccess = !kernelCaller || (ObjectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK) != 0;
  st = OpenFileObject(name, DesiredAccess, FileAttributes, ShareAccess, CreateDisposition, CreateOptions, checkAccess,
                      IoStatusBlock, file, ignoreShare);
  // A failed open is reported twice, as the return value and in the status block, with Information
  // cleared so that no stale result from an earlier call remains there.
  if (!NT_SUCCESS(st)) {
    IoStatusBlock->Status = st;
    IoStatusBlock->Information = 0;
    return st;
  }
  // The handle carries file->access, the access recorded on the opened object, rather than the raw
  // DesiredAccess mask.
  st = InsertHandle(file, file->access, kernelCaller, FileHandle);
  // The file is already open here but no handle refers to it. Counting one handle first gives
  // DropHandleRef something to take away, so the count goes from 0 to 1 and back to 0 and the
  // normal last-handle close runs. Merely letting the shared_ptr go would bypass that path.
  if (!NT_SUCCESS(st)) {
    file->handleCount++;
    DropHandleRef(file);  // closes it as its last handle would
  }
  return st;
}

// Shared body of the plain reads and writes. ByteOffset is handed on as it came, null included, so
// its meaning is settled by FileRead and FileWrite.
NTSTATUS Transfer(Caller caller, IoDirection direction, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                  ULONG Length, PLARGE_INTEGER ByteOffset) {
  // Tested before the handle, so a call with both a null status block and a bad handle reports the
  // access violation.
  if (!IoStatusBlock) return STATUS_ACCESS_VIOLATION;
  std::shared_ptr<FileObj> f;
  NTSTATUS st = GetFile(FileHandle, caller, f);
  if (!NT_SUCCESS(st)) return st;
  return direction == IoDirection::Write ? FileWrite(*f, Buffer, Length, ByteOffset, IoStatusBlock)
               : FileRead(*f, Buffer, Length, ByteOffset, IoStatusBlock);
}

// Shared body of the device and file-system controls. Both kinds take the same path and differ
// only in the flag given to FileControl.
NTSTATUS Control(Caller caller, ControlKind kind, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, ULONG Code,
                 PVOID In, ULONG InLen, PVOID Out, ULONG OutLen) {
  if (!IoStatusBlock) return STATUS_ACCESS_VIOLATION;
  std::shared_ptr<FileObj> f;
  NTSTATUS st = GetFile(FileHandle, caller, f);
  if (!NT_SUCCESS(st)) return st;
  // ControlKind shrinks to a bool here: true for FileSystem, false for Device. The control code
  // itself is not inspected, so the service called, not the number, decides the kind.
  return FileControl(*f, kind == ControlKind::FileSystem, Code, In, InLen, Out, OutLen, IoStatusBlock);
}

// Runs fn on the file behind a handle once the status block and the handle have passed. fn is
// called before this returns, which is why the callers' lambdas may capture their parameters by
// reference; the FileObj reference must not be kept beyond the call, as the shared_ptr holding it
// is local.
template <typename Fn>
NTSTATUS WithFile(Caller caller, HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, Fn fn) {
  if (!IoStatusBlock) return STATUS_ACCESS_VIOLATION;
  std::shared_ptr<FileObj> f;
  NTSTATUS st = GetFile(FileHandle, caller, f);
  if (!NT_SUCCESS(st)) return st;
  return fn(*f);
}

}  // namespace

NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
  return Create(Caller::Client, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, FileAttributes, ShareAccess,
                CreateDisposition, CreateOptions);
}

// An open is a create with the disposition fixed to FILE_OPEN, so a missing file is an error and
// is not created. File attributes matter only for a new file, hence the 0.
NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
  return Create(Caller::Client, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, 0, ShareAccess, FILE_OPEN,
                OpenOptions);
}

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key) {
  return Transfer(Caller::Client, IoDirection::Read, FileHandle, IoStatusBlock, Buffer, Length, ByteOffset);
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
  return Transfer(Caller::Client, IoDirection::Write, FileHandle, IoStatusBlock, Buffer, Length, ByteOffset);
}

// Takes the same steps as Transfer, but also gives FileWrite the caller's pacer, which Transfer
// leaves at its default. The pacer is passed by address and stays owned by the caller.
NTSTATUS NtWriteFilePaced(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                          PLARGE_INTEGER ByteOffset, TransferPacer& pacer) {
  if (!IoStatusBlock) return STATUS_ACCESS_VIOLATION;
  std::shared_ptr<FileObj> f;
  NTSTATUS st = GetFile(FileHandle, Caller::Client, f);
  if (!NT_SUCCESS(st)) return st;
  return FileWrite(*f, Buffer, Length, ByteOffset, IoStatusBlock, &pacer);
}

// The reading counterpart of NtWriteFilePaced; piece and disks go to FileRead unchanged.
NTSTATUS NtReadFilePaced(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                         PLARGE_INTEGER ByteOffset, std::size_t piece, bool disks, TransferPacer& pacer) {
  if (!IoStatusBlock) return STATUS_ACCESS_VIOLATION;
  std::shared_ptr<FileObj> f;
  NTSTATUS st = GetFile(FileHandle, Caller::Client, f);
  if (!NT_SUCCESS(st)) return st;
  return FileRead(*f, Buffer, Length, ByteOffset, IoStatusBlock, &pacer, piece, disks);
}

// Reads a device's change counter through a client handle. A bad handle, a file that is not a
// device and a file object without a device all give 0, so 0 alone does not prove that a device
// exists and is unchanged.
uint64_t DeviceChangeCount(HANDLE h) {
  std::shared_ptr<FileObj> f;
  // The order matters: f is still null when GetFile fails, and the short circuit keeps it from
  // being dereferenced.
  if (!NT_SUCCESS(GetFile(h, Caller::Client, f)) || f->fileKind != FileKind::Device || !f->device) return 0;
  // Relaxed order gives an untorn count but orders no other memory, so a changed value must not be
  // taken as a sign that related data is already visible.
  return f->device->changes.load(std::memory_order_relaxed);
}

NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
  return WithFile(Caller::Client, FileHandle, IoStatusBlock, [&](FileObj& f) { return FileFlush(f, IoStatusBlock); });
}

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
  return Control(Caller::Client, ControlKind::Device, FileHandle, IoStatusBlock, IoControlCode, InputBuffer,
                 InputBufferLength, OutputBuffer, OutputBufferLength);
}

NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
  return Control(Caller::Client, ControlKind::FileSystem, FileHandle, IoStatusBlock, FsControlCode, InputBuffer,
                 InputBufferLength, OutputBuffer, OutputBufferLength);
}

NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  return WithFile(Caller::Client, FileHandle, IoStatusBlock,
                  [&](FileObj& f) { return FileQueryInfo(f, FileInformation, Length, FileInformationClass, IoStatusBlock); });
}

NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
  return WithFile(Caller::Client, FileHandle, IoStatusBlock,
                  [&](FileObj& f) { return FileSetInfo(f, FileInformation, Length, FileInformationClass, IoStatusBlock); });
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
  return WithFile(Caller::Client, FileHandle, IoStatusBlock,
                  [&](FileObj& f) { return FileQueryVolume(f, FsInformation, Length, FsInformationClass, IoStatusBlock); });
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

extern "C" {

// Uses Caller::Kernel, so the handle is inserted as a kernel handle; the other Zw* services here
// look handles up with the same flag. The using directive above makes Create and Caller reachable
// from outside their namespace.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
  return Create(Caller::Kernel, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, FileAttributes, ShareAccess,
                CreateDisposition, CreateOptions);
}

NTSTATUS IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                      CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters, ULONG Options) {
  // Only ordinary files can be created this way. Named pipe and mailslot types are refused before
  // any other argument is looked at, so even null pointers yield STATUS_NOT_SUPPORTED in that
  // case.
  if (CreateFileType != CreateFileTypeNone) return STATUS_NOT_SUPPORTED;
  // The one Options bit that counts here becomes ignoreShare, which the other create and open
  // services leave false. ShareAccess must still hold valid flags, since Create tests it
  // regardless.
  return Create(Caller::Kernel, FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, FileAttributes, ShareAccess,
                Disposition, CreateOptions, (Options & IO_IGNORE_SHARE_ACCESS_CHECK) != 0);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  return Transfer(Caller::Kernel, IoDirection::Read, FileHandle, IoStatusBlock, Buffer, Length, ByteOffset);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
  return Transfer(Caller::Kernel, IoDirection::Write, FileHandle, IoStatusBlock, Buffer, Length, ByteOffset);
}

// Differs from NtFlushBuffersFile only in the handle lookup; the flush itself is the same
// FileFlush.
NTSTATUS ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
  return WithFile(Caller::Kernel, FileHandle, IoStatusBlock, [&](FileObj& f) { return FileFlush(f, IoStatusBlock); });
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  return WithFile(Caller::Kernel, FileHandle, IoStatusBlock,
                  [&](FileObj& f) { return FileQueryInfo(f, FileInformation, Length, FileInformationClass, IoStatusBlock); });
}

}  // extern "C"
