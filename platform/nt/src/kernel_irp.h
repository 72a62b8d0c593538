// The boxes that carry the I/O manager's requests (irp_pool.cpp): an IRP
// with its one stack location, MDL and create security context, and the
// word that tells where the request stands. Boxes come from a lookaside
// pool, as Windows keeps IRPs in lookaside lists: each thread keeps a few
// of its own, so a request takes no allocation and no shared lock, and a
// box's memory is never given back, so that IofCompleteRequest can tell an
// IRP of ours from any other pointer by its address alone.
#pragma once

#include <cstdint>

#include "ntddk.h"

namespace tarn::kernel {

// Where a request stands (IrpBox::state, also the futex word its sender
// waits on).
enum IrpState : LONG {
  kIrpIdle = 0,  // in the pool, no request
  kIrpLive = 1,  // sent, not completed
  kIrpDone = 2,  // completed: the sender may read it and give it back
};

constexpr uint32_t kIrpMagic = 0x49525042;  // "BPRI"

struct alignas(64) IrpBox {
  // First: a completion of a box no longer in use reads these two only
  // (and ASan keeps the rest of an idle box poisoned). The state shares its
  // cache line with the IRP's status block, so that the sender, which spins
  // on the state, finds the status in the same line once the state says
  // done (measured: faster than a line of its own).
  uint32_t magic = kIrpMagic;
  LONG state = kIrpIdle;
  IRP irp{};
  IO_STACK_LOCATION stack{};
  MDL mdl{};
  IO_SECURITY_CONTEXT security{};
  void* systemBuffer = nullptr;
};

// A box with every field cleared and its state kIrpLive; nullptr when the
// pool cannot grow (its address range is full or cannot be reserved).
[[nodiscard]] IrpBox* AcquireIrpBox();
// Back to the calling thread's cache (the box's own system buffer is the
// caller's to free first). The state becomes kIrpIdle.
void ReleaseIrpBox(IrpBox* box);
// The box of an IRP of the pool, or nullptr for any other pointer; looks
// at the address only, never at the memory behind it.
[[nodiscard]] IrpBox* IrpBoxOf(PIRP irp);

}  // namespace tarn::kernel
