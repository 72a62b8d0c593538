// window.cpp - creating, sealing, checking and mapping transfer windows.
#include "window.h"

#include "tarn/spin.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn::wire {

void Window::Release() {
  if (data_ != nullptr) ::munmap(data_, size_ + (progress_ != nullptr ? kWindowControlSize : 0));
  if (fd_ >= 0) ::close(fd_);
  if (pipe_ >= 0) ::close(pipe_);
  if (pipeWriter_ >= 0) ::close(pipeWriter_);
}

Window::~Window() { Release(); }

Window& Window::operator=(Window&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    data_ = o.data_;
    size_ = o.size_;
    progress_ = o.progress_;
    peer_ = o.peer_;
    pipe_ = o.pipe_;
    pipeWriter_ = o.pipeWriter_;
    pipeRoom_ = o.pipeRoom_;
    pipeRest_ = o.pipeRest_;
    o.fd_ = -1;
    o.data_ = nullptr;
    o.size_ = 0;
    o.progress_ = nullptr;
    o.peer_ = -1;
    o.pipe_ = -1;
    o.pipeWriter_ = -1;
    o.pipeRoom_ = 0;
    o.pipeRest_ = 0;
  }
  return *this;
}

Window Window::Map(int fd, bool control) {
  Window w;
  const std::size_t mapped = kWindowSize + (control ? kWindowControlSize : 0);
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return w;
  }
  w.fd_ = fd;
  w.data_ = static_cast<char*>(p);
  w.size_ = kWindowSize;
  if (control) w.progress_ = reinterpret_cast<std::atomic<std::uint32_t>*>(w.data_ + kWindowSize);
  return w;
}

Window Window::Create(std::size_t extra, bool pipe) {
  Window w;
  int fd = ::memfd_create("tarnvale-window", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return w;
  if (::ftruncate(fd, static_cast<off_t>(kWindowSize + kWindowControlSize + extra)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return w;
  }
  w = Map(fd, true);
  // Non-blocking at both ends: the client reads only bytes the machine said
  // are there, and the machine never waits for room.
  int ends[2];
  if (pipe && w.valid() && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    w.pipe_ = ends[0];
    w.pipeWriter_ = ends[1];
    const int room = ::fcntl(ends[0], F_GETPIPE_SZ);
    w.pipeRoom_ = w.pipeRest_ = room > 0 ? static_cast<std::size_t>(room) : 0;
  }
  return w;
}

Window Window::Adopt(int fd, int pipe) {
  Window w;
  auto dropPipe = [&] {
    if (pipe >= 0) ::close(pipe);
  };
  if (fd < 0) {
    dropPipe();
    return w;
  }
  int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kWindowSize)) {
    ::close(fd);
    dropPipe();
    return w;
  }
  w = Map(fd, st.st_size >= static_cast<off_t>(kWindowSize + kWindowControlSize));
  // Only the write end of a pipe: anything else (a file, a socket, a read
  // end) would take the machine's splices somewhere they do not belong or
  // block them.
  struct stat ps {};
  const int flags = pipe >= 0 ? ::fcntl(pipe, F_GETFL) : -1;
  if (w.valid() && pipe >= 0 && ::fstat(pipe, &ps) == 0 && S_ISFIFO(ps.st_mode) && flags >= 0 &&
      (flags & O_ACCMODE) == O_WRONLY) {
    w.pipe_ = pipe;
  } else {
    dropPipe();
  }
  return w;
}

void Window::DropPipeWriter() {
  if (pipeWriter_ >= 0) ::close(pipeWriter_);
  pipeWriter_ = -1;
}

void Window::DropPipe() {
  DropPipeWriter();
  if (pipe_ >= 0) ::close(pipe_);
  pipe_ = -1;
}

bool Window::GrowPipe(std::size_t bytes) {
  if (pipe_ < 0 || bytes > kPipeReadMost) return false;
  if (pipeRoom_ < bytes) {
    const int room = ::fcntl(pipe_, F_SETPIPE_SZ, static_cast<int>(kPipeReadMost));
    if (room > 0) pipeRoom_ = static_cast<std::size_t>(room);
  }
  return pipeRoom_ >= bytes;
}

