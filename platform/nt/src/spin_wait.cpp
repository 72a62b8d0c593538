// The futex calls beneath the kernel's waits (kernel_waits.h).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "kernel_waits.h"

namespace tarn::kernel {
namespace {

// Sleepers per word, hashed: a wake skips the system call when the count
// of its slot is 0. Collisions only cost a wake that finds nobody.
struct alignas(64) SleeperSlot {
  std::atomic<int> count{0};
};
// 256 slots (the hash's top 8 bits), 16 KiB: a few dozen words waited on at
// once rarely share a slot.
SleeperSlot g_sleepers[256];

std::atomic<int>& SleepersOf(const LONG* word) {
  auto a = reinterpret_cast<uintptr_t>(word);
  return g_sleepers[((a >> 2) * 0x9E3779B97F4A7C15ull) >> 56].count;
}

}  // namespace

void WakeAll(LONG* word) {
  if (SleepersOf(word).load() == 0) return;
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void WakeOne(LONG* word) {
  if (SleepersOf(word).load() == 0) return;
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WaitWord(LONG* word, LONG expected, int64_t deadlineNs) {
  struct timespec rel {};
  struct timespec* timeout = nullptr;
  if (deadlineNs >= 0) {
    int64_t left = deadlineNs - MonotonicNs();
    if (left <= 0) return false;
    rel.tv_sec = static_cast<time_t>(left / 1000000000);
    rel.tv_nsec = static_cast<long>(left % 1000000000);
    timeout = &rel;
  }
  // Counted before the futex looks at the word, so that a waker that
  // stored the word and then saw no sleeper was seen by the futex.
  std::atomic<int>& sleepers = SleepersOf(word);
  sleepers.fetch_add(1);
  long r = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
  const int error = errno;
  sleepers.fetch_sub(1);
  if (r < 0 && error == ETIMEDOUT) return false;
  return true;
}

bool SpinThenWaitWord(LONG* word, LONG expected, int64_t deadlineNs) {
  std::atomic_ref<LONG> w(*word);
  if (SpinBriefly([&] { return w.load(std::memory_order_acquire) != expected; }, deadlineNs)) return true;
  return WaitWord(word, expected, deadlineNs);
}

}  // namespace tarn::kernel
