// The spin-before-sleep policy (see tarn/spin.h for the why).
#include "tarn/spin.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarn {
namespace {

// A spin's length: a sleeping thread takes 20-50 us to run again here, so
// a hand-off to one that has to be woken still ends within a spin.
constexpr int64_t kSpinNs = 50000;
// Hit rate of a thread's spins in 1/256: spins continue while at least one
// in eight ended the wait; below that only every 16th wait tries again.
constexpr int kHitScale = 256;
constexpr int kHitThreshold = kHitScale / 8;
constexpr unsigned kWaitsPerProbe = 16;
constexpr int64_t kHostSampleNs = 2000000;  // how often the runnable count is read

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

// On a line of its own, apart from the host sample that every spin reads.
struct alignas(64) SpinnerCount {
  std::atomic<int> n{0};
};
SpinnerCount g_spinners;

struct alignas(64) HostSample {
  std::atomic<int64_t> next{0};
  std::atomic<int> runnable{0};
};
HostSample g_host;

bool HostBusyAt(int64_t now) {
  int64_t next = g_host.next.load(std::memory_order_relaxed);
  if (now >= next && g_host.next.compare_exchange_strong(next, now + kHostSampleNs, std::memory_order_relaxed))
    // Spinners count too: a spinner holds its CPU for the whole spin, and
    // under many clients it is the spinners that leave no CPU free.
    g_host.runnable.store(ReadRunnable(), std::memory_order_relaxed);
  // A quarter of the CPUs kept free: the thread that ends a spin must find
  // a CPU at once, or the spin only delays it.
  return g_host.runnable.load(std::memory_order_relaxed) > OnlineCpus() - (OnlineCpus() + 3) / 4;
}

struct ThreadSpin {
  int hits = kHitScale;        // moving average of successful spins
  unsigned waitsWithoutSpin = 0;
};
thread_local ThreadSpin t_spin;

}  // namespace

int64_t SpinClockNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}


bool HostBusy() { return HostBusyAt(SpinClockNs()); }

void SetWaitSpinning(bool on) { SpinningAllowed().store(on); }
bool WaitSpinning() { return SpinningAllowed().load(); }

SpinTicket BeginSpin(int64_t deadlineNs) {
  if (!SpinningAllowed().load(std::memory_order_relaxed) || UsableCpus() < 2) return {};
  ThreadSpin& me = t_spin;
  if (me.hits < kHitThreshold) {
    if (++me.waitsWithoutSpin < kWaitsPerProbe) return {};
    me.waitsWithoutSpin = 0;
  }
  const int64_t now = SpinClockNs();
  if (HostBusyAt(now)) return {};
  int64_t budget = kSpinNs;
  if (deadlineNs >= 0) {
    const int64_t left = deadlineNs - now;
    if (left < budget) budget = left;
    if (budget <= 0) return {};
  }
  return {budget, now, false};
}

bool CountSpinner(SpinTicket& ticket) {
  // Half the CPUs spinning at most: the rest stay for the threads that
  // will end the spins.
  if (g_spinners.n.fetch_add(1, std::memory_order_relaxed) >= (OnlineCpus() + 1) / 2) {
    g_spinners.n.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  ticket.counted = true;
  return true;
}

void EndSpin(const SpinTicket& ticket, SpinEnd end) {
  if (ticket.counted) g_spinners.n.fetch_sub(1, std::memory_order_relaxed);
  ThreadSpin& me = t_spin;
  switch (end) {
    case SpinEnd::Crowded:
      // Others spin: says nothing about this thread's waits.
      return;
    case SpinEnd::Ready:
    case SpinEnd::GaveUp:
    case SpinEnd::Preempted: {
      // A preempted spin counts as one that failed, not as the end of all
      // spinning: on a virtual machine the hypervisor takes a vCPU now and
      // then, whatever the guest's load (a busy guest is the host check's
      // business), and 15 waits asleep after each such gap cost more than
      // the gaps did.
      const bool wasSpinning = me.hits >= kHitThreshold;
      me.hits += ((end == SpinEnd::Ready ? kHitScale : 0) - me.hits) / 8;
      // A try that succeeds while this thread does not spin brings it back
      // halfway, not just to the threshold: the two sides of a hand-off
      // stop spinning together (each one's spins then wait for the other's
      // wake-up), and back at the threshold one miss would stop it again.
      if (end == SpinEnd::Ready && !wasSpinning && me.hits < kHitScale / 2) me.hits = kHitScale / 2;
      return;
    }
  }
}

}  // namespace tarn
