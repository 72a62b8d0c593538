// The view's own read-ahead of sequentially read drive files, and its
// helper process (see read_ahead.h).
#include "read_ahead.h"

#include "close_descriptors.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tarn::hostview {
namespace {

// The host sends a window of read-ahead requests at once and the loop's
// threads answer them in any order, so a stream's reads may come a window
// early or late.
constexpr uint64_t kWindowSlack = ReadAhead::kLead;

size_t IndexOf(char letter) { return letter >= 'A' && letter <= 'Z' ? static_cast<size_t>(letter - 'A') : 0; }

enum Op : uint8_t { kAhead = 1, kClose = 2 };

struct Command {
  uint8_t op;
  uint8_t letterIndex;
  uint64_t from, to;
};

// The helper process, forked from a threaded one: system calls only, no
// allocation, no lock. It answers each command with one byte (0: done).
[[noreturn]] void HelperMain(int socket, char* path, size_t letterAt) {
  int fds[26];
  for (int& fd : fds) fd = -1;
  for (;;) {
    Command command{};
    if (syscall(SYS_read, socket, &command, sizeof command) != static_cast<long>(sizeof command) ||
        command.letterIndex >= 26)
      syscall(SYS_exit_group, 0);
    int& fd = fds[command.letterIndex];
    uint8_t failed = 0;
    if (command.op == kClose) {
      if (fd >= 0) syscall(SYS_close, fd);
      fd = -1;
    } else {
      if (fd < 0) {
        path[letterAt] = static_cast<char>('A' + command.letterIndex);
        fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
      }
      // Asks the host to read [from, to) ahead, leaving out the marks; the
      // host queues the requests in the background and returns.
      uint64_t from = command.from;
      while (fd >= 0 && from < command.to) {
        const uint64_t mark = (from + ReadAhead::kMarkEvery - 1) / ReadAhead::kMarkEvery * ReadAhead::kMarkEvery;
        const uint64_t until = std::min(command.to, mark);
        if (from < until) syscall(SYS_fadvise64, fd, from, until - from, POSIX_FADV_WILLNEED);
        from = std::max(until, mark + ReadAhead::kMarkSize);
      }
      failed = fd < 0;
    }
    syscall(SYS_write, socket, &failed, 1);
  }
}

}  // namespace

ReadAhead::ReadAhead(std::filesystem::path folder) : folder_(std::move(folder)) {
  thread_ = std::thread([this] { Run(); });
}

ReadAhead::~ReadAhead() { Stop(); }

