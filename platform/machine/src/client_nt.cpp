// client_nt.cpp - the NT system services of a client process (the ntdll
// role): each call is marshalled to the machine, which runs it in the
// kernel for this process.
#include <cstring>

#include "client_connection.h"
#include "window.h"
#include "ntsyscall.h"

namespace {

using tarn::client::Call;
using tarn::client::CallResult;
using tarn::client::Reply;
using tarn::wire::Op;
using tarn::wire::Writer;

std::uint64_t H(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }
HANDLE ToHandle(std::uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v)); }

bool ValidString(const UNICODE_STRING* s) {
  return s == nullptr || (s->Length % 2 == 0 && s->Length <= s->MaximumLength &&
                          (s->Length == 0 || s->Buffer != nullptr));
}

std::u16string_view View(const UNICODE_STRING* s) {
  if (s == nullptr || s->Length == 0) return {};
  return {s->Buffer, static_cast<std::size_t>(s->Length / 2)};
}

std::optional<std::u16string_view> Optional(const UNICODE_STRING* s) {
  if (s == nullptr) return std::nullopt;
  return View(s);
}

// "qus": root directory, attributes, name.
bool PutAttributes(Writer& w, const OBJECT_ATTRIBUTES* oa) {
  if (oa == nullptr || !ValidString(oa->ObjectName)) return false;
  w.u64(H(oa->RootDirectory)).u32(oa->Attributes).str(Optional(oa->ObjectName));
  return true;
}

NTSTATUS Status(std::uint32_t s) { return static_cast<NTSTATUS>(s); }

// Runs the call; the reply fields are usable only when it returns true.
bool Run(Op op, const Writer& w, Reply& r) { return Call(op, w, r) == CallResult::kReplied; }

void SetIosb(PIO_STATUS_BLOCK iosb, std::uint32_t status, std::uint64_t info) {
  if (iosb == nullptr) return;
  iosb->Status = Status(status);
  iosb->Information = static_cast<ULONG_PTR>(info);
}

// Copies a reply blob into a caller buffer of `capacity` bytes.
void CopyOut(const std::string& blob, void* out, ULONG capacity) {
  std::size_t n = blob.size() < capacity ? blob.size() : capacity;
  if (n > 0 && out != nullptr) std::memcpy(out, blob.data(), n);
}

NTSTATUS OpenByName(Op op, PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES oa) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u32(access);
  if (!PutAttributes(w, oa)) return STATUS_INVALID_PARAMETER;
  Reply r;
  if (!Run(op, w, r)) return Status(r.status);
  *handle = ToHandle(r.fields.q(0));
  return Status(r.status);
}

NTSTATUS Control(Op op, HANDLE file, PIO_STATUS_BLOCK iosb, ULONG code, PVOID in, ULONG inLength, PVOID out,
                 ULONG outLength) {
  if (iosb == nullptr || (in == nullptr && inLength != 0) || (out == nullptr && outLength != 0))
    return STATUS_INVALID_PARAMETER;
  if (inLength > tarn::wire::kMaxTransfer || outLength > tarn::wire::kMaxTransfer) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(file)).u32(code).u32(in != nullptr).bytes(in, inLength).u32(out != nullptr).u32(outLength);
  Reply r;
  tarn::client::WindowIo io;
  io.out = out;
  io.outCapacity = outLength;
  io.flagField = 2;
  io.lengthField = 1;
  if (Call(op, w, r, &io) != CallResult::kReplied) return Status(r.status);
  SetIosb(iosb, r.fields.u(0), r.fields.q(1));
  if (r.fields.u(2) == 0) CopyOut(r.fields.blobs[0], out, outLength);
  return Status(r.status);
}

NTSTATUS QueryInto(Op op, HANDLE h, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, ULONG cls) {
  if (iosb == nullptr || (buffer == nullptr && length != 0) || length > tarn::wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(h)).u32(length).u32(cls);
  Reply r;
  if (!Run(op, w, r)) return Status(r.status);
  SetIosb(iosb, r.fields.u(0), r.fields.q(1));
  CopyOut(r.fields.blobs[0], buffer, length);
  return Status(r.status);
}

