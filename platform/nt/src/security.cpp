// Tokens, client security capture and impersonation. A token carries a
// host identity (uid, gid, groups) and privileges; impersonating gives the
// calling host thread that identity for its file opens.
#include "kernel_handles.h"
#include "kernel_identity.h"
#include "kernel_log.h"
#include "kernel_objects.h"
#include "kernel_process.h"
#include "kernel_security.h"
#include "kernel_threads.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

// Creates tokens, captures a client's token into a security context, and lets the calling thread
// take on that identity and drop it again. A server captures with SeCreateClientSecurity,
// impersonates, reverts with PsRevertToSelf and releases the context with SeDeleteClientSecurity.
// The thread's impersonation field is the shared state: EffectiveToken prefers it to the process
// token, and the access questions here go through EffectiveToken. The host's file-system identity
// is changed alongside that field, so the two must move together. Privileges are a pair of 64-bit
// masks, present and enabled, changed under the token's guard.
std::shared_ptr<Token> MakeToken(const Identity& id, bool system) {
  auto t = std::make_shared<Token>();
  t->uid = id.uid;
  t->gid = id.gid;
  t->groups = id.groups;
  t->system = system;
  t->administrator = system || id.administrator || id.uid == 0;
  // The shift is done in 64 bits because a LUID indexes a 64-bit mask; a plain int would overflow
  // from bit 31 on.
  auto bit = [](int luid) { return uint64_t{1} << luid; };
  t->privileges.with([&](TokenPrivileges& p) {
    if (t->administrator) {
      // An administrator holds the whole well-known range, but only a few privileges start
      // enabled; the others must be switched on through NtAdjustPrivilegesToken.
      for (int i = SE_MIN_WELL_KNOWN_PRIVILEGE; i <= SE_MAX_WELL_KNOWN_PRIVILEGE; ++i) p.present |= bit(i);
      p.enabled = bit(SE_CHANGE_NOTIFY_PRIVILEGE) | bit(SE_IMPERSONATE_PRIVILEGE) | bit(SE_CREATE_GLOBAL_PRIVILEGE);
      if (system) p.enabled |= bit(SE_TCB_PRIVILEGE) | bit(SE_LOAD_DRIVER_PRIVILEGE) | bit(SE_DEBUG_PRIVILEGE);
    } else {
      p.present = bit(SE_CHANGE_NOTIFY_PRIVILEGE) | bit(SE_SHUTDOWN_PRIVILEGE);
      p.enabled = bit(SE_CHANGE_NOTIFY_PRIVILEGE);
    }
  });
  return t;
}

// Returns a body pointer with one reference added, which the caller must drop with
// ObfDereferenceObject. Publishing comes first because ObfReferenceObject finds the object through
// the body table and would otherwise not know it.
void* PublishToken(const std::shared_ptr<Token>& t) {
  PublishBody(t);
  void* body = t->Body();
  ObfReferenceObject(body);
  return body;
}

// Reads ts.thread directly, so asking does not create a thread object for a host thread that has
// none yet.
std::shared_ptr<Token> EffectiveToken() {
  auto& ts = CurrentThreadState();
  if (ts.thread && ts.thread->impersonation) return ts.thread->impersonation;
  return CurrentProcess().token;
}

bool ActsAsAdministrator() {
  auto token = EffectiveToken();
  return !token || token->system || token->administrator;
}

