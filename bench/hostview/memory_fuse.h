// A FUSE file system of one file held in memory, mounted for the length of
// a benchmark: the cost of FUSE itself (host kernel, libfuse, our settings)
// without the I/O manager, the driver or the image behind the host view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace hostview_bench {

class MemoryFuse {
 public:
  // Mounts a folder at `folder` holding the file "disk" of `size` bytes.
  MemoryFuse(const std::filesystem::path& folder, uint64_t size);
  ~MemoryFuse();
  MemoryFuse(const MemoryFuse&) = delete;
  MemoryFuse& operator=(const MemoryFuse&) = delete;

  [[nodiscard]] bool Mounted() const;
  [[nodiscard]] std::filesystem::path File() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace hostview_bench
