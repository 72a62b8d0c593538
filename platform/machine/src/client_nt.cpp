// client_nt.cpp - the NT system services of a client process (the ntdll
// role): each call is marshalled to the machine, which runs it in the
// kernel for this process.
//
// A read, write or control request with an event or a completion routine is
// overlapped (client_overlapped.h): on a file opened without
// FILE_SYNCHRONOUS_IO_* it runs on the process's I/O threads and the call
// returns STATUS_PENDING. Without either it is made at once, whatever the
// file's mode (a request that completes at once, as Windows may complete
// any). Events and waits are the process's own (client_waits.h).
#include <cstring>

#include "client_connection.h"
#include "client_io_pool.h"
#include "client_overlapped.h"
#include "client_waits.h"
#include "ring.h"
#include "window.h"
#include "ntsyscall.h"

namespace {

namespace wire = tarn::wire;
using tarn::client::Call;

// The framing's own statuses are the kernel's.
static_assert(wire::kStatusInvalidParameter == static_cast<std::uint32_t>(STATUS_INVALID_PARAMETER));
// With the values equal, Status() can hand a framing status to the caller by a plain cast, with no
// translation table. A value that drifts apart stops the build.
static_assert(wire::kStatusInvalidSystemService == static_cast<std::uint32_t>(STATUS_INVALID_SYSTEM_SERVICE));
static_assert(wire::kStatusAccessDenied == static_cast<std::uint32_t>(STATUS_ACCESS_DENIED));
static_assert(wire::kStatusPortDisconnected == static_cast<std::uint32_t>(STATUS_PORT_DISCONNECTED));
static_assert(wire::kStatusInsufficientResources == static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES));

// Handles travel as 64-bit numbers; ToHandle is the way back.
std::uint64_t H(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }
HANDLE ToHandle(std::uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v)); }

// Length and MaximumLength count bytes, so a string of 16-bit units must have an even Length.
// Length 6 with MaximumLength 8 is a valid string of 3 units; Length 5 is refused. NULL passes as
// a missing string, so a caller that needs one must test for NULL itself. A NULL Buffer is fine
// only when Length is 0.
bool ValidString(const UNICODE_STRING* s) {
  return s == nullptr || (s->Length % 2 == 0 && s->Length <= s->MaximumLength &&
                          (s->Length == 0 || s->Buffer != nullptr));
}

// Borrows the caller's buffer without a copy and relies on ValidString having passed. The text
// need not end in a NUL; its end comes from Length alone. A missing and an empty string look the
// same here, and Optional tells them apart.
std::u16string_view View(const UNICODE_STRING* s) {
  if (s == nullptr || s->Length == 0) return {};
  return {s->Buffer, static_cast<std::size_t>(s->Length / 2)};
}

// A NULL pointer becomes no string and a zero Length an empty string, two different things in the
// message. The text is copied, so the request does not depend on the caller's buffer.
wire::String Optional(const UNICODE_STRING* s) {
  if (s == nullptr) return std::nullopt;
  return std::u16string(View(s));
}

// Empty when the attributes are missing or their name is not a valid
// counted string.
std::optional<wire::ObjectAttributes> Attributes(const OBJECT_ATTRIBUTES* oa) {
  // A NULL ObjectName is valid and travels as a missing name; only NULL attributes or a malformed
  // name make the result empty.
  if (oa == nullptr || !ValidString(oa->ObjectName)) return std::nullopt;
  return wire::ObjectAttributes(H(oa->RootDirectory), oa->Attributes, Optional(oa->ObjectName));
}

// Lets the message tell a NULL pointer from a buffer of length 0 or a value of 0.
std::uint32_t Flag(const void* p) { return p != nullptr ? 1 : 0; }

NTSTATUS Status(std::uint32_t s) { return static_cast<NTSTATUS>(s); }

// A missing block is ignored, so the callers need no test of their own at this point. Information
// is narrowed to the pointer size of this process.
void SetIosb(PIO_STATUS_BLOCK iosb, std::uint32_t status, std::uint64_t info) {
  if (iosb == nullptr) return;
  iosb->Status = Status(status);
  iosb->Information = static_cast<ULONG_PTR>(info);
}

