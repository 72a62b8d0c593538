// The host file-system identity a thread acts with (process_handles.cpp).
#pragma once

#include <sys/types.h>

#include <vector>

namespace tarn::kernel {

// Switches the calling thread's file-system identity; returns false when the
// machine cannot (not root and another user). Restoring uses the same call.
// A caller that goes on after a failure acts with the identity it had, so it
// must only do so where that is not more than the one it asked for.
[[nodiscard]] bool ApplyFsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
struct FsIdentity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};
// The calling thread's identity. Every change goes through ApplyFsIdentity,
// which keeps it per thread, so that a request's ProcessScope costs no
// system call when the thread already acts as the request's process.
FsIdentity CurrentFsIdentity();
[[nodiscard]] const FsIdentity& ThreadFsIdentity();  // valid until the thread's next change
const FsIdentity& MachineIdentity();
// Runs with the machine's own identity for the scope (files of the machine).
class MachineIdentityScope {
 public:
  MachineIdentityScope();
  ~MachineIdentityScope();
  MachineIdentityScope(const MachineIdentityScope&) = delete;
  MachineIdentityScope& operator=(const MachineIdentityScope&) = delete;

 private:
  FsIdentity saved_;
  bool changed_ = false;
};

}  // namespace tarn::kernel
