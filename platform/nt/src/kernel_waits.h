// Waiting on a dispatcher header's SignalState (dispatcher.cpp).
#pragma once

#include <cstdint>

#include "ntddk.h"

namespace tarn::kernel {

void WakeAll(LONG* word);
void WakeOne(LONG* word);
// Returns false on time-out. deadlineNs < 0: none.
bool WaitWord(LONG* word, LONG expected, int64_t deadlineNs);
int64_t MonotonicNs();

}  // namespace tarn::kernel
