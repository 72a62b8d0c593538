// Windows share access across every open of one file or device, by anyone:
// the rules of IoCheckShareAccess. A file is known by its host device and
// inode, a device by its object, so two names of one file share one record.
// The records belong to the I/O lock's OpenState (Opens()).
#include <unistd.h>

#include "kernel_access.h"
#include "kernel_io.h"
#include "kernel_share.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

struct Wants {
  bool read, write, del;
};
Wants WantsOf(ACCESS_MASK access) {
  return {(access & (FILE_READ_DATA | FILE_EXECUTE)) != 0, (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
          (access & DELETE) != 0};
}

}  // namespace

Guarded<OpenState>& Opens() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* o = new Guarded<OpenState>();
  return *o;
}

ACCESS_MASK MapFileAccess(ACCESS_MASK access) {
  return MapGenericAccess(access, {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS});
}

bool OpenState::CheckAndAddShare(const std::string& key, ACCESS_MASK access, ULONG share) {
  Wants w = WantsOf(access);
  if (!w.read && !w.write && !w.del) return true;
  bool sr = share & FILE_SHARE_READ, sw = share & FILE_SHARE_WRITE, sd = share & FILE_SHARE_DELETE;
  ShareState& s = shares_[key];
  if ((w.read && s.sharedRead < s.openCount) || (w.write && s.sharedWrite < s.openCount) ||
      (w.del && s.sharedDelete < s.openCount) || (s.readers && !sr) || (s.writers && !sw) || (s.deleters && !sd)) {
    if (s.openCount == 0) shares_.erase(key);
    return false;
  }
  s.openCount++;
  s.readers += w.read;
  s.writers += w.write;
  s.deleters += w.del;
  s.sharedRead += sr;
  s.sharedWrite += sw;
  s.sharedDelete += sd;
  return true;
}

void OpenState::RemoveShare(const std::string& key, ACCESS_MASK access, ULONG share, std::string* unlinkPath,
                            FsIdentity* unlinkAs) {
  auto it = shares_.find(key);
  if (it == shares_.end()) return;
  ShareState& s = it->second;
  Wants w = WantsOf(access);
  // An open without data access was never counted (CheckAndAddShare).
  if (!w.read && !w.write && !w.del) return;
  if (s.openCount) s.openCount--;
  if (w.read && s.readers) s.readers--;
  if (w.write && s.writers) s.writers--;
  if (w.del && s.deleters) s.deleters--;
  if ((share & FILE_SHARE_READ) && s.sharedRead) s.sharedRead--;
  if ((share & FILE_SHARE_WRITE) && s.sharedWrite) s.sharedWrite--;
  if ((share & FILE_SHARE_DELETE) && s.sharedDelete) s.sharedDelete--;
  if (s.openCount == 0) {
    if (s.deletePending && unlinkPath) *unlinkPath = s.hostPath;
    if (s.deletePending && unlinkAs) *unlinkAs = s.deleteAs;
    shares_.erase(it);
  }
}

void OpenState::MarkDeletePending(const std::string& key, const std::string& path, bool pending,
                                  const FsIdentity& as) {
  ShareState& s = shares_[key];
  s.deletePending = pending;
  s.hostPath = path;
  s.deleteAs = as;
}

}  // namespace tarn::kernel