// Copies a reply blob into a caller buffer of `capacity` bytes.
void CopyOut(const wire::Bytes& blob, void* out, ULONG capacity) {
  // The smaller of the two sizes wins: a blob of 100 bytes into a capacity of 64 copies 64.
  // Nothing here reports the cut; the caller learns the size from Information or the result length
  // of the same reply.
  std::size_t n = blob.size() < capacity ? blob.size() : capacity;
  if (n > 0 && out != nullptr) std::memcpy(out, blob.data(), n);
}

// The shared body of the opens that need only an access mask and a name: keys, mutants and
// symbolic links. Attributes are mandatory here, unlike in NtCreateMutant.
template <wire::Op kOp>
NTSTATUS OpenByName(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES oa) {
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  auto attributes = Attributes(oa);
  if (!attributes) return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::OpenByName<kOp>{.access = access, .object = std::move(*attributes)});
  // Without a reply there are no fields to read, so the caller's handle stays untouched. With one,
  // the handle is stored whatever the status says.
  if (!r.replied()) return Status(r.status);
  *handle = ToHandle(r.fields.handle);
  return Status(r.status);
}

// Makes the request and waits for its reply on the calling thread, which is the caller's own or,
// for an overlapped request, the one that runs the function given to StartOverlapped. The
// arguments must have passed the checks in Control.
template <wire::Op kOp>
NTSTATUS ControlNow(HANDLE file, PIO_STATUS_BLOCK iosb, ULONG code, PVOID in, ULONG inLength, PVOID out,
                    ULONG outLength) {
  tarn::client::WindowIo io;
  // Only the output is offered to the window; the input travels inside the request, and so io.in
  // stays NULL.
  io.out = out;
  io.outCapacity = outLength;
  // The two flags keep a NULL buffer apart from one of length 0, which the lengths alone could not
  // show.
  auto r = Call(wire::ControlRequest<kOp>{.handle = H(file),
                                          .code = code,
                                          .hasInput = Flag(in),
                                          .input = wire::Bytes(in, inLength),
                                          .hasOutput = Flag(out),
                                          .outputLength = outLength},
                &io);
  if (!r.replied()) return Status(r.status);
  SetIosb(iosb, r.fields.iosbStatus, r.fields.iosbInformation);
  // With inWindow set, the call has already copied the bytes to out through io. Otherwise they
  // came inside the reply and are copied here.
  if (r.fields.inWindow == 0) CopyOut(r.fields.data, out, outLength);
  return Status(r.status);
}

template <wire::Op kOp>
NTSTATUS Control(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext, PIO_STATUS_BLOCK iosb,
                 ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength) {
  // Handles of objects kept in this process mean nothing to the machine, so they are turned away
  // before anything is sent.
  if (tarn::client::IsOwnHandle(file)) return STATUS_OBJECT_TYPE_MISMATCH;
  // A NULL buffer is accepted only with length 0. The block is required in every case, since it is
  // where the result is reported.
  if (iosb == nullptr || (in == nullptr && inLength != 0) || (out == nullptr && outLength != 0))
    return STATUS_INVALID_PARAMETER;
  // Checked before a request is built, so no message carries or asks for more than kMaxTransfer
  // bytes.
  if (inLength > wire::kMaxTransfer || outLength > wire::kMaxTransfer) return STATUS_INVALID_PARAMETER;
  if (event == nullptr && apc == nullptr) return ControlNow<kOp>(file, iosb, code, in, inLength, out, outLength);
  // The capture copies the pointers, not what they point to: the caller must keep in, out and iosb
  // valid until the request completes. The function reports into the block it is handed, not into
  // the caller's iosb directly; passing the block on is left to StartOverlapped.
  return tarn::client::StartOverlapped(file, event, apc, apcContext, iosb, [=](IO_STATUS_BLOCK& io) {
    return ControlNow<kOp>(file, &io, code, in, inLength, out, outLength);
  });
}

// A transfer's offset and key, kept by value for a request that runs later.
struct Position {
  // With the flag, a missing offset and an offset of 0 remain different requests; hasKey does the
  // same for the key.
  bool hasOffset = false;
  std::uint64_t offset = 0;
  bool hasKey = false;
  std::uint32_t key = 0;
  // Reads both pointers at once, since the caller's variables may be gone by the time a pending
  // request runs. A NULL pointer gives a false flag and the value 0. A negative offset keeps its
  // bits: -1 becomes 0xFFFFFFFFFFFFFFFF.
  Position(const LARGE_INTEGER* at, const ULONG* k)
      : hasOffset(at != nullptr),
        offset(at ? static_cast<std::uint64_t>(at->QuadPart) : 0),
        hasKey(k != nullptr),
        key(k ? *k : 0) {}
};

