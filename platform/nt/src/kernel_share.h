// Share access of opens by host file or device (share_access.cpp).
#pragma once

#include <string>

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

// Share check and update (IoCheckShareAccess rules); false on a violation.
[[nodiscard]] bool CheckAndAddShare(const std::string& key, ACCESS_MASK access, ULONG share);
void RemoveShare(const std::string& key, ACCESS_MASK access, ULONG share, std::string* unlinkPath,
                 FsIdentity* unlinkAs = nullptr);
void MarkDeletePending(const std::string& key, const std::string& path, bool pending, const FsIdentity& as);

}  // namespace tarn::kernel
