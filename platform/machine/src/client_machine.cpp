// client_machine.cpp - the Tarn* calls of tarnclient.h: drive-letter
// definitions, the service control manager, process and machine information.
#include <cstring>
#include <string>

#include "client_connection.h"
#include "machine_root.h"
#include "tarnclient.h"

namespace {

using tarn::client::Call;
using tarn::client::CallResult;
using tarn::client::Reply;
using tarn::wire::Op;
using tarn::wire::Writer;

NTSTATUS Status(std::uint32_t s) { return static_cast<NTSTATUS>(s); }

// A name longer than a counted string can hold is refused, never cut short.
bool TooLong(const WCHAR* s) {
  if (s == nullptr) return false;
  std::size_t n = 0;
  while (s[n] != 0)
    if (++n > tarn::wire::kMaxString) return true;
  return false;
}

template <typename... S>
bool AnyTooLong(const S*... s) {
  return (TooLong(s) || ...);
}

std::uint64_t H(TARN_SC_HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }
TARN_SC_HANDLE ToSc(std::uint64_t v) { return reinterpret_cast<TARN_SC_HANDLE>(static_cast<std::uintptr_t>(v)); }

// A Win32-result call: an unreachable machine or a refused request becomes
// a Win32 error of its own.
bool RunWin32(Op op, const Writer& w, Reply& r, ULONG& error) {
  switch (Call(op, w, r)) {
    case CallResult::kReplied:
      error = r.status;
      return true;
    case CallResult::kRefused:
      error = r.status > 0xFFFF ? TARN_ERROR_INVALID_PARAMETER : r.status;
      return false;
    case CallResult::kUnreachable:
      error = TARN_ERROR_MACHINE_UNREACHABLE;
      return false;
  }
  return false;
}

// A call that sends only a service-manager handle and returns only the
// Win32 error.
ULONG RunOnHandle(Op op, TARN_SC_HANDLE handle) {
  Writer w;
  w.u64(H(handle));
  Reply r;
  ULONG e = 0;
  RunWin32(op, w, r, e);
  return e;
}

ULONG CopyPath(const std::string& path, char* buffer, ULONG size) {
  if (path.size() + 1 > size || buffer == nullptr) return static_cast<ULONG>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<ULONG>(path.size());
}

void FillStatus(const tarn::wire::Fields& f, TARN_SERVICE_STATUS* s) {
  if (s == nullptr) return;
  s->dwServiceType = f.u(0);
  s->dwCurrentState = f.u(1);
  s->dwControlsAccepted = f.u(2);
  s->dwWin32ExitCode = f.u(3);
  s->dwServiceSpecificExitCode = f.u(4);
  s->dwCheckPoint = f.u(5);
  s->dwWaitHint = f.u(6);
}

}  // namespace

BOOLEAN TarnSetProcessBits(ULONG bits) { return tarn::client::SetBits(bits) ? TRUE : FALSE; }

NTSTATUS TarnConnect(void) { return Status(tarn::client::EnsureConnected(nullptr)); }

void TarnDisconnect(void) { tarn::client::Disconnect(); }

ULONG TarnGetMachineRoot(char* buffer, ULONG size) { return CopyPath(tarn::machine::MachineRoot(), buffer, size); }

ULONG TarnGetSystemDriveDirectory(char* buffer, ULONG size) {
  return CopyPath(tarn::machine::SystemDrivePath(tarn::machine::MachineRoot()), buffer, size);
}