// Has the signature of TransferFn, so that Transfer can run it at once or later. It waits for the
// reply either way.
NTSTATUS ReadNow(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, const Position& at) {
  tarn::client::WindowIo io;
  io.out = buffer;
  // Limits what the window may copy to the caller's buffer, whatever size the reply gives.
  io.outCapacity = length;
  io.pipelined = true;  // the machine decides whether the read comes in chunks
  auto r = Call(wire::NtReadFileRequest{.handle = H(file),
                                        .hasOffset = at.hasOffset ? 1u : 0u,
                                        .offset = at.offset,
                                        .length = length,
                                        .hasKey = at.hasKey ? 1u : 0u,
                                        .key = at.key},
                &io);
  if (!r.replied()) return Status(r.status);
  SetIosb(iosb, r.fields.iosbStatus, r.fields.iosbInformation);
  // Only data that came inside the reply is left to copy; bytes from the window are already in
  // buffer.
  if (r.fields.inWindow == 0) CopyOut(r.fields.data, buffer, length);
  return Status(r.status);
}

// A write request's bytes beside its data: op, handle, offset, key and
// lengths, with room to spare.
constexpr std::size_t kWriteFields = 64;
// The most a write's reply takes.
const std::size_t kWriteReply = tarn::client::ReplyBound(wire::NtWriteFileRequest{});

// Chooses how the data travels. A write the ring should take, an empty one, one larger than the
// window or one on a connection without a window carries its bytes in the request; the others put
// them in the window. Like ReadNow it fits TransferFn and waits for its reply.
NTSTATUS WriteNow(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, const Position& at) {
  // Bulk data goes through the window when the connection has one; data
  // of a call that goes through the ring travels in the request (the ring's
  // takers have no window).
  const bool inRing = tarn::client::RingWanted(length + kWriteFields, kWriteReply);
  // The ring test comes first because it rules the window out. It was asked about the whole
  // message and not the data alone: a write of 4096 bytes is counted as 4096 + 64 = 4160.
  bool viaWindow = !inRing && length > 0 && length <= wire::kWindowSize && tarn::client::HasWindow();
  tarn::client::WindowIo io;
  // Otherwise io stays empty and the call copies nothing into the window.
  if (viaWindow) {
    io.in = buffer;
    io.inLength = length;
    io.pipelined = true;  // the machine may take the chunks as they come
  }
  // The data is named in one place only. Through the window, data is empty and windowLength is the
  // length; in the request, data holds the bytes and windowLength is 0. Setting both would
  // describe the same bytes twice.
  auto r = Call(wire::NtWriteFileRequest{.handle = H(file),
                                         .hasOffset = at.hasOffset ? 1u : 0u,
                                         .offset = at.offset,
                                         .data = wire::Bytes(buffer, viaWindow ? 0 : length),
                                         .hasKey = at.hasKey ? 1u : 0u,
                                         .key = at.key,
                                         .windowLength = viaWindow ? length : 0},
                &io);
  if (!r.replied()) return Status(r.status);
  // No data comes back from a write, so the block is all there is to fill.
  SetIosb(iosb, r.fields.iosbStatus, r.fields.iosbInformation);
  return Status(r.status);
}

using TransferFn = NTSTATUS (*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, const Position&);