void Window::ShrinkPipe() {
  // Refused while bytes are in the pipe (a read that broke off): it stays
  // grown until a later read empties it.
  if (pipe_ < 0 || pipeRest_ == 0 || pipeRoom_ <= pipeRest_) return;
  const int room = ::fcntl(pipe_, F_SETPIPE_SZ, static_cast<int>(pipeRest_));
  if (room > 0) pipeRoom_ = static_cast<std::size_t>(room);
}

Window::PipeTake Window::TakeFromPipe(void* out, std::size_t n) const {
  char scratch[16384];
  bool faulted = false;
  for (std::size_t got = 0; got < n;) {
    char* to = faulted ? scratch : static_cast<char*>(out) + got;
    const std::size_t want = faulted ? std::min(sizeof scratch, n - got) : n - got;
    ssize_t r = ::read(pipe_, to, want);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && errno == EFAULT && !faulted) {
      faulted = true;
    } else {
      return PipeTake::kShort;
    }
  }
  return faulted ? PipeTake::kFaulted : PipeTake::kTaken;
}

bool Window::PipeEmpty() const {
  int queued = 0;
  return pipe_ >= 0 && ::ioctl(pipe_, FIONREAD, &queued) == 0 && queued == 0;
}

namespace {
// The words of the control page.
enum Word { kReadProgress, kClientSleeps, kMode, kWriteProgress, kMachineSleeps };

void Wake(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Waits for `word` to differ from `seen`: a brief spin, then a futex sleep
// of at most timeoutMs announced in `sleeps`.
std::uint32_t AwaitWord(std::atomic<std::uint32_t>& word, std::atomic<std::uint32_t>& sleeps, std::uint32_t seen,
                        int timeoutMs) {
  if (tarn::SpinBriefly([&] { return word.load(std::memory_order_acquire) != seen; }))
    return word.load(std::memory_order_acquire);
  sleeps.store(1, std::memory_order_seq_cst);
  std::uint32_t now = word.load(std::memory_order_seq_cst);
  if (now != seen) {
    sleeps.store(0, std::memory_order_relaxed);
    return now;
  }
  struct timespec ts {};
  ts.tv_sec = timeoutMs / 1000;
  ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, &ts, nullptr, 0);
  sleeps.store(0, std::memory_order_relaxed);
  return word.load(std::memory_order_acquire);
}
}  // namespace

void Window::SetPipeline(Pipeline how) const {
  if (progress_ != nullptr) progress_[kMode].store(static_cast<std::uint32_t>(how), std::memory_order_relaxed);
}

Pipeline Window::pipeline() const {
  if (progress_ == nullptr) return Pipeline::kNone;
  switch (progress_[kMode].load(std::memory_order_relaxed)) {
    case 1: return Pipeline::kRead;
    case 2: return Pipeline::kWrite;
    case 3: return Pipeline::kReadDisks;
    case 4: return Pipeline::kReadPipe;
    default: return Pipeline::kNone;
  }
}

// The futex is shared (not FUTEX_PRIVATE): the word lives in a mapping of
// two processes.
void Window::Publish(std::uint32_t value) const {
  if (progress_ == nullptr) return;
  // The word after the progress word says whether the client sleeps on it:
  // a client that spins or copies needs no wake-up system call.
  progress_[kReadProgress].store(value, std::memory_order_seq_cst);
  if (progress_[kClientSleeps].load(std::memory_order_seq_cst) != 0) Wake(progress_[kReadProgress]);
}

std::uint32_t Window::AwaitChange(std::uint32_t seen, int timeoutMs) const {
  if (progress_ == nullptr) return seen;
  return AwaitWord(progress_[kReadProgress], progress_[kClientSleeps], seen, timeoutMs);
}

void Window::Feed(std::uint32_t bytes) const {
  if (progress_ == nullptr) return;
  progress_[kWriteProgress].store(bytes, std::memory_order_seq_cst);
  if (progress_[kMachineSleeps].load(std::memory_order_seq_cst) != 0) Wake(progress_[kWriteProgress]);
}

std::uint32_t Window::AwaitFeed(std::uint32_t seen, int timeoutMs) const {
  if (progress_ == nullptr) return seen;
  return AwaitWord(progress_[kWriteProgress], progress_[kMachineSleeps], seen, timeoutMs);
}

bool Window::PeerStirred() const {
  if (peer_ < 0) return false;
  struct pollfd p {peer_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace tarn::wire
