// The spin before a sleep, shared by the kernel's waits and the machine's
// connection: a thread about to sleep until another thread (or process)
// answers first spins for a short, bounded while.
//
// A sleep and its wake-up cost tens of microseconds on a virtual machine
// (the idle CPU has to be woken), while a hand-off to a thread that is
// still running takes a few. Each thread adapts: one whose spins mostly end
// in a sleep anyway (or are preempted) stops spinning but for an occasional
// try, and a try that succeeds brings it back. Nobody spins when the host
// is busy (runnable threads on more than three quarters of the CPUs) or
// when the process may use only one CPU; a spin that outlasts its first
// microseconds ends when half the CPUs already spin. TARNVALE_WAIT_SPIN=0
// in the environment turns it off.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn {

// Whether waits spin before they sleep; for benchmarks that compare both
// in one run.
void SetWaitSpinning(bool on);
[[nodiscard]] bool WaitSpinning();

// Waits for transfers larger than this do not spin: they last longer than
// a spin would.
inline constexpr std::size_t kSpinTransferLimit = 64u << 10;

// Whether the host's CPUs are nearly all taken (runnable threads on more
// than three quarters of them), from a sample a few milliseconds old at
// most: the same verdict that keeps waits from spinning.
[[nodiscard]] bool HostBusy();

// A monotonic clock in nanoseconds.
[[nodiscard]] int64_t SpinClockNs();

// One spin's permission: budgetNs 0 means "do not spin, sleep at once".
struct SpinTicket {
  int64_t budgetNs = 0;
  int64_t startNs = 0;
  bool counted = false;  // among the host's spinners (CountSpinner)
};

// How a spin ended, for the thread's hit rate.
enum class SpinEnd { Ready, GaveUp, Preempted, Crowded };

// A spin's first microseconds are not counted among the spinners: most
// hand-offs end within them, and the count is a cache line that every
// spinning thread of the process would otherwise write twice per wait.
inline constexpr int64_t kUncountedSpinNs = 4000;

[[nodiscard]] SpinTicket BeginSpin(int64_t deadlineNs);
// Counts the spin among the host's spinners once it outlasts its first
// microseconds; false when too many spin already (the spin must end).
[[nodiscard]] bool CountSpinner(SpinTicket& ticket);
void EndSpin(const SpinTicket& ticket, SpinEnd end);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Spins until ready() holds or the thread's budget (or the deadline, when
// not negative) is used up; true when ready() held.
template <typename Ready>
[[nodiscard]] bool SpinBriefly(Ready&& ready, int64_t deadlineNs = -1) {
  SpinTicket ticket = BeginSpin(deadlineNs);
  if (ticket.budgetNs <= 0) return false;
  int64_t last = ticket.startNs;
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      EndSpin(ticket, SpinEnd::Ready);
      return true;
    }
    CpuRelax();
    if ((i & 3) == 0) {
      const int64_t now = SpinClockNs();
      const int64_t spent = now - ticket.startNs;
      // A few looks take well under a microsecond (or a few system calls
      // for a socket); a much longer gap is a preemption, which says the
      // CPUs are wanted by others.
      if (now - last > 50000) {
        EndSpin(ticket, SpinEnd::Preempted);
        return ready();
      }
      if (spent >= ticket.budgetNs) {
        EndSpin(ticket, SpinEnd::GaveUp);
        return ready();
      }
      if (!ticket.counted && spent >= kUncountedSpinNs && !CountSpinner(ticket)) {
        EndSpin(ticket, SpinEnd::Crowded);
        return ready();
      }
      last = now;
    }
  }
}

}  // namespace tarn
