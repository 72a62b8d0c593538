// Pool: ExAllocatePoolWithTag and friends. Every block is tracked with its
// tag, size, type and the driver on whose behalf it was allocated, so that
// an unload can report what its driver left behind.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel_devices.h"
#include "kernel_guarded.h"
#include "kernel_log.h"
#include "kernel_names.h"
#include "kernel_pool.h"
#include "kernel_process.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
namespace {

struct Block {
  size_t size;
  ULONG tag;
  POOL_TYPE type;
  DriverImage* owner;
};
using BlockTable = std::unordered_map<void*, Block>;
Guarded<BlockTable>& Pool() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* p = new Guarded<BlockTable>();
  return *p;
}
constexpr size_t kMaxBlock = size_t(1) << 34;  // refuse absurd sizes instead of asking the host

// The test hook's countdown: allocations with failTag left before the one
// that fails; 0 when off.
std::atomic<unsigned> failCountdown{0};
std::atomic<ULONG> failTag{0};

bool FailThisAllocation(ULONG tag) {
  if (failCountdown.load(std::memory_order_relaxed) == 0 || tag != failTag.load()) return false;
  unsigned left = failCountdown.load();
  while (left != 0 && !failCountdown.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

}  // namespace

std::string TagText(ULONG tag) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(tag >> (8 * i));
    s[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
  }
  return s;
}

void* PoolAllocate(POOL_TYPE type, size_t size, ULONG tag, DriverImage* owner) {
  if (size > kMaxBlock || FailThisAllocation(tag)) return nullptr;
  void* p = malloc(size ? size : 1);
  if (!p) return nullptr;
  Pool().with([&](BlockTable& blocks) { blocks[p] = Block{size, tag, type, owner}; });
  return p;
}

void PoolFree(void* p, ULONG tag, bool checkTag) {
  if (!p) return;
  const bool known = Pool().with([&](BlockTable& blocks) {
    auto it = blocks.find(p);
    if (it == blocks.end()) {
      LogPrintf("\nPOOL: ExFreePool of %p, which is not a pool block; ignored\n", p);
      return false;
    }
    if (checkTag && it->second.tag != tag)
      LogPrintf("\nPOOL: block %p has tag '%s' but was freed with tag '%s'\n", p, TagText(it->second.tag).c_str(),
                TagText(tag).c_str());
    blocks.erase(it);
    return true;
  });
  if (known) free(p);
}

size_t PoolReportLeaks(DriverImage* driver, bool release) {
  std::vector<std::pair<void*, Block>> leaked;
  Pool().with([&](BlockTable& blocks) {
    for (auto it = blocks.begin(); it != blocks.end();) {
      if (it->second.owner == driver) {
        leaked.emplace_back(it->first, it->second);
        // Blocks of a driver whose threads still run stay in the table, so
        // such a thread may go on using and freeing them.
        it = release ? blocks.erase(it) : std::next(it);
      } else {
        ++it;
      }
    }
  });
  std::string name = driver ? Utf16ToUtf8(driver->serviceName) : "?";
  for (auto& [p, b] : leaked) {
    LogPrintf("\nPOOL: driver %s unloaded still holding %zu bytes with tag '%s' (%s) at %p\n", name.c_str(), b.size,
              TagText(b.tag).c_str(), b.type == PagedPool || b.type == PagedPoolCacheAligned ? "paged" : "non-paged",
              p);
    if (release) free(p);
  }
  if (!leaked.empty()) LogPrintf("\nPOOL: driver %s leaked %zu pool blocks\n", name.c_str(), leaked.size());
  return leaked.size();
}

void FailPoolAllocation(ULONG tag, unsigned nth) {
  failCountdown.store(0);
  failTag.store(tag);
  failCountdown.store(nth);
}

size_t PoolBlocksOf(DriverImage* driver) {
  return Pool().with([&](const BlockTable& blocks) {
    size_t n = 0;
    for (auto& [p, b] : blocks)
      if (b.owner == driver) ++n;
    return n;
  });
}

}  // namespace tarn::kernel

using namespace tarn::kernel;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return PoolAllocate(PoolType, NumberOfBytes, Tag, CurrentThreadState().driver);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return PoolAllocate(PoolType, NumberOfBytes, 0x656E6F4E /* "None" */, CurrentThreadState().driver);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { PoolFree(P, Tag, true); }

VOID ExFreePool(PVOID P) { PoolFree(P, 0, false); }

}  // extern "C"
