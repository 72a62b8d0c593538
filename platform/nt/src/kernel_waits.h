// Waiting on a 32-bit word (a dispatcher header's SignalState, an IRP's
// completion word; spin_wait.cpp). Before a waiter sleeps on a futex it
// spins for a short, bounded while, and a waker makes the wake-up system
// call only when someone sleeps on the word.
//
// A sleep and its wake-up cost tens of microseconds on a virtual machine
// (the idle CPU has to be woken), while a request handed to a running
// thread is done in a few. Each thread adapts: one whose spins mostly end
// in a sleep anyway stops spinning but for an occasional try. Nobody spins
// when the host is busy (more runnable threads than CPUs, or half the CPUs
// already spinning), when the process may use only one CPU, or after a
// spin was preempted.
#pragma once

#include <cstdint>

#include "ntddk.h"

namespace tarn::kernel {

int64_t MonotonicNs();

// One spin's permission: budgetNs 0 means "do not spin, sleep at once".
struct SpinTicket {
  int64_t budgetNs = 0;
};

[[nodiscard]] SpinTicket BeginSpin(int64_t deadlineNs);
// spentNs: time spun; preempted: a gap between two looks at the clock
// showed that the thread lost its CPU while spinning.
void EndSpin(const SpinTicket& ticket, bool success, int64_t spentNs, bool preempted);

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
                const SpinTicket ticket = BeginSpin(deadlineNs);
  if (ticket.budgetNs <= 0) return false;
  const int64_t start = MonotonicNs();
  int64_t last = start;
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      EndSpin(ticket, true, MonotonicNs() - start, false);
      return true;
    }
    CpuRelax();
    if ((i & 31) == 0) {
      const int64_t now = MonotonicNs();
      // 32 pauses take a microsecond or two; a much longer gap is a
      // preemption, which says the CPUs are wanted by others.
      const bool preempted = now - last > 50000;
      if (preempted || now - start >= ticket.budgetNs) {
        EndSpin(ticket, false, now - start, preempted);
        return ready();
      }
      last = now;
    }
  }
}

// Futex helpers on a 32-bit word (a dispatcher header's SignalState, an
// IRP's completion word). The wakes are no system call when nobody sleeps
// on the word; the word's store must come before the wake.
void WakeAll(LONG* word);
void WakeOne(LONG* word);
// Sleeps while *word == expected; false on time-out. deadlineNs < 0: none.
bool WaitWord(LONG* word, LONG expected, int64_t deadlineNs);
// The same after a brief spin.
bool SpinThenWaitWord(LONG* word, LONG expected, int64_t deadlineNs);

}  // namespace tarn::kernel
