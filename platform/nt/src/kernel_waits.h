// Waiting on a 32-bit word (a dispatcher header's SignalState, an IRP's
// completion word; spin_wait.cpp): a waiter spins briefly (tarn/spin.h)
// before it sleeps on a futex, and a waker makes the wake-up system call
// only when someone sleeps on the word.
#pragma once

#include <cstdint>

#include "ntddk.h"
#include "tarn/spin.h"

namespace tarn::kernel {

using tarn::kSpinTransferLimit;
using tarn::SpinBriefly;

int64_t MonotonicNs();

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