void ReadAhead::Opened(char letter, pid_t opener, int flags, Stream& stream) {
  // Direct reads do not go through the host's cache; the helper's files
  // are the read-ahead itself.
  stream.eligible.store(!IsOwn(opener) && (flags & O_DIRECT) == 0, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  stream.epoch = drives_[IndexOf(letter)].epoch;
}

void ReadAhead::Saw(char letter, Stream& stream, uint64_t offset, uint64_t length, uint64_t driveLength) {
  if (!stream.eligible.load(std::memory_order_relaxed) || length < kStreamRead) return;
  const uint64_t end = offset + length;
  const uint64_t next = stream.next.load(std::memory_order_relaxed);
  const bool continues = offset <= next + kWindowSlack && end + kWindowSlack >= next;
  if (!continues) {
    stream.next.store(end, std::memory_order_relaxed);
    stream.run.store(0, std::memory_order_relaxed);
    return;
  }
  if (end > next) stream.next.store(end, std::memory_order_relaxed);
  if (stream.run.fetch_add(1, std::memory_order_relaxed) < 1) return;  // two in a row make a stream
  const uint64_t want = std::min(end + kLead, driveLength);
  std::lock_guard lock(mutex_);
  Drive& drive = drives_[IndexOf(letter)];
  if (stopping_ || drive.epoch != stream.epoch) return;
  // The reader passed what we asked for, or went back (a second pass):
  // start again from where it reads.
  if (end > drive.done || end + 2 * kLead < drive.done) {
    drive.done = end;
    drive.want = want;
  } else {
    drive.want = std::max(drive.want, want);
  }
  if (drive.want > drive.done) changed_.notify_all();
}

void ReadAhead::Released(char letter) {
  std::lock_guard lock(mutex_);
  Drive& drive = drives_[IndexOf(letter)];
  if (!drive.open && !drive.busy) return;
  drive.release = true;
  changed_.notify_all();
}

void ReadAhead::Forget(char letter) {
  const size_t index = IndexOf(letter);
  std::unique_lock lock(mutex_);
  Drive& drive = drives_[index];
  drive.epoch++;
  drive.done = drive.want = 0;
  drive.release = false;
  changed_.wait(lock, [&] { return !drive.busy; });
  if (!drive.open) return;
  drive.busy = true;
  lock.unlock();
  // The helper's close is a request to the view's loop (a flush): never
  // under our lock, which the loop's reads take.
  (void)Ask(kClose, static_cast<int>(index));
  lock.lock();
  drive.open = false;
  drive.busy = false;
  changed_.notify_all();
}

void ReadAhead::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard channel(channel_);
  if (socket_ >= 0) close(socket_);  // the helper reads the end, closes its files and exits
  socket_ = -1;
  if (const pid_t helper = helper_.exchange(-1); helper > 0) {
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ReadAhead::StartHelper() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Out of the way of the standard descriptors, which the helper sets to
  // /dev/null (the machine's may be a pipe that a client reads to its end).
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int theirs = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  const int quiet = devnull >= 0 ? fcntl(devnull, F_DUPFD_CLOEXEC, 10) : -1;
  close(pair[1]);
  if (devnull >= 0) close(devnull);
  std::string name = (folder_ / "X").string();
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const size_t letterAt = name.size() - 1;
  const pid_t parent = getpid();
  pid_t pid = -1;
  if (theirs >= 0 && quiet >= 0) pid = static_cast<pid_t>(_Fork());
  if (pid == 0) {
    // With the machine, the helper goes too; it keeps no descriptor of the
    // machine's (above all none of /dev/fuse, which would keep a dead
    // machine's connection alive) and takes no signal but a kill.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (syscall(SYS_getppid) != parent) syscall(SYS_exit_group, 0);
    uint64_t all = ~0ull;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
    for (int fd = 0; fd < 3; ++fd) syscall(SYS_dup3, quiet, fd, 0);
    syscall(SYS_dup3, theirs, 3, 0);
    // A helper that might still hold one is worse than no read-ahead.
    if (!CloseDescriptorsFrom(4)) syscall(SYS_exit_group, 0);
    HelperMain(3, path.data(), letterAt);
  }
  if (theirs >= 0) close(theirs);
  if (quiet >= 0) close(quiet);
  if (pid < 0) {
    close(pair[0]);
    return false;
  }
  std::lock_guard channel(channel_);
  socket_ = pair[0];
  helper_.store(pid);
  return true;
}

bool ReadAhead::Ask(int op, int letterIndex, uint64_t from, uint64_t to) {
  std::lock_guard channel(channel_);
  if (socket_ < 0) return false;
  const Command command{static_cast<uint8_t>(op), static_cast<uint8_t>(letterIndex), from, to};
  uint8_t failed = 1;
  if (send(socket_, &command, sizeof command, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof command) ||
      recv(socket_, &failed, 1, 0) != 1) {
    // The helper is gone: no more read-ahead (reads go on as without it).
    close(socket_);
    socket_ = -1;
    return false;
  }
  return failed == 0;
}

bool ReadAhead::TakeWork(std::unique_lock<std::mutex>& lock, int* letterIndex) {
  auto find = [&] {
    for (int i = 0; i < 26; ++i) {
      const Drive& drive = drives_[i];
      if (drive.busy) continue;
      if ((drive.release && drive.open) || drive.want > drive.done) {
        *letterIndex = i;
        return true;
      }
    }
    return false;
  };
  changed_.wait(lock, [&] { return stopping_ || find(); });
  return !stopping_;
}

void ReadAhead::Run() {
  // Forked from this thread, which lives as long as the view: the helper
  // is sent a kill when it ends.
  if (!StartHelper()) return;
  std::unique_lock lock(mutex_);
  int index = 0;
  while (TakeWork(lock, &index)) {
    Drive& drive = drives_[index];
    drive.busy = true;
    if (drive.release) {
      drive.release = false;
      drive.done = drive.want = 0;
      lock.unlock();
      (void)Ask(kClose, index);
      lock.lock();
      drive.open = false;
      drive.busy = false;
      changed_.notify_all();
      continue;
    }
    const uint64_t from = drive.done;
    const uint64_t to = std::min(drive.want, from + kStep);
    drive.done = to;
    lock.unlock();
    const bool asked = Ask(kAhead, index, from, to);
    lock.lock();
    if (!asked) drive.want = drive.done;  // not now (the drive went, or is locked); the next read asks again
    // The helper may hold a descriptor now: a drive forgotten meanwhile
    // (Forget waits while we are busy) closes it once we are not.
    drive.open = true;
    drive.busy = false;
    changed_.notify_all();
  }
}

}  // namespace tarn::hostview