NTSTATUS TarnShowDriveOnHost(char letter, char* folder, ULONG size) {
  if (folder == nullptr || size == 0) return STATUS_INVALID_PARAMETER;
  folder[0] = '\0';
  Writer w;
  w.u32(static_cast<unsigned char>(letter));
  Reply r;
  if (Call(Op::kShowDriveOnHost, w, r) != CallResult::kReplied)
    return r.status != 0 ? Status(r.status) : STATUS_UNSUCCESSFUL;
  if (r.status != 0) return Status(r.status);
  if (r.fields.blobs.empty() || r.fields.blobs[0].empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::string& shown = r.fields.blobs[0];
  if (shown.size() + 1 > size) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(folder, shown.c_str(), shown.size() + 1);
  return STATUS_SUCCESS;
}

NTSTATUS TarnQueryProcessInformation(TARN_PROCESS_INFORMATION* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  tarn::client::ProcessInfo p;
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
  Writer w;
  w.u32(flags).str(deviceName).str(targetPath);
  Reply r;
  (void)Call(Op::kDefineDosDevice, w, r);
  return Status(r.status);
}

NTSTATUS TarnQueryDosDevice(const WCHAR* deviceName, WCHAR* targetPath, ULONG maxChars, ULONG* returnedChars) {
  if (returnedChars == nullptr || (targetPath == nullptr && maxChars != 0)) return STATUS_INVALID_PARAMETER;
  *returnedChars = 0;
  if (TooLong(deviceName)) return STATUS_NAME_TOO_LONG;
  Writer w;
  w.str(deviceName).u32(maxChars);
  Reply r;
  if (Call(Op::kQueryDosDevice, w, r) != CallResult::kReplied) return Status(r.status);
  if (Status(r.status) == STATUS_BUFFER_TOO_SMALL) *returnedChars = r.fields.u(1);
  if (!NT_SUCCESS(Status(r.status))) return Status(r.status);
  const auto& list = r.fields.strs[0];
  std::size_t n = list ? list->size() : 0;
  if (n > maxChars) return STATUS_BUFFER_TOO_SMALL;
  if (n > 0) std::memcpy(targetPath, list->data(), n * sizeof(WCHAR));
  *returnedChars = static_cast<ULONG>(n);
  return Status(r.status);
}

ULONG TarnOpenSCManager(const WCHAR* machineName, const WCHAR* databaseName, ULONG desiredAccess,
                        TARN_SC_HANDLE* manager) {
  if (manager == nullptr) return TARN_ERROR_INVALID_PARAMETER;
  *manager = nullptr;
  if (AnyTooLong(machineName, databaseName)) return TARN_ERROR_INVALID_NAME;
  Writer w;
  w.str(machineName).str(databaseName).u32(desiredAccess);
  Reply r;
  ULONG e = 0;
  if (RunWin32(Op::kScOpenManager, w, r, e) && e == 0) *manager = ToSc(r.fields.q(0));
  return e;
}

ULONG TarnCreateService(TARN_SC_HANDLE manager, const WCHAR* serviceName, const WCHAR* displayName,
                        ULONG desiredAccess, ULONG serviceType, ULONG startType, ULONG errorControl,
                        const WCHAR* binaryPathName, const WCHAR* loadOrderGroup, ULONG* tagId,
                        const WCHAR* dependencies, const WCHAR* serviceStartName, const WCHAR* password,
                        TARN_SC_HANDLE* service) {
  if (service == nullptr) return TARN_ERROR_INVALID_PARAMETER;
  *service = nullptr;
  if (AnyTooLong(serviceName, displayName, binaryPathName, loadOrderGroup, dependencies, serviceStartName, password))
    return TARN_ERROR_INVALID_PARAMETER;
  // A dependency list is a MULTI_SZ: only its first (empty or not) entry is
  // sent, and a non-empty one is refused by the manager.
  Writer w;
  w.u64(H(manager)).str(serviceName).str(displayName).u32(desiredAccess).u32(serviceType).u32(startType);
  w.u32(errorControl).str(binaryPathName).str(loadOrderGroup).u32(tagId != nullptr);
  w.str(dependencies).str(serviceStartName).str(password);
  Reply r;
  ULONG e = 0;
  if (RunWin32(Op::kScCreateService, w, r, e) && e == 0) {
    *service = ToSc(r.fields.q(0));
    if (tagId != nullptr) *tagId = r.fields.u(1);
  }
  return e;
}

ULONG TarnOpenService(TARN_SC_HANDLE manager, const WCHAR* serviceName, ULONG desiredAccess,
                      TARN_SC_HANDLE* service) {
  if (service == nullptr) return TARN_ERROR_INVALID_PARAMETER;
  *service = nullptr;
  if (TooLong(serviceName)) return TARN_ERROR_INVALID_NAME;
  Writer w;
  w.u64(H(manager)).str(serviceName).u32(desiredAccess);
  Reply r;
  ULONG e = 0;
  if (RunWin32(Op::kScOpenService, w, r, e) && e == 0) *service = ToSc(r.fields.q(0));
  return e;
}

ULONG TarnStartService(TARN_SC_HANDLE service, ULONG argc, const WCHAR** argv, NTSTATUS* ntStatus) {
  // Drivers get no start arguments.
  Writer w;
  w.u64(H(service));
  Reply r;
  ULONG e = 0;
  bool ok = RunWin32(Op::kScStartService, w, r, e);
  if (ntStatus != nullptr) *ntStatus = ok ? Status(r.fields.u(0)) : STATUS_UNSUCCESSFUL;
  return e;
}

ULONG TarnQueryServiceStatus(TARN_SC_HANDLE service, TARN_SERVICE_STATUS* status) {
  if (status == nullptr) return TARN_ERROR_INVALID_PARAMETER;
  Writer w;
  w.u64(H(service));
  Reply r;
  ULONG e = 0;
  if (RunWin32(Op::kScQueryStatus, w, r, e) && e == 0) FillStatus(r.fields, status);
  return e;
}

ULONG TarnControlService(TARN_SC_HANDLE service, ULONG control, TARN_SERVICE_STATUS* status) {
  Writer w;
  w.u64(H(service)).u32(control);
  Reply r;
  ULONG e = 0;
  if (RunWin32(Op::kScControl, w, r, e) && r.fields.ints.size() == 7) FillStatus(r.fields, status);
  return e;
}

ULONG TarnDeleteService(TARN_SC_HANDLE service) { return RunOnHandle(Op::kScDelete, service); }

ULONG TarnCloseServiceHandle(TARN_SC_HANDLE handle) { return RunOnHandle(Op::kScClose, handle); }