// The common front of NtReadFile and NtWriteFile: it checks the arguments, then runs `now` on this
// thread or hands it to StartOverlapped. ReadNow and WriteNow repeat none of these checks.
NTSTATUS Transfer(TransferFn now, HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                  PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, PLARGE_INTEGER byteOffset, PULONG key) {
  if (tarn::client::IsOwnHandle(file)) return STATUS_OBJECT_TYPE_MISMATCH;
  if (iosb == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  if (length > wire::kMaxTransfer) return STATUS_INVALID_PARAMETER;
  // Taken before the choice below, so both ways use the same copy and nothing reads byteOffset or
  // key afterwards.
  const Position at(byteOffset, key);
  // With neither an event nor a routine to announce completion, the caller waits here for the
  // result.
  if (event == nullptr && apc == nullptr) return now(file, iosb, buffer, length, at);
  // A file opened for asynchronous I/O has no position that requests in
  // flight could share: an overlapped transfer names its offset, as Windows
  // requires.
  if (byteOffset == nullptr) {
    // Refused only when the file is known to be asynchronous. A handle this process has no record
    // of goes on, as does a synchronous file, whose transfers may leave the offset out.
    auto state = tarn::client::FindFile(file);
    if (state && !state->synchronous) return STATUS_INVALID_PARAMETER;
  }
  // The Position is captured by value, but buffer and iosb are captured as pointers and must stay
  // valid until completion.
  return tarn::client::StartOverlapped(file, event, apc, apcContext, iosb, [=](IO_STATUS_BLOCK& io) {
    return now(file, &io, buffer, length, at);
  });
}

// Remembers a file handle this process opened, and whether its requests
// are synchronous.
void NoteOpened(NTSTATUS status, HANDLE h, ULONG options) {
  // Either of the two flags makes the file synchronous; with neither, Transfer demands an offset
  // for overlapped requests. A failed open records nothing, since its handle value names no file.
  if (NT_SUCCESS(status))
    tarn::client::NoteFile(h, (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0);
}

// The shared body of the file and volume queries. The data comes back inside the reply, as no
// WindowIo is given, so CopyOut is always the step that fills the buffer.
template <wire::Op kOp>
NTSTATUS QueryInto(HANDLE h, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length, ULONG cls) {
  // A NULL buffer with length 0 passes here; judging whether the length suits the class is left to
  // the machine.
  if (iosb == nullptr || (buffer == nullptr && length != 0) || length > wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::QueryFileRequest<kOp>{.handle = H(h), .length = length, .infoClass = cls});
  if (!r.replied()) return Status(r.status);
  SetIosb(iosb, r.fields.iosbStatus, r.fields.iosbInformation);
  CopyOut(r.fields.data, buffer, length);
  return Status(r.status);
}

// The shared body of the key and value enumerations. The caller steps index itself; no position is
// kept here between calls.
template <wire::Op kOp>
NTSTATUS Enumerate(HANDLE key, ULONG index, ULONG cls, PVOID info, ULONG length, PULONG resultLength) {
  // resultLength is mandatory, as it is written on every reply, also one with a failing status.
  // That is how a caller with too small a buffer, or none, can learn the size to bring.
  if (resultLength == nullptr || (info == nullptr && length != 0) || length > wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::EnumerateRequest<kOp>{.handle = H(key), .index = index, .infoClass = cls, .length = length});
  if (!r.replied()) return Status(r.status);
  *resultLength = r.fields.resultLength;
  CopyOut(r.fields.data, info, length);
  return Status(r.status);
}

}  // namespace

NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
  // Tests the pointers before the request goes out. Finding a NULL FileHandle only after the reply
  // would leave a file open in the machine with nobody holding its handle.
  if (FileHandle == nullptr || IoStatusBlock == nullptr || (EaBuffer == nullptr && EaLength != 0) ||
      EaLength > wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  auto attributes = Attributes(ObjectAttributes);
  if (!attributes) return STATUS_INVALID_PARAMETER;
  // hasAllocation keeps a missing size apart from a size of 0. The name and the extended
  // attributes go along in the same message.
  auto r = Call(wire::NtCreateFileRequest{
      .access = DesiredAccess,
      .object = std::move(*attributes),
      .hasAllocation = Flag(AllocationSize),
      .allocation = AllocationSize ? static_cast<std::uint64_t>(AllocationSize->QuadPart) : 0,
      .fileAttributes = FileAttributes,
      .share = ShareAccess,
      .disposition = CreateDisposition,
      .options = CreateOptions,
      .ea = wire::Bytes(EaBuffer, EaLength)});
  // Without a reply, neither the handle nor the block is written, and the file is not recorded.
  if (!r.replied()) return Status(r.status);
  *FileHandle = ToHandle(r.fields.handle);
  SetIosb(IoStatusBlock, r.fields.iosbStatus, r.fields.iosbInformation);
  // Must follow the store above, because it records the value now in *FileHandle. Without the
  // record, Transfer could not tell an asynchronous file and NtClose would not cancel its queued
  // requests.
  NoteOpened(Status(r.status), *FileHandle, CreateOptions);
  return Status(r.status);
}

// The same path as NtCreateFile, without allocation size, attributes, disposition and extended
// attributes, which an open of an existing file does not need.
NTSTATUS NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
  if (FileHandle == nullptr || IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
  auto attributes = Attributes(ObjectAttributes);
  if (!attributes) return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::NtOpenFileRequest{
      .access = DesiredAccess, .object = std::move(*attributes), .share = ShareAccess, .options = OpenOptions});
  // As in NtCreateFile, the outputs are written only from a reply.
  if (!r.replied()) return Status(r.status);
  *FileHandle = ToHandle(r.fields.handle);
  SetIosb(IoStatusBlock, r.fields.iosbStatus, r.fields.iosbInformation);
  NoteOpened(Status(r.status), *FileHandle, OpenOptions);
  return Status(r.status);
}

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG Key) {
  // Argument checks and the choice between an immediate and an overlapped request are made in
  // Transfer; only ReadNow is specific to reading.
  return Transfer(ReadNow, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset,
                  Key);
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG Key) {
  // Shares the offset and completion rules of NtReadFile; WriteNow then decides whether the data
  // goes through the window.
  return Transfer(WriteNow, FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, Buffer, Length, ByteOffset,
                  Key);
}

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID InputBuffer,
                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
  // Differs from NtFsControlFile only in the op, which is fixed at compile time and reaches the
  // request through ControlNow.
  return Control<wire::Op::kNtDeviceIoControlFile>(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                                                   IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                                   OutputBufferLength);
}

NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength) {
  return Control<wire::Op::kNtFsControlFile>(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock,
                                             FsControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                             OutputBufferLength);
}

NTSTATUS NtQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
  // The information class is passed on as a number and not checked here, so an unknown class is
  // answered by the machine.
  return QueryInto<wire::Op::kNtQueryInformationFile>(FileHandle, IoStatusBlock, FileInformation, Length,
                                                      static_cast<ULONG>(FileInformationClass));
}

NTSTATUS NtSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass) {
  // The same limits as in QueryInto, but for data going out: they must hold before the bytes are
  // put into the request.
  if (IoStatusBlock == nullptr || (FileInformation == nullptr && Length != 0) || Length > wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::NtSetInformationFileRequest{.handle = H(FileHandle),
                                                  .data = wire::Bytes(FileInformation, Length),
                                                  .infoClass = static_cast<ULONG>(FileInformationClass)});
  if (!r.replied()) return Status(r.status);
  // Setting returns no data; the block and the status are the whole result.
  SetIosb(IoStatusBlock, r.fields.iosbStatus, r.fields.iosbInformation);
  return Status(r.status);
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
  return QueryInto<wire::Op::kNtQueryVolumeInformationFile>(FileHandle, IoStatusBlock, FsInformation, Length,
                                                            static_cast<ULONG>(FsInformationClass));
}

NTSTATUS NtClose(HANDLE Handle) {
  // Objects kept in this process are closed here and never reach the machine.
  if (tarn::client::IsOwnHandle(Handle)) return tarn::client::CloseOwn(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
  // Only recorded files can have queued requests to cancel. Other handles, such as keys and
  // mutants, go straight to the request below.
  if (tarn::client::FindFile(Handle)) {
    // Its requests that have not started yet end as cancelled, as closing a
    // file's last handle cancels its requests; those in the machine run to
    // their end. Forgotten before the machine may hand the value out again.
    tarn::client::CancelQueuedIo(H(Handle), true);
    // Comes before the close request on purpose: once the machine has closed the handle, another
    // thread's open may receive the same value, and forgetting it then would drop the new file's
    // record. The record is gone even if the close fails.
    tarn::client::ForgetFile(Handle);
  }
  // No field of the reply is used, so its status serves for every outcome.
  return Status(Call(wire::NtCloseRequest{.handle = H(Handle)}).status);
}

// Has no event or completion routine to take, so it always waits for the reply on the calling
// thread.
NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
  if (IoStatusBlock == nullptr) return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::NtFlushBuffersFileRequest{.handle = H(FileHandle)});
  if (!r.replied()) return Status(r.status);
  SetIosb(IoStatusBlock, r.fields.iosbStatus, r.fields.iosbInformation);
  return Status(r.status);
}

