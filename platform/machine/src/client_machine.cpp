// client_machine.cpp - the Tarn* calls of tarnclient.h: drive-letter
// definitions, the service control manager, process and machine information.
#include <cstring>
#include <string>

#include "client_connection.h"
#include "machine_root.h"
#include "tarnclient.h"

namespace {

namespace wire = tarn::wire;
using tarn::client::Answer;
using tarn::client::Call;
using tarn::client::CallResult;

// Statuses travel as unsigned 32-bit numbers. The cast keeps the bits, so 0xC000000D comes out as
// the negative value NT_SUCCESS rejects.
NTSTATUS Status(std::uint32_t s) { return static_cast<NTSTATUS>(s); }

// A name longer than a counted string can hold is refused, never cut short.
bool TooLong(const WCHAR* s) {
  // NULL counts as short enough. Whether a missing string is allowed is for each caller to decide.
  if (s == nullptr) return false;
  std::size_t n = 0;
  // The count stops at the first unit past the limit, so at most kMaxString + 1 units are read
  // even when no terminator turns up. A string of exactly kMaxString units passes.
  while (s[n] != 0)
    if (++n > wire::kMaxString) return true;
  return false;
}

// Folds TooLong over the arguments from left to right and stops at the first over-long one. NULL
// arguments are fine.
template <typename... S>
bool AnyTooLong(const S*... s) {
  return (TooLong(s) || ...);
}

// A NUL-terminated string or NULL as a message string (callers refuse the
// over-long ones first).
wire::String Str(const WCHAR* s) {
  // NULL and an empty string stay apart in the message: NULL becomes no string, L"" a string of
  // length 0.
  if (s == nullptr) return std::nullopt;
  return std::u16string(s);
}

// Handles cross the connection as 64-bit numbers whatever the pointer size here. Going through
// uintptr_t makes the trip back exact for a value that came from a pointer of this process.
std::uint64_t H(TARN_SC_HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }
TARN_SC_HANDLE ToSc(std::uint64_t v) { return reinterpret_cast<TARN_SC_HANDLE>(static_cast<std::uintptr_t>(v)); }

// A Win32-result call: an unreachable machine or a refused request becomes
// a Win32 error of its own.
template <class R>
bool Win32Result(const Answer<R>& r, ULONG& error) {
  // The result tells whether a reply came, not whether the call worked: a replied call can still
  // leave a nonzero error. Callers that read fields of a successful reply therefore test both the
  // result and error == 0.
  switch (r.result) {
    case CallResult::kReplied:
      error = r.status;
      return true;
    case CallResult::kRefused:
      // A refusal may carry an NTSTATUS, which is no Win32 error. Anything above 16 bits is turned
      // into one: 0xC000000D becomes TARN_ERROR_INVALID_PARAMETER, while 5 stays 5.
      error = r.status > 0xFFFF ? TARN_ERROR_INVALID_PARAMETER : r.status;
      return false;
    case CallResult::kUnreachable:
      error = TARN_ERROR_MACHINE_UNREACHABLE;
      return false;
  }
  // Reached only by a value outside the enumerators above; error is then left as the caller set
  // it.
  return false;
}

// A call that sends only a service-manager handle and returns only the
// Win32 error.
template <wire::Op kOp>
ULONG RunOnHandle(TARN_SC_HANDLE handle) {
  // The bool of Win32Result is dropped because no reply field is read here; e already holds the
  // op's status, the refusal or the unreachable error.
  ULONG e = 0;
  Win32Result(Call(wire::OnHandle<kOp>{.handle = H(handle)}), e);
  return e;
}

// With a buffer, the result tells the outcome by its size. A path of 10 characters needs 11 bytes:
// size 11 copies it and returns 10, below size; size 10 copies nothing and returns 11, above size.
// A NULL buffer gets the needed size, terminator included.
ULONG CopyPath(const std::string& path, char* buffer, ULONG size) {
  if (path.size() + 1 > size || buffer == nullptr) return static_cast<ULONG>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<ULONG>(path.size());
}

// A NULL target is skipped, which lets TarnControlService pass its caller's optional pointer
// straight through.
void FillStatus(const wire::ServiceStatusReply& f, TARN_SERVICE_STATUS* s) {
  if (s == nullptr) return;
  s->dwServiceType = f.type;
  s->dwCurrentState = f.state;
  s->dwControlsAccepted = f.controlsAccepted;
  s->dwWin32ExitCode = f.win32Exit;
  s->dwServiceSpecificExitCode = f.specificExit;
  s->dwCheckPoint = f.checkPoint;
  s->dwWaitHint = f.waitHint;
}

}  // namespace

BOOLEAN TarnSetProcessBits(ULONG bits) { return tarn::client::SetBits(bits) ? TRUE : FALSE; }

BOOLEAN TarnSetThreadAutoStart(BOOLEAN on) {
  return tarn::client::SetThreadAutoStart(on != FALSE) ? TRUE : FALSE;
}

