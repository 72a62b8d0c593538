// The I/O lock and what it owns (share_access.cpp): the share records of
// every open by host file or device, and, through LockedBy<OpenState, ...>
// fields, each device's open count and volume lock (DeviceNode::use) and
// each file object's share and delete state (FileObj::sharing).
#pragma once

#include <string>
#include <unordered_map>

#include "kernel_guarded.h"
#include "kernel_identity.h"
#include "ntddk.h"

namespace tarn::kernel {

struct ShareState {
  ULONG openCount = 0, readers = 0, writers = 0, deleters = 0;
  ULONG sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
  bool deletePending = false;
  std::string hostPath;  // unlinked when the last opener goes with deletePending
  FsIdentity deleteAs;   // the host identity of the one who asked for it
};

// Held only as the value of Opens(): having one means holding the I/O lock.
// Only host calls run under it.
class OpenState {
 public:
  OpenState(const OpenState&) = delete;
  OpenState& operator=(const OpenState&) = delete;

  // Share check and update (IoCheckShareAccess rules); false on a violation.
  [[nodiscard]] bool CheckAndAddShare(const std::string& key, ACCESS_MASK access, ULONG share);
  // Gives back the path to unlink (and as whom) when the last opener of a
  // file marked for deletion goes.
  void RemoveShare(const std::string& key, ACCESS_MASK access, ULONG share, std::string* unlinkPath,
                   FsIdentity* unlinkAs = nullptr);
  void MarkDeletePending(const std::string& key, const std::string& path, bool pending, const FsIdentity& as);

 private:
  friend class Guarded<OpenState>;
  OpenState() = default;
  std::unordered_map<std::string, ShareState> shares_;
};

// The I/O lock with the state it owns.
Guarded<OpenState>& Opens();

}  // namespace tarn::kernel
