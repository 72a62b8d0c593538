// The spin-then-sleep policy of the kernel's waits and the futex calls
// beneath them (see spin_wait.h for the why).
#include "kernel_waits.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

// A spin's length: a sleeping thread takes 20-50 us to run again here, so
// a hand-off to one that has to be woken still ends within a spin.
constexpr int64_t kSpinNs = 50000;
// Hit rate of a thread's spins in 1/256: spins continue while at least one
// in eight ended the wait; below that only every 16th wait tries again.
constexpr int kHitScale = 256;
constexpr int kHitThreshold = kHitScale / 8;
constexpr unsigned kWaitsPerProbe = 16;
constexpr int64_t kHostSampleNs = 10000000;  // how often the runnable count is read

std::atomic<bool>& SpinningAllowed() {
  static std::atomic<bool> allowed{[] {
    const char* env = std::getenv("TARNVALE_WAIT_SPIN");
    return env == nullptr || std::strcmp(env, "0") != 0;
  }()};
  return allowed;
}

int UsableCpus() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
  }();
  return n;
}

int OnlineCpus() {
  static const int n = [] {
    long v = sysconf(_SC_NPROCESSORS_ONLN);
    return v > 0 ? static_cast<int>(v) : 1;
  }();
  return n;
}

// The host's runnable threads right now (the fourth field of
// /proc/loadavg, "running/total"); 0 when it cannot be read.
int ReadRunnable() {
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = 0;
  const char* p = text;
  for (int field = 0; field < 3 && p != nullptr; ++field) {
    p = std::strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  return p != nullptr ? std::atoi(p) : 0;
}

std::atomic<int> g_spinners{0};

bool HostBusy() {
  static std::atomic<int64_t> nextSample{0};
  static std::atomic<int> runnable{0};
  const int64_t now = MonotonicNs();
  int64_t next = nextSample.load(std::memory_order_relaxed);
  if (now >= next && nextSample.compare_exchange_strong(next, now + kHostSampleNs, std::memory_order_relaxed))
    // Our own spinners are runnable too, but give their CPU up at once.
    runnable.store(ReadRunnable() - g_spinners.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return runnable.load(std::memory_order_relaxed) > OnlineCpus();
}


struct ThreadSpin {
  int hits = kHitScale;        // moving average of successful spins
  unsigned waitsWithoutSpin = 0;
};
thread_local ThreadSpin t_spin;

// Sleepers per word, hashed: a wake skips the system call when the count
// of its slot is 0. Collisions only cost a wake that finds nobody.
struct alignas(64) SleeperSlot {
  std::atomic<int> count{0};
};
SleeperSlot g_sleepers[256];

std::atomic<int>& SleepersOf(const LONG* word) {
  auto a = reinterpret_cast<uintptr_t>(word);
  return g_sleepers[((a >> 2) * 0x9E3779B97F4A7C15ull) >> 56].count;
}

}  // namespace

void SetWaitSpinning(bool on) { SpinningAllowed().store(on); }
bool WaitSpinning() { return SpinningAllowed().load(); }

SpinTicket BeginSpin(int64_t deadlineNs) {
  if (!SpinningAllowed().load(std::memory_order_relaxed) || UsableCpus() < 2) return {};
  ThreadSpin& me = t_spin;
  if (me.hits < kHitThreshold) {
    if (++me.waitsWithoutSpin < kWaitsPerProbe) return {};
    me.waitsWithoutSpin = 0;
  }
  if (HostBusy()) return {};
  // Half the CPUs spinning at most: the rest stay for the threads that
  // will end the spins.
  if (g_spinners.fetch_add(1, std::memory_order_relaxed) >= (OnlineCpus() + 1) / 2) {
    g_spinners.fetch_sub(1, std::memory_order_relaxed);
    return {};
  }
  int64_t budget = kSpinNs;
  if (deadlineNs >= 0) {
    const int64_t left = deadlineNs - MonotonicNs();
    if (left < budget) budget = left;
    if (budget <= 0) {
      g_spinners.fetch_sub(1, std::memory_order_relaxed);
      return {};
    }
  }
  return {budget};
}

void EndSpin(const SpinTicket& ticket, bool success, int64_t spentNs, bool preempted) {
  g_spinners.fetch_sub(1, std::memory_order_relaxed);
  ThreadSpin& me = t_spin;
  if (preempted) {
    // The CPUs are wanted elsewhere: stop until a probe finds otherwise.
    me.hits = 0;
    me.waitsWithoutSpin = 0;
    return;
  }
  me.hits += ((success ? kHitScale : 0) - me.hits) / 8;
}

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
