// The count of a drive's requests in flight (see request_depth.h).
#include "request_depth.h"

namespace tarn::hostview {

RequestDepth::InFlight::InFlight(RequestDepth& depth) : depth_(depth) {
  // fetch_add returns the count before this request: finding one other in flight gives 1, so this
  // one counts as joined and offers 2 as the depth.
  const unsigned before = depth_.now_.fetch_add(1, std::memory_order_relaxed);
  depth_.requests_.fetch_add(1, std::memory_order_relaxed);
  if (before > 0) depth_.joined_.fetch_add(1, std::memory_order_relaxed);
  unsigned deepest = depth_.deepest_.load(std::memory_order_relaxed);
  // A failed exchange reloads deepest, so the loop ends once another thread has stored an equal or
  // larger depth.
  while (before + 1 > deepest && !depth_.deepest_.compare_exchange_weak(deepest, before + 1, std::memory_order_relaxed)) {
  }
}

RequestDepth::InFlight::~InFlight() { depth_.now_.fetch_sub(1, std::memory_order_relaxed); }

DepthFigures RequestDepth::Take() {
  DepthFigures figures;
  figures.requests = requests_.exchange(0, std::memory_order_relaxed);
  figures.joined = joined_.exchange(0, std::memory_order_relaxed);
  // Requests still in flight carry over, so the new period starts at their count.
  figures.deepest = deepest_.exchange(now_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return figures;
}

}  // namespace tarn::hostview