NTSTATUS NtCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  // Class may be NULL, which ValidString accepts, and then travels as a missing string.
  if (KeyHandle == nullptr || !ValidString(Class)) return STATUS_INVALID_PARAMETER;
  auto attributes = Attributes(ObjectAttributes);
  if (!attributes) return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::NtCreateKeyRequest{.access = DesiredAccess,
                                         .object = std::move(*attributes),
                                         .titleIndex = TitleIndex,
                                         .keyClass = Optional(Class),
                                         .options = CreateOptions});
  if (!r.replied()) return Status(r.status);
  *KeyHandle = ToHandle(r.fields.handle);
  // Written only when the key was opened or created, and only if the caller asked. The handle
  // above is stored on any reply.
  if (Disposition != nullptr && NT_SUCCESS(Status(r.status))) *Disposition = r.fields.disposition;
  return Status(r.status);
}

NTSTATUS NtOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  return OpenByName<wire::Op::kNtOpenKey>(KeyHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  // A NULL ValueName passes and travels as a missing name, distinct from an empty one. Data may be
  // NULL only when DataSize is 0.
  if (!ValidString(ValueName) || (Data == nullptr && DataSize != 0) || DataSize > wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::NtSetValueKeyRequest{.handle = H(KeyHandle),
                                           .valueName = Optional(ValueName),
                                           .titleIndex = TitleIndex,
                                           .type = Type,
                                           .data = wire::Bytes(Data, DataSize)});
  // Nothing but a status comes back, so there is no test for a reply: a refused or unreachable
  // call has its reason in the same place.
  return Status(r.status);
}

NTSTATUS NtQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  // As in Enumerate, a caller may pass no buffer and length 0 to ask for the size, but must give
  // ResultLength.
  if (!ValidString(ValueName) || ResultLength == nullptr || (KeyValueInformation == nullptr && Length != 0) ||
      Length > wire::kMaxTransfer)
    return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::NtQueryValueKeyRequest{.handle = H(KeyHandle),
                                             .valueName = Optional(ValueName),
                                             .infoClass = static_cast<ULONG>(KeyValueInformationClass),
                                             .length = Length});
  // Past this line ResultLength is written even if the status is a failure, and CopyOut then
  // copies as much of the returned data as fits.
  if (!r.replied()) return Status(r.status);
  *ResultLength = r.fields.resultLength;
  CopyOut(r.fields.data, KeyValueInformation, Length);
  return Status(r.status);
}

NTSTATUS NtDeleteKey(HANDLE KeyHandle) {
  return Status(Call(wire::NtDeleteKeyRequest{.handle = H(KeyHandle)}).status);
}

NTSTATUS NtDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  // Refuses a malformed name before Optional copies it, since View trusts Length and Buffer.
  if (!ValidString(ValueName)) return STATUS_INVALID_PARAMETER;
  return Status(
      Call(wire::NtDeleteValueKeyRequest{.handle = H(KeyHandle), .valueName = Optional(ValueName)}).status);
}

NTSTATUS NtEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  return Enumerate<wire::Op::kNtEnumerateKey>(KeyHandle, Index, static_cast<ULONG>(KeyInformationClass),
                                              KeyInformation, Length, ResultLength);
}

NTSTATUS NtEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  return Enumerate<wire::Op::kNtEnumerateValueKey>(KeyHandle, Index, static_cast<ULONG>(KeyValueInformationClass),
                                                   KeyValueInformation, Length, ResultLength);
}

NTSTATUS NtCreateMutant(PHANDLE MutantHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                        BOOLEAN InitialOwner) {
  if (MutantHandle == nullptr) return STATUS_INVALID_PARAMETER;
  // An unnamed mutant has no attributes at all.
  wire::ObjectAttributes attributes;
  // Missing attributes leave the default ones in place, while attributes that are given must still
  // be valid: a malformed name is an error and does not turn the mutant into an unnamed one.
  if (ObjectAttributes != nullptr) {
    auto given = Attributes(ObjectAttributes);
    if (!given) return STATUS_INVALID_PARAMETER;
    attributes = std::move(*given);
  }
  auto r = Call(wire::NtCreateMutantRequest{
      .access = DesiredAccess, .object = std::move(attributes), .initialOwner = InitialOwner});
  if (!r.replied()) return Status(r.status);
  *MutantHandle = ToHandle(r.fields.handle);
  return Status(r.status);
}