// Gives a uid exactly when ActsAsAdministrator would say false; the two conditions must stay in
// step.
std::optional<uid_t> LocalDosDevicesUser() {
  auto token = EffectiveToken();
  if (!token || token->system || token->administrator) return std::nullopt;
  return token->uid;
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

extern "C" {

NTSTATUS SeCreateClientSecurity(PETHREAD ClientThread, PSECURITY_QUALITY_OF_SERVICE ClientSecurityQos,
                                BOOLEAN RemoteSession, PSECURITY_CLIENT_CONTEXT ClientContext) {
  if (!ClientContext) return STATUS_INVALID_PARAMETER;
  std::shared_ptr<Token> token;
  auto& ts = CurrentThreadState();
  // A null ClientThread means the caller, whose token may itself be an impersonated one. Another
  // thread that is not impersonating yields the System process's token, not the current process's.
  if (!ClientThread || (ts.thread && ts.thread->Body() == ClientThread)) {
    token = EffectiveToken();
  } else if (auto t = ThreadFromBody(ClientThread)) {
    token = t->impersonation ? t->impersonation : SystemProcess()->token;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  if (!token) return STATUS_NO_SUCH_DEVICE;
  *ClientContext = SECURITY_CLIENT_CONTEXT{};
  // The default level is the lowest that SeImpersonateClientEx accepts. A caller may capture with
  // a lower one, but impersonating with that context is then denied.
  if (ClientSecurityQos) ClientContext->SecurityQos = *ClientSecurityQos;
  else ClientContext->SecurityQos = {sizeof(SECURITY_QUALITY_OF_SERVICE), SecurityImpersonation, SECURITY_STATIC_TRACKING, FALSE};
  ClientContext->ServerIsRemote = RemoteSession;
  ClientContext->DirectlyAccessClientToken = FALSE;
  // The context now owns a reference to the token, held until SeDeleteClientSecurity.
  ClientContext->ClientToken = PublishToken(token);
  ClientContext->ClientTokenControl.TokenId.LowPart = token->uid;
  return STATUS_SUCCESS;
}

NTSTATUS SeImpersonateClientEx(PSECURITY_CLIENT_CONTEXT ClientContext, PETHREAD ServerThread) {
  if (!ClientContext || !ClientContext->ClientToken) return STATUS_INVALID_PARAMETER;
  auto obj = ObjectFromBody(ClientContext->ClientToken);
  // The kind check is what makes the cast below valid, since the body table also knows threads and
  // other objects.
  if (!obj || obj->kind != ObjectKind::Token) return STATUS_INVALID_PARAMETER;
  auto token = std::static_pointer_cast<Token>(obj);
  if (ClientContext->SecurityQos.ImpersonationLevel < SecurityImpersonation) return STATUS_ACCESS_DENIED;
  ThreadObj& me = CurrentThreadObj();
  if (ServerThread && ServerThread != me.Body()) {
    // A host thread's identity can only be changed by the thread itself.
    LogPrintf("\nSeImpersonateClient: only the calling thread can impersonate\n");
    return STATUS_NOT_SUPPORTED;
  }
  // Set before the identity is applied, because PsRevertToSelf does nothing while this field is
  // empty and the failure path below relies on it.
  me.impersonation = token;
  // Going on with the thread's own identity is fewer rights only for root's.
  if (!ApplyFsIdentity(token->uid, token->gid, token->groups) && token->uid != 0) {
    PsRevertToSelf();
    return STATUS_ACCESS_DENIED;
  }
  return STATUS_SUCCESS;
}

// Has no status to return, so a failure shows only in the log and the thread goes on without the
// client's identity.
VOID SeImpersonateClient(PSECURITY_CLIENT_CONTEXT ClientContext, PETHREAD ServerThread) {
  NTSTATUS st = SeImpersonateClientEx(ClientContext, ServerThread);
  if (!NT_SUCCESS(st)) LogPrintf("\nSeImpersonateClient failed: %X\n", static_cast<unsigned>(st));
}

// Does not end an impersonation in progress: the thread keeps its own shared pointer to the token.
// Clearing ClientToken makes a repeated call do nothing.
VOID SeDeleteClientSecurity(PSECURITY_CLIENT_CONTEXT ClientContext) {
  if (!ClientContext || !ClientContext->ClientToken) return;
  ObfDereferenceObject(ClientContext->ClientToken);
  ClientContext->ClientToken = nullptr;
}

VOID PsRevertToSelf(void) {
  auto& ts = CurrentThreadState();
  if (!ts.thread || !ts.thread->impersonation) return;
  ts.thread->impersonation.reset();
  const Process& p = CurrentProcess();
  // Goes back to the process's own identity, or the machine's for a system process, not to
  // whatever the thread had before impersonating.
  const FsIdentity self = p.system ? MachineIdentity() : FsIdentity{p.identity.uid, p.identity.gid, p.identity.groups};
  if (!ApplyFsIdentity(self.uid, self.gid, self.groups))
    LogPrintf("\nPsRevertToSelf: the thread cannot take on host user %u again\n", static_cast<unsigned>(self.uid));
}

NTSTATUS ZwOpenProcessToken(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, PHANDLE TokenHandle) {
  if (!TokenHandle) return STATUS_ACCESS_VIOLATION;
  // Only the current-process pseudo handle is accepted. The token opened is the process's own,
  // even while the thread impersonates.
  if (ProcessHandle != NtCurrentProcess()) return STATUS_INVALID_HANDLE;
  auto token = CurrentProcess().token;
  if (!token) return STATUS_NO_SUCH_DEVICE;
  return InsertHandle(token, DesiredAccess, true, TokenHandle);
}

static NTSTATUS AdjustPrivileges(bool kernelCaller, HANDLE TokenHandle, BOOLEAN DisableAllPrivileges,
                                 PTOKEN_PRIVILEGES NewState, ULONG BufferLength, PTOKEN_PRIVILEGES PreviousState,
                                 PULONG ReturnLength) {
  HandleEntry e;
  NTSTATUS st = ReferenceHandle(TokenHandle, kernelCaller, e);
  if (!NT_SUCCESS(st)) return st;
  if (e.object->kind != ObjectKind::Token) return STATUS_OBJECT_TYPE_MISMATCH;
  if (!(e.access & TOKEN_ADJUST_PRIVILEGES)) return STATUS_ACCESS_DENIED;
  if (!DisableAllPrivileges && !NewState) return STATUS_INVALID_PARAMETER;
  auto& token = static_cast<Token&>(*e.object);
  // The whole change runs under the privileges guard, so concurrent adjustments cannot lose each
  // other's bits.
  return token.privileges.with([&](TokenPrivileges& privileges) {
    ULONG count = DisableAllPrivileges ? 0 : NewState->PrivilegeCount;
    if (count > 64) return STATUS_INVALID_PARAMETER;
    // The previous state of what changes, when asked for.
    std::vector<LUID_AND_ATTRIBUTES> previous;
    bool notAll = false;
    // Edits go to local copies and are stored only at the end, so a too small PreviousState buffer
    // leaves the token unchanged.
    uint64_t enabled = privileges.enabled, present = privileges.present;
    if (DisableAllPrivileges) {
      for (int i = 0; i < 64; ++i)
        if (enabled & (uint64_t{1} << i)) previous.push_back({{static_cast<ULONG>(i), 0}, SE_PRIVILEGE_ENABLED});
      enabled = 0;
    }
    for (ULONG k = 0; k < count; ++k) {
      const LUID_AND_ATTRIBUTES& la = NewState->Privileges[k];
      // A privilege the token lacks is skipped, not fatal: the others still take effect and the
      // call returns STATUS_NOT_ALL_ASSIGNED. The range test must precede the shift, which is
      // undefined from 64 up.
      if (la.Luid.HighPart != 0 || la.Luid.LowPart >= 64 || !(present & (uint64_t{1} << la.Luid.LowPart))) {
        notAll = true;
        continue;
      }
      uint64_t bit = uint64_t{1} << la.Luid.LowPart;
      bool was = enabled & bit;
      previous.push_back({la.Luid, static_cast<ULONG>(was ? SE_PRIVILEGE_ENABLED : 0)});
      // Removal wins over enabling when both attributes are set, and clears both masks, so enabled
      // stays within present. The token cannot get the privilege back here, as later requests fail
      // the present test.
      if (la.Attributes & SE_PRIVILEGE_REMOVED) {
        present &= ~bit;
        enabled &= ~bit;
      } else if (la.Attributes & SE_PRIVILEGE_ENABLED) {
        enabled |= bit;
      } else {
        enabled &= ~bit;
      }
    }
    if (PreviousState) {
      // Two changed privileges need 4 + 2 * 12 = 28 bytes. ReturnLength is written before the size
      // check, so a caller can retry with the right buffer.
      ULONG need = static_cast<ULONG>(offsetof(TOKEN_PRIVILEGES, Privileges) + previous.size() * sizeof(LUID_AND_ATTRIBUTES));
      if (ReturnLength) *ReturnLength = need;
      if (BufferLength < need) return STATUS_BUFFER_TOO_SMALL;
      PreviousState->PrivilegeCount = static_cast<ULONG>(previous.size());
      for (size_t i = 0; i < previous.size(); ++i) PreviousState->Privileges[i] = previous[i];
    }
    privileges.enabled = enabled;
    privileges.present = present;
    return notAll ? STATUS_NOT_ALL_ASSIGNED : STATUS_SUCCESS;
  });
}

NTSTATUS NtAdjustPrivilegesToken(HANDLE TokenHandle, BOOLEAN DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                 ULONG BufferLength, PTOKEN_PRIVILEGES PreviousState, PULONG ReturnLength) {
  return AdjustPrivileges(true, TokenHandle, DisableAllPrivileges, NewState, BufferLength, PreviousState, ReturnLength);
}

}  // extern "C"