// Connects without asking for the process information; TarnQueryProcessInformation makes the same
// call with a place to put it.
NTSTATUS TarnConnect(void) { return Status(tarn::client::EnsureConnected(nullptr)); }

void TarnDisconnect(void) { tarn::client::Disconnect(); }

ULONG TarnGetMachineRoot(char* buffer, ULONG size) { return CopyPath(tarn::machine::MachineRoot(), buffer, size); }

ULONG TarnGetSystemDriveDirectory(char* buffer, ULONG size) {
  return CopyPath(tarn::machine::SystemDrivePath(tarn::machine::MachineRoot()), buffer, size);
}

NTSTATUS TarnShowDriveOnHost(char letter, char* folder, ULONG size) {
  if (folder == nullptr || size == 0) return STATUS_INVALID_PARAMETER;
  // Emptied before the call, so each failure below leaves an empty string and not stale text. The
  // size check above guarantees room for this byte.
  folder[0] = '\0';
  // Through unsigned char, a letter above 0x7F is not sign-extended when it widens.
  auto r = Call(wire::ShowDriveOnHostRequest{.letter = static_cast<unsigned char>(letter)});
  // A call without a reply must not look like success, so a zero status is replaced here.
  if (!r.replied()) return r.status != 0 ? Status(r.status) : STATUS_UNSUCCESSFUL;
  if (r.status != 0) return Status(r.status);
  if (r.fields.folder.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::string shown = r.fields.folder.str();
  // The terminator counts: a folder of 20 characters needs a size of 21.
  if (shown.size() + 1 > size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(folder, shown.c_str(), shown.size() + 1);
  return STATUS_SUCCESS;
}

NTSTATUS TarnQueryProcessInformation(TARN_PROCESS_INFORMATION* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  tarn::client::ProcessInfo p;
  // p is read only after a zero status; on failure info stays as the caller left it.
  std::uint32_t s = tarn::client::EnsureConnected(&p);
  if (s != 0) return Status(s);
  info->MachineArchitecture = p.architecture;
  info->ProcessBits = p.bits;
  info->Wow64 = p.wow64 ? TRUE : FALSE;
  info->ProcessId = p.pid;
  info->UserId = p.uid;
  info->GroupId = p.gid;
  return STATUS_SUCCESS;
}

NTSTATUS TarnDefineDosDevice(ULONG flags, const WCHAR* deviceName, const WCHAR* targetPath) {
  if (deviceName == nullptr) return STATUS_INVALID_PARAMETER;
  if (AnyTooLong(deviceName, targetPath)) return STATUS_NAME_TOO_LONG;
  // A NULL target travels as a missing string, distinct from an empty one. No reply field is
  // needed, so r.status serves for a reply, a refusal and an unreachable machine alike.
  auto r = Call(wire::DefineDosDeviceRequest{.flags = flags, .deviceName = Str(deviceName), .target = Str(targetPath)});
  return Status(r.status);
}

NTSTATUS TarnQueryDosDevice(const WCHAR* deviceName, WCHAR* targetPath, ULONG maxChars, ULONG* returnedChars) {
  // A NULL buffer is accepted only with maxChars 0, which asks for the size alone.
  if (returnedChars == nullptr || (targetPath == nullptr && maxChars != 0)) return STATUS_INVALID_PARAMETER;
  *returnedChars = 0;
  if (TooLong(deviceName)) return STATUS_NAME_TOO_LONG;
  auto r = Call(wire::QueryDosDeviceRequest{.deviceName = Str(deviceName), .maxChars = maxChars});
  if (!r.replied()) return Status(r.status);
  // The one failure that still reports a count: the caller learns from it how large a buffer to
  // bring.
  if (Status(r.status) == STATUS_BUFFER_TOO_SMALL) *returnedChars = r.fields.returnedChars;
  if (!NT_SUCCESS(Status(r.status))) return Status(r.status);
  const auto& list = r.fields.list;
  std::size_t n = list ? list->size() : 0;
  // The list's own length is checked against the caller's buffer before the copy, whatever the
  // status said. The count stays 0 on this path.
  if (n > maxChars) return STATUS_BUFFER_TOO_SMALL;
  // n counts 16-bit units, so 5 units copy 10 bytes. An empty list skips the copy, as targetPath
  // may then be NULL.
  if (n > 0) std::memcpy(targetPath, list->data(), n * sizeof(WCHAR));
  *returnedChars = static_cast<ULONG>(n);
  return Status(r.status);
}

ULONG TarnOpenSCManager(const WCHAR* machineName, const WCHAR* databaseName, ULONG desiredAccess,
                        TARN_SC_HANDLE* manager) {
  if (manager == nullptr) return TARN_ERROR_INVALID_PARAMETER;
  *manager = nullptr;
  if (AnyTooLong(machineName, databaseName)) return TARN_ERROR_INVALID_NAME;
  auto r = Call(wire::ScOpenManagerRequest{
      .machine = Str(machineName), .database = Str(databaseName), .access = desiredAccess});
  ULONG e = 0;
  // The handle is taken only from a successful reply; otherwise *manager keeps the NULL stored
  // above.
  if (Win32Result(r, e) && e == 0) *manager = ToSc(r.fields.handle);
  return e;
}

ULONG TarnCreateService(TARN_SC_HANDLE manager, const WCHAR* serviceName, const WCHAR* displayName,
                        ULONG desiredAccess, ULONG serviceType, ULONG startType, ULONG errorControl,
                        const WCHAR* binaryPathName, const WCHAR* loadOrderGroup, ULONG* tagId,
                        const WCHAR* dependencies, const WCHAR* serviceStartName, const WCHAR* password,
                        TARN_SC_HANDLE* service) {
  if (service == nullptr) return TARN_ERROR_INVALID_PARAMETER;
  *service = nullptr;
  // Each string is measured up to its first NUL, so for dependencies only the first entry counts.
  // An over-long name is an invalid parameter here, but an invalid name in the two open calls.
  if (AnyTooLong(serviceName, displayName, binaryPathName, loadOrderGroup, dependencies, serviceStartName, password))
    return TARN_ERROR_INVALID_PARAMETER;
  // A dependency list is a MULTI_SZ: only its first (empty or not) entry is
  // sent, and a non-empty one is refused by the manager.
  auto r = Call(wire::ScCreateServiceRequest{.manager = H(manager),
                                             .name = Str(serviceName),
                                             .display = Str(displayName),
                                             .access = desiredAccess,
                                             .type = serviceType,
                                             .start = startType,
                                             .errorControl = errorControl,
                                             .path = Str(binaryPathName),
                                             .group = Str(loadOrderGroup),
                                             .wantTag = tagId != nullptr ? 1u : 0u,
                                             .dependencies = Str(dependencies),
                                             .startName = Str(serviceStartName),
                                             .password = Str(password)});
  ULONG e = 0;
  if (Win32Result(r, e) && e == 0) {
    *service = ToSc(r.fields.handle);
    // The tag is written on success only. wantTag in the request told the machine whether the
    // caller asked for one.
    if (tagId != nullptr) *tagId = r.fields.tag;
  }
  return e;
}

ULONG TarnOpenService(TARN_SC_HANDLE manager, const WCHAR* serviceName, ULONG desiredAccess,
                      TARN_SC_HANDLE* service) {
  if (service == nullptr) return TARN_ERROR_INVALID_PARAMETER;
  *service = nullptr;
  if (TooLong(serviceName)) return TARN_ERROR_INVALID_NAME;
  auto r = Call(wire::ScOpenServiceRequest{.manager = H(manager), .name = Str(serviceName), .access = desiredAccess});
  ULONG e = 0;
  if (Win32Result(r, e) && e == 0) *service = ToSc(r.fields.handle);
  return e;
}

ULONG TarnStartService(TARN_SC_HANDLE service, ULONG argc, const WCHAR** argv, NTSTATUS* ntStatus) {
  // Drivers get no start arguments.
  auto r = Call(wire::ScStartServiceRequest{.handle = H(service)});
  ULONG e = 0;
  // ok means that reply fields exist, even if e is an error. The caller then gets the NT status
  // behind a failed start; without a reply it gets STATUS_UNSUCCESSFUL.
  bool ok = Win32Result(r, e);
  if (ntStatus != nullptr) *ntStatus = ok ? Status(r.fields.ntStatus) : STATUS_UNSUCCESSFUL;
  return e;
}

ULONG TarnQueryServiceStatus(TARN_SC_HANDLE service, TARN_SERVICE_STATUS* status) {
  if (status == nullptr) return TARN_ERROR_INVALID_PARAMETER;
  auto r = Call(wire::ScQueryStatusRequest{.handle = H(service)});
  ULONG e = 0;
  // On any error the caller's structure is left untouched, unlike in TarnControlService.
  if (Win32Result(r, e) && e == 0) FillStatus(r.fields, status);
  return e;
}

ULONG TarnControlService(TARN_SC_HANDLE service, ULONG control, TARN_SERVICE_STATUS* status) {
  auto r = Call(wire::ScControlRequest{.service = H(service), .control = control});
  ULONG e = 0;
  // Filled from every reply, also one with a nonzero error, so a refused control still shows the
  // state the machine reported.
  if (Win32Result(r, e)) FillStatus(r.fields, status);
  return e;
}

ULONG TarnDeleteService(TARN_SC_HANDLE service) { return RunOnHandle<wire::Op::kScDelete>(service); }

ULONG TarnCloseServiceHandle(TARN_SC_HANDLE handle) { return RunOnHandle<wire::Op::kScClose>(handle); }
