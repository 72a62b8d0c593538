// How many requests of one drive the view has sent down at once: whether the
// host's parallel reads, its read-ahead and the view's write-behind reach the
// driver's queue together (depth) or one after another. Counted around each
// read, write and flush request on a drive's volume, i.e. requests queued to
// the drive's worker or being served by it.
#pragma once

#include <atomic>
#include <cstdint>

#include "tarn/hostview.h"

namespace tarn::hostview {

class RequestDepth {
 public:
  // One request in flight from its construction to its end.
  class InFlight {
   public:
    explicit InFlight(RequestDepth& depth);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    RequestDepth& depth_;
  };

  // The figures since the last Take, and a fresh start.
  [[nodiscard]] DepthFigures Take();

 private:
  std::atomic<unsigned> now_{0};
  std::atomic<unsigned> deepest_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> joined_{0};
};

}  // namespace tarn::hostview
