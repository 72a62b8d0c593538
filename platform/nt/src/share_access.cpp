// Windows share access across every open of one file or device, by anyone:
// the rules of IoCheckShareAccess. A file is known by its host device and
// inode, a device by its object, so two names of one file share one record.
#include <unistd.h>

#include "kernel_access.h"
#include "kernel_io.h"
#include "kernel_share.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

std::unordered_map<std::string, ShareState>& Shares() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* s = new std::unordered_map<std::string, ShareState>();
  return *s;
}

struct Wants {
  bool read, write, del;
};
Wants WantsOf(ACCESS_MASK access) {
  return {(access & (FILE_READ_DATA | FILE_EXECUTE)) != 0, (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
          (access & DELETE) != 0};
}

}  // namespace

std::mutex& IoLock() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* m = new std::mutex();
  return *m;
}

ACCESS_MASK MapFileAccess(ACCESS_MASK access) {
  return MapGenericAccess(access, {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS});
}

// Called with IoLock held.
bool CheckAndAddShare(const std::string& key, ACCESS_MASK access, ULONG share) {
  Wants w = WantsOf(access);
  if (!w.read && !w.write && !w.del) return true;
  bool sr = share & FILE_SHARE_READ, sw = share & FILE_SHARE_WRITE, sd = share & FILE_SHARE_DELETE;
  ShareState& s = Shares()[key];
  if ((w.read && s.sharedRead < s.openCount) || (w.write && s.sharedWrite < s.openCount) ||
      (w.del && s.sharedDelete < s.openCount) || (s.readers && !sr) || (s.writers && !sw) || (s.deleters && !sd)) {
    if (s.openCount == 0) Shares().erase(key);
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

// Called with IoLock held. Gives back the path to unlink when the last
// opener of a file marked for deletion goes.
void RemoveShare(const std::string& key, ACCESS_MASK access, ULONG share, std::string* unlinkPath,
                 FsIdentity* unlinkAs) {
  auto it = Shares().find(key);
  if (it == Shares().end()) return;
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
    Shares().erase(it);
  }
}

// Called with IoLock held.
void MarkDeletePending(const std::string& key, const std::string& path, bool pending, const FsIdentity& as) {
  ShareState& s = Shares()[key];
  s.deletePending = pending;
  s.hostPath = path;
  s.deleteAs = as;
}

}  // namespace tarn::kernel