NTSTATUS Enumerate(Op op, HANDLE key, ULONG index, ULONG cls, PVOID info, ULONG length, PULONG resultLength) {
  if (resultLength == nullptr || (info == nullptr && length != 0) || length > tarn::wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(key)).u32(index).u32(cls).u32(length);
  Reply r;
  if (!Run(op, w, r)) return Status(r.status);
  *resultLength = r.fields.u(0);
  CopyOut(r.fields.blobs[0], info, length);
  return Status(r.status);
}

}  // namespace

NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
  if (FileHandle == nullptr || IoStatusBlock == nullptr || (EaBuffer == nullptr && EaLength != 0) ||
      EaLength > tarn::wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u32(DesiredAccess);
  if (!PutAttributes(w, ObjectAttributes)) return STATUS_INVALID_PARAMETER;
  w.u32(AllocationSize != nullptr).u64(AllocationSize ? static_cast<std::uint64_t>(AllocationSize->QuadPart) : 0);
  w.u32(FileAttributes).u32(ShareAccess).u32(CreateDisposition).u32(CreateOptions).bytes(EaBuffer, EaLength);
  Reply r;
  if (!Run(Op::kNtCreateFile, w, r)) return Status(r.status);
  *FileHandle = ToHandle(r.fields.q(0));
  SetIosb(IoStatusBlock, r.fields.u(1), r.fields.q(2));
  return Status(r.status);
}

NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
  if (FileHandle == nullptr || IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u32(DesiredAccess);
  if (!PutAttributes(w, ObjectAttributes)) return STATUS_INVALID_PARAMETER;
  w.u32(ShareAccess).u32(OpenOptions);
  Reply r;
  if (!Run(Op::kNtOpenFile, w, r)) return Status(r.status);
  *FileHandle = ToHandle(r.fields.q(0));
  SetIosb(IoStatusBlock, r.fields.u(1), r.fields.q(2));
  return Status(r.status);
}

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key) {
  // Requests are synchronous: there is no event to signal and no APC to queue.
  if (Event != nullptr || ApcRoutine != nullptr) return STATUS_NOT_SUPPORTED;
  if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
  if (Length > tarn::wire::kMaxTransfer) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(FileHandle)).u32(ByteOffset != nullptr).u64(ByteOffset ? static_cast<std::uint64_t>(ByteOffset->QuadPart) : 0);
  w.u32(Length).u32(Key != nullptr).u32(Key ? *Key : 0);
  Reply r;
  tarn::client::WindowIo io;
  io.out = Buffer;
  io.outCapacity = Length;
  io.flagField = 2;
  io.lengthField = 1;
  if (Call(Op::kNtReadFile, w, r, &io) != CallResult::kReplied) return Status(r.status);
  SetIosb(IoStatusBlock, r.fields.u(0), r.fields.q(1));
  if (r.fields.u(2) == 0) CopyOut(r.fields.blobs[0], Buffer, Length);
  return Status(r.status);
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
  if (Event != nullptr || ApcRoutine != nullptr) return STATUS_NOT_SUPPORTED;
  if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
  if (Length > tarn::wire::kMaxTransfer) return STATUS_INVALID_PARAMETER;
  // Bulk data goes through the window when the connection has one.
  bool viaWindow = Length > 0 && Length <= tarn::wire::kWindowSize && tarn::client::HasWindow();
  Writer w;
  w.u64(H(FileHandle)).u32(ByteOffset != nullptr).u64(ByteOffset ? static_cast<std::uint64_t>(ByteOffset->QuadPart) : 0);
  w.bytes(Buffer, viaWindow ? 0 : Length).u32(Key != nullptr).u32(Key ? *Key : 0).u32(viaWindow ? Length : 0);
  Reply r;
  tarn::client::WindowIo io;
  if (viaWindow) {
    io.in = Buffer;
    io.inLength = Length;
  }
  if (Call(Op::kNtWriteFile, w, r, &io) != CallResult::kReplied) return Status(r.status);
  SetIosb(IoStatusBlock, r.fields.u(0), r.fields.q(1));
  return Status(r.status);
}

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
  if (Event != nullptr || ApcRoutine != nullptr) return STATUS_NOT_SUPPORTED;
  return Control(Op::kNtDeviceIoControlFile, FileHandle, IoStatusBlock, IoControlCode, InputBuffer,
                 InputBufferLength, OutputBuffer, OutputBufferLength);
}

NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
  if (Event != nullptr || ApcRoutine != nullptr) return STATUS_NOT_SUPPORTED;
  return Control(Op::kNtFsControlFile, FileHandle, IoStatusBlock, FsControlCode, InputBuffer, InputBufferLength,
                 OutputBuffer, OutputBufferLength);
}

NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
  return QueryInto(Op::kNtQueryInformationFile, FileHandle, IoStatusBlock, FileInformation, Length,
                   static_cast<ULONG>(FileInformationClass));
}

NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
  if (IoStatusBlock == nullptr || (FileInformation == nullptr && Length != 0) || Length > tarn::wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(FileHandle)).bytes(FileInformation, Length).u32(static_cast<ULONG>(FileInformationClass));
  Reply r;
  if (!Run(Op::kNtSetInformationFile, w, r)) return Status(r.status);
  SetIosb(IoStatusBlock, r.fields.u(0), r.fields.q(1));
  return Status(r.status);
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
  return QueryInto(Op::kNtQueryVolumeInformationFile, FileHandle, IoStatusBlock, FsInformation, Length,
                   static_cast<ULONG>(FsInformationClass));
}

NTSTATUS NtClose(HANDLE Handle) {
  Writer w;
  w.u64(H(Handle));
  Reply r;
  Run(Op::kNtClose, w, r);
  return Status(r.status);
}

NTSTATUS NtCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  if (KeyHandle == nullptr || !ValidString(Class)) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u32(DesiredAccess);
  if (!PutAttributes(w, ObjectAttributes)) return STATUS_INVALID_PARAMETER;
  w.u32(TitleIndex).str(Optional(Class)).u32(CreateOptions);
  Reply r;
  if (!Run(Op::kNtCreateKey, w, r)) return Status(r.status);
  *KeyHandle = ToHandle(r.fields.q(0));
  if (Disposition != nullptr && NT_SUCCESS(Status(r.status))) *Disposition = r.fields.u(1);
  return Status(r.status);
}

NTSTATUS NtOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  return OpenByName(Op::kNtOpenKey, KeyHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  if (!ValidString(ValueName) || (Data == nullptr && DataSize != 0) || DataSize > tarn::wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(KeyHandle)).str(Optional(ValueName)).u32(TitleIndex).u32(Type).bytes(Data, DataSize);
  Reply r;
  Run(Op::kNtSetValueKey, w, r);
  return Status(r.status);
}

NTSTATUS NtQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  if (!ValidString(ValueName) || ResultLength == nullptr || (KeyValueInformation == nullptr && Length != 0) ||
      Length > tarn::wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(KeyHandle)).str(Optional(ValueName)).u32(static_cast<ULONG>(KeyValueInformationClass)).u32(Length);
  Reply r;
  if (!Run(Op::kNtQueryValueKey, w, r)) return Status(r.status);
  *ResultLength = r.fields.u(0);
  CopyOut(r.fields.blobs[0], KeyValueInformation, Length);
  return Status(r.status);
}

NTSTATUS NtDeleteKey(HANDLE KeyHandle) {
  Writer w;
  w.u64(H(KeyHandle));
  Reply r;
  Run(Op::kNtDeleteKey, w, r);
  return Status(r.status);
}

NTSTATUS NtDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  if (!ValidString(ValueName)) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(KeyHandle)).str(Optional(ValueName));
  Reply r;
  Run(Op::kNtDeleteValueKey, w, r);
  return Status(r.status);
}

