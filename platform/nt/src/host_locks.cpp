// Windows share modes as host advisory locks, so that host programs that
// honour them (QEMU's tools, another machine) see what the machine holds
// and the machine sees what they hold. The scheme is QEMU's image locking:
// open file description locks on single bytes, one per permission,
//
//   byte 100 + p   read-locked while the open holds permission p
//   byte 200 + p   read-locked while the open does not share permission p
//
// with p = 0 reading, 1 writing, 3 resizing. Every lock is a shared (read)
// lock, so openers never block each other by locking; a conflict is a lock
// of the other kind on the byte that matters: holding p conflicts with
// another's 200 + p, not sharing p with another's 100 + p. Locks go with
// the open file description, that is with the handle's last close.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kernel_io.h"

namespace tarn::kernel {
namespace {

constexpr off_t kHeldBase = 100;
constexpr off_t kUnsharedBase = 200;
constexpr int kRead = 0, kWrite = 1, kResize = 3;

bool ReadLock(int fd, off_t byte) {
  struct flock l {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// Whether another open file description holds a lock on the byte.
bool OthersLock(int fd, off_t byte) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = byte;
  l.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

}  // namespace

bool TakeHostLocks(int fd, bool read, bool write, ULONG share) {
  const bool perms[4] = {read, write, false, write};
  const bool unshared[4] = {!(share & FILE_SHARE_READ), !(share & FILE_SHARE_WRITE), false,
                            !(share & FILE_SHARE_WRITE)};
  // Locks first, then the look at the others': two openers that race both
  // see each other's locks, and at least one of them gives way.
  for (int p : {kRead, kWrite, kResize}) {
    // A file opened only for writing cannot take read locks (EBADF): it
    // goes without, as before.
    if (perms[p] && !ReadLock(fd, kHeldBase + p) && errno == EBADF) return true;
    if (unshared[p] && !ReadLock(fd, kUnsharedBase + p) && errno == EBADF) return true;
  }
  for (int p : {kRead, kWrite, kResize}) {
    if (perms[p] && OthersLock(fd, kUnsharedBase + p)) return false;
    if (unshared[p] && OthersLock(fd, kHeldBase + p)) return false;
  }
  return true;
}

}  // namespace tarn::kernel
