// The read-ahead helper's closing of every descriptor it inherits, by each
// way it has: close_range where the kernel has it, and the two fallbacks of
// older kernels (the listing of /proc/self/fd, one by one to the limit).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "close_descriptors.h"

namespace hostview_test {
namespace {

using tarn::hostview::CloseDescriptorsFrom;
using tarn::hostview::CloseWay;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// In a child of its own: descriptors below `first` stay, every one from
// `first` up goes (just above it, far above, right below the limit, and
// /dev/fuse where the host has it). The exit code says what went wrong.
int CloseInChild(CloseWay way) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    constexpr int kFirst = 20;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kFirst + 8) _exit(10);
    // One by one means a close per number up to the limit: a host whose
    // limit is very high (or unlimited) would make that minutes.
    if (limit.rlim_cur > 4096) {
      limit.rlim_cur = 4096;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(10);
    }
    const int top = static_cast<int>(limit.rlim_cur < 65536 ? limit.rlim_cur - 1 : 65535);
    const int devnull = open("/dev/null", O_RDONLY);
    const int kept = kFirst - 1;
    const int gone[] = {kFirst, kFirst + 1, top > 701 ? 700 : top - 1, top};
    if (devnull < 0 || dup2(devnull, kept) != kept) _exit(11);
    for (int fd : gone)
      if (dup2(devnull, fd) != fd) _exit(12);
    const int fuse = open("/dev/fuse", O_RDWR);
    if (fuse >= 0 && fuse < kFirst && dup2(fuse, kFirst + 2) != kFirst + 2) _exit(13);
    if (!CloseDescriptorsFrom(kFirst, way)) _exit(14);
    if (!IsOpen(kept) || !IsOpen(0)) _exit(15);
    for (int fd : gone)
      if (IsOpen(fd)) _exit(16);
    if (IsOpen(kFirst + 2) || (fuse >= kFirst && IsOpen(fuse))) _exit(17);
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(CloseDescriptors, EveryWayClosesEveryDescriptorFromTheFirstAndKeepsThoseBelow) {
  const struct {
    CloseWay way;
    const char* name;
  } cases[] = {
      {CloseWay::Any, "close_range or a fallback"},
      {CloseWay::Listing, "the listing of /proc/self/fd"},
      {CloseWay::OneByOne, "one by one up to the limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloseInChild(c.way), 0) << c.name;
}

}  // namespace
}  // namespace hostview_test