NTSTATUS NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  return Enumerate(Op::kNtEnumerateKey, KeyHandle, Index, static_cast<ULONG>(KeyInformationClass), KeyInformation,
                   Length, ResultLength);
}

NTSTATUS NtEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  return Enumerate(Op::kNtEnumerateValueKey, KeyHandle, Index, static_cast<ULONG>(KeyValueInformationClass),
                   KeyValueInformation, Length, ResultLength);
}

NTSTATUS NtCreateMutant(PHANDLE MutantHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                        BOOLEAN InitialOwner) {
  if (MutantHandle == nullptr) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u32(DesiredAccess);
  // An unnamed mutant has no attributes at all.
  if (ObjectAttributes == nullptr) {
    w.u64(0).u32(0).str(std::optional<std::u16string_view>());
  } else if (!PutAttributes(w, ObjectAttributes)) {
    return STATUS_INVALID_PARAMETER;
  }
  w.u32(InitialOwner);
  Reply r;
  if (!Run(Op::kNtCreateMutant, w, r)) return Status(r.status);
  *MutantHandle = ToHandle(r.fields.q(0));
  return Status(r.status);
}

NTSTATUS NtOpenMutant(PHANDLE MutantHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  return OpenByName(Op::kNtOpenMutant, MutantHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtReleaseMutant(HANDLE MutantHandle, PLONG PreviousCount) {
  Writer w;
  w.u64(H(MutantHandle));
  Reply r;
  if (!Run(Op::kNtReleaseMutant, w, r)) return Status(r.status);
  if (PreviousCount != nullptr && NT_SUCCESS(Status(r.status))) *PreviousCount = static_cast<LONG>(r.fields.u(0));
  return Status(r.status);
}

NTSTATUS NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes) {
  return OpenByName(Op::kNtOpenSymbolicLinkObject, LinkHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
  if (LinkTarget == nullptr || (LinkTarget->Buffer == nullptr && LinkTarget->MaximumLength != 0))
    return STATUS_INVALID_PARAMETER;
  Writer w;
  w.u64(H(LinkHandle)).u32(LinkTarget->MaximumLength);
  Reply r;
  if (!Run(Op::kNtQuerySymbolicLinkObject, w, r)) return Status(r.status);
  if (ReturnedLength != nullptr) *ReturnedLength = r.fields.u(0);
  if (NT_SUCCESS(Status(r.status)) && r.fields.strs[0]) {
    const std::u16string& t = *r.fields.strs[0];
    std::size_t bytes = t.size() * 2;
    if (bytes > LinkTarget->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    if (bytes > 0) std::memcpy(LinkTarget->Buffer, t.data(), bytes);
    LinkTarget->Length = static_cast<USHORT>(bytes);
  }
  return Status(r.status);
}

NTSTATUS NtQuerySystemTime(PLARGE_INTEGER SystemTime) {
  if (SystemTime == nullptr) return STATUS_INVALID_PARAMETER;
  Writer w;
  Reply r;
  if (!Run(Op::kNtQuerySystemTime, w, r)) return Status(r.status);
  SystemTime->QuadPart = static_cast<LONGLONG>(r.fields.q(0));
  return Status(r.status);
}

NTSTATUS NtLoadDriver(PUNICODE_STRING DriverServiceName) {
  if (DriverServiceName == nullptr || !ValidString(DriverServiceName)) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.str(View(DriverServiceName));
  Reply r;
  Run(Op::kNtLoadDriver, w, r);
  return Status(r.status);
}

NTSTATUS NtUnloadDriver(PUNICODE_STRING DriverServiceName) {
  if (DriverServiceName == nullptr || !ValidString(DriverServiceName)) return STATUS_INVALID_PARAMETER;
  Writer w;
  w.str(View(DriverServiceName));
  Reply r;
  Run(Op::kNtUnloadDriver, w, r);
  return Status(r.status);
}
