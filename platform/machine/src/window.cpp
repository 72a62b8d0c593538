// window.cpp - creating, sealing, checking and mapping transfer windows.
#include "window.h"

#include "tarn/spin.h"

#include <algorithm>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn::wire {

void Window::Release() {
  if (data_ != nullptr) ::munmap(data_, size_ + (progress_ != nullptr ? kWindowControlSize : 0));
  if (fd_ >= 0) ::close(fd_);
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
    o.fd_ = -1;
    o.data_ = nullptr;
    o.size_ = 0;
    o.progress_ = nullptr;
    o.peer_ = -1;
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

Window Window::Create(std::size_t extra) {
  Window w;
  int fd = ::memfd_create("tarnvale-window", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return w;
  if (::ftruncate(fd, static_cast<off_t>(kWindowSize + kWindowControlSize + extra)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return w;
  }
  return Map(fd, true);
}

Window Window::Adopt(int fd) {
  Window w;
  if (fd < 0) return w;
  int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kWindowSize)) {
    ::close(fd);
    return w;
  }
  return Map(fd, st.st_size >= static_cast<off_t>(kWindowSize + kWindowControlSize));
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