NTSTATUS NtOpenMutant(PHANDLE MutantHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  // Opening always needs a name, so OpenByName refuses the NULL attributes that NtCreateMutant
  // accepts.
  return OpenByName<wire::Op::kNtOpenMutant>(MutantHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtReleaseMutant(HANDLE MutantHandle, PLONG PreviousCount) {
  auto r = Call(wire::NtReleaseMutantRequest{.handle = H(MutantHandle)});
  if (!r.replied()) return Status(r.status);
  // The previous count is optional for the caller and means something only after a release that
  // worked; otherwise the caller's variable is left alone.
  if (PreviousCount != nullptr && NT_SUCCESS(Status(r.status)))
    *PreviousCount = static_cast<LONG>(r.fields.previousCount);
  return Status(r.status);
}

NTSTATUS NtOpenSymbolicLinkObject(PHANDLE LinkHandle, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes) {
  return OpenByName<wire::Op::kNtOpenSymbolicLinkObject>(LinkHandle, DesiredAccess, ObjectAttributes);
}

NTSTATUS NtQuerySymbolicLinkObject(HANDLE LinkHandle, PUNICODE_STRING LinkTarget, PULONG ReturnedLength) {
  // A NULL Buffer is accepted with MaximumLength 0, which asks only for the length of the target.
  if (LinkTarget == nullptr || (LinkTarget->Buffer == nullptr && LinkTarget->MaximumLength != 0))
    return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::NtQuerySymbolicLinkObjectRequest{.handle = H(LinkHandle),
                                                       .bufferBytes = LinkTarget->MaximumLength});
  if (!r.replied()) return Status(r.status);
  // Set on any reply, before the status is looked at, so that a caller whose buffer was too small
  // learns the needed length.
  if (ReturnedLength != nullptr) *ReturnedLength = r.fields.returnedLength;
  // The target may be missing even in a successful reply; LinkTarget then stays as it was.
  if (NT_SUCCESS(Status(r.status)) && r.fields.target) {
    const std::u16string& t = *r.fields.target;
    // UNICODE_STRING lengths count bytes: a target of 10 units needs 20, which fits a
    // MaximumLength of 20 but not one of 18.
    std::size_t bytes = t.size() * 2;
    // Checked against the caller's buffer itself and not left to the status. On this way out
    // Length is unchanged.
    if (bytes > LinkTarget->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    if (bytes > 0) std::memcpy(LinkTarget->Buffer, t.data(), bytes);
    // Fits a USHORT, since it is no larger than MaximumLength, which is one. No terminator is
    // added; the end of the text is known from Length alone.
    LinkTarget->Length = static_cast<USHORT>(bytes);
  }
  return Status(r.status);
}

NTSTATUS NtQuerySystemTime(PLARGE_INTEGER SystemTime) {
  if (SystemTime == nullptr) return STATUS_INVALID_PARAMETER;
  auto r = Call(wire::NtQuerySystemTimeRequest{});
  // Without a reply the caller's time is left unchanged and only the status tells of the failure.
  if (!r.replied()) return Status(r.status);
  SystemTime->QuadPart = static_cast<LONGLONG>(r.fields.time);
  return Status(r.status);
}

NTSTATUS NtLoadDriver(PUNICODE_STRING DriverServiceName) {
  // NULL needs a test of its own, because ValidString takes it for an allowed missing string and a
  // driver cannot be loaded without its key.
  if (DriverServiceName == nullptr || !ValidString(DriverServiceName)) return STATUS_INVALID_PARAMETER;
  // The name is copied by its Length, so it need not be terminated. An empty name is sent as such
  // and answered by the machine.
  return Status(Call(wire::NtLoadDriverRequest{.serviceKey = std::u16string(View(DriverServiceName))}).status);
}

NTSTATUS NtUnloadDriver(PUNICODE_STRING DriverServiceName) {
  // The same conditions as for NtLoadDriver: a name must be given and be well formed.
  if (DriverServiceName == nullptr || !ValidString(DriverServiceName)) return STATUS_INVALID_PARAMETER;
  return Status(Call(wire::NtUnloadDriverRequest{.serviceKey = std::u16string(View(DriverServiceName))}).status);
}
