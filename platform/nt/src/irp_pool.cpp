// The lookaside pool of IRP boxes (kernel_irp.h). The boxes live in one
// address range reserved at the first request and never unmapped; a thread
// keeps up to four free boxes of its own and goes to the shared free list
// only when its cache is empty or full (a thread that ends gives its boxes
// to the list). Reusing the same box request after request also keeps its
// cache lines, and its futex word's sleeper slot, where they were.
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "kernel_guarded.h"
#include "kernel_irp.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARN_IRP_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_IRP_POISON 1
#endif
#endif
#ifdef TARN_IRP_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace tarn::kernel {
namespace {

// 65536 boxes: each request in flight holds one and blocks its sender's
// thread, so the range outlasts any number of threads the machine runs;
// 24 MiB of addresses, of which only the boxes used are ever touched.
constexpr size_t kCapacity = size_t{1} << 16;
// Four per thread: one request at a time, and a driver that sends a
// request of its own from a dispatch routine nests one more.
constexpr int kThreadBoxes = 4;

struct Shared {
  std::vector<IrpBox*> free;
  size_t used = 0;  // boxes handed out of the range so far
};
Guarded<Shared>& Pool() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* p = new Guarded<Shared>();
  return *p;
}

std::atomic<uintptr_t> g_base{0};
std::atomic<size_t> g_used{0};  // Shared::used, for IrpBoxOf without the lock

uintptr_t Base() {
  static const uintptr_t base = [] {
    void* p = mmap(nullptr, kCapacity * sizeof(IrpBox), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    const uintptr_t b = p == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(p);
    g_base.store(b, std::memory_order_release);
    return b;
  }();
  return base;
}

// An idle box's request part is poisoned under ASan: a driver that touches
// an IRP after its completion is reported as with freed memory.
void Poison(IrpBox* box, bool on) {
#ifdef TARN_IRP_POISON
  char* from = reinterpret_cast<char*>(&box->irp);
  const size_t bytes = sizeof(IrpBox) - offsetof(IrpBox, irp);
  if (on) ASAN_POISON_MEMORY_REGION(from, bytes);
  else ASAN_UNPOISON_MEMORY_REGION(from, bytes);
#else
  (void)box;
  (void)on;
#endif
}

struct ThreadBoxes {
  IrpBox* boxes[kThreadBoxes] = {};
  int count = 0;
  ThreadBoxes() = default;
  ThreadBoxes(const ThreadBoxes&) = delete;
  ThreadBoxes& operator=(const ThreadBoxes&) = delete;
  ~ThreadBoxes() {
    if (count == 0) return;
    Pool().with([&](Shared& s) {
      for (int i = 0; i < count; ++i) s.free.push_back(boxes[i]);
    });
    count = 0;
  }
};
thread_local ThreadBoxes t_boxes;

IrpBox* FromShared() {
  const uintptr_t base = Base();
  if (base == 0) return nullptr;
  return Pool().with([&](Shared& s) -> IrpBox* {
    if (!s.free.empty()) {
      IrpBox* box = s.free.back();
      s.free.pop_back();
      return box;
    }
    if (s.used == kCapacity) return nullptr;
    // The first use of the memory: the box's lifetime begins here.
    IrpBox* box = new (reinterpret_cast<void*>(base + s.used * sizeof(IrpBox))) IrpBox();
    g_used.store(++s.used, std::memory_order_release);
    Poison(box, true);
    return box;
  });
}

}  // namespace

IrpBox* AcquireIrpBox() {
  ThreadBoxes& mine = t_boxes;
  IrpBox* box = mine.count > 0 ? mine.boxes[--mine.count] : FromShared();
  if (!box) return nullptr;
  Poison(box, false);
  box->irp = IRP{};
  box->stack = IO_STACK_LOCATION{};
  box->mdl = MDL{};
  box->security = IO_SECURITY_CONTEXT{};
  box->systemBuffer = nullptr;
  std::atomic_ref<LONG>(box->state).store(kIrpLive, std::memory_order_relaxed);
  return box;
}

void ReleaseIrpBox(IrpBox* box) {
  if (!box) return;
  std::atomic_ref<LONG>(box->state).store(kIrpIdle, std::memory_order_release);
  Poison(box, true);
  ThreadBoxes& mine = t_boxes;
  if (mine.count < kThreadBoxes) {
    mine.boxes[mine.count++] = box;
    return;
  }
  Pool().with([&](Shared& s) { s.free.push_back(box); });
}

IrpBox* IrpBoxOf(PIRP irp) {
  const uintptr_t base = g_base.load(std::memory_order_acquire);
  const uintptr_t at = reinterpret_cast<uintptr_t>(irp) - offsetof(IrpBox, irp);
  if (base == 0 || at < base || (at - base) % sizeof(IrpBox) != 0 ||
      (at - base) / sizeof(IrpBox) >= g_used.load(std::memory_order_acquire))
    return nullptr;
  return reinterpret_cast<IrpBox*>(at);
}

}  // namespace tarn::kernel
