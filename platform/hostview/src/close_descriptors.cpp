// Closing a forked child's descriptors from a number up (see
// close_descriptors.h): system calls only, no allocation, no libc state.
#include "close_descriptors.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarn::hostview {
namespace {

bool CloseByRange(int first) {
#ifdef SYS_close_range
  return syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0) == 0;
#else
  (void)first;
  return false;
#endif
}

// A directory entry's name as a descriptor number; -1 for ".", ".." and
// anything else that is not one.
int NumberOf(const char* name) {
  if (*name == 0) return -1;
  int value = 0;
  for (; *name != 0; ++name) {
    if (*name < '0' || *name > '9' || value > (1 << 30)) return -1;
    value = value * 10 + (*name - '0');
  }
  return value;
}

// The layout of the kernel's getdents64 records.
constexpr size_t kRecordLengthAt = 16;
constexpr size_t kNameAt = 19;

bool CloseByListing(int first) {
  const int dir = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return false;
  alignas(8) char records[4096];
  bool listed = true;
  // Closing while listing may let the listing skip an entry: list again
  // until a pass finds nothing left to close.
  for (bool closed = true; listed && closed;) {
    closed = false;
    if (syscall(SYS_lseek, dir, 0, SEEK_SET) != 0) {
      listed = false;
      break;
    }
    for (;;) {
      const long got = syscall(SYS_getdents64, dir, records, sizeof records);
      if (got <= 0) {
        listed = got == 0;
        break;
      }
      for (long at = 0; at < got;) {
        uint16_t length = 0;
        std::memcpy(&length, records + at + kRecordLengthAt, sizeof length);
        if (length == 0) break;
        const int fd = NumberOf(records + at + kNameAt);
        if (fd >= first && fd != dir) {
          syscall(SYS_close, fd);
          closed = true;
        }
        at += length;
      }
    }
  }
  syscall(SYS_close, dir);
  return listed;
}

// No descriptor can be opened at or above the limit, so this closes every
// one but those a lowered limit left above it.
bool CloseOneByOne(int first) {
  struct {
    uint64_t current, most;
  } limit{};
  if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  const uint64_t end = limit.current < (1u << 30) ? limit.current : (1u << 30);
  for (uint64_t fd = static_cast<uint64_t>(first); fd < end; ++fd) syscall(SYS_close, static_cast<int>(fd));
  return true;
}

}  // namespace

bool CloseDescriptorsFrom(int first, CloseWay way) {
  if (first < 0) first = 0;
  if (way == CloseWay::Any && CloseByRange(first)) return true;
  if (way != CloseWay::OneByOne && CloseByListing(first)) return true;
  return CloseOneByOne(first);
}

}  // namespace tarn::hostview
