// Handle tables and the handle calls of the kernel (process_handles.cpp).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel_objects.h"
#include "ntddk.h"

namespace tarn::kernel {

struct HandleEntry {
  ObjectRef object;
  ACCESS_MASK access = 0;
};

class HandleTable {
 public:
  explicit HandleTable(bool kernel) : kernel_(kernel) {}
  [[nodiscard]] HANDLE Insert(const ObjectRef& obj, ACCESS_MASK access);
  [[nodiscard]] bool Lookup(HANDLE h, HandleEntry& out);
  ObjectRef Remove(HANDLE h);
  std::vector<ObjectRef> RemoveAll();
  bool IsKernel() const { return kernel_; }

 private:
  std::mutex lock_;
  std::unordered_map<uint32_t, HandleEntry> entries_;
  uint32_t next_ = 1;
  bool kernel_;
};
[[nodiscard]] bool IsKernelHandle(HANDLE h);

// Looks a handle up in the table it belongs to (kernel handles in System's).
[[nodiscard]] NTSTATUS ReferenceHandle(HANDLE h, bool kernelCaller, HandleEntry& out);
[[nodiscard]] NTSTATUS CloseHandleOf(HANDLE h, bool kernelCaller);
void DropHandleRef(const ObjectRef& obj);  // the last-handle bookkeeping
[[nodiscard]] NTSTATUS InsertHandle(const ObjectRef& obj, ACCESS_MASK access, bool kernelCaller, PHANDLE out);

}  // namespace tarn::kernel
