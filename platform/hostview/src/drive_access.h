// What the host view needs of the machine's drives: which driver drives
// have an image attached, and handles on their volumes that read and write
// through the I/O manager like any client's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "tarn/hostview.h"

namespace tarn::hostview {

struct DriveEntry {
  char letter = 0;      // 'C' .. 'Z'
  uint64_t length = 0;  // bytes the drive presents
};

// One open handle on a drive's volume ("\??\X:"). While it exists the
// volume counts it as open, so a volume lock fails.
class VolumeHandle {
 public:
  virtual ~VolumeHandle() = default;
  // Transfers at sector-aligned offsets and lengths. Result: bytes done, or
  // a negative errno value.
  [[nodiscard]] virtual ssize_t ReadAligned(uint64_t offset, void* buffer, size_t length) = 0;
  [[nodiscard]] virtual ssize_t WriteAligned(uint64_t offset, const void* buffer, size_t length) = 0;
  // A flush request to the drive: what was written reaches the image file's
  // stable storage. 0, or a negative errno value.
  [[nodiscard]] virtual int Flush() = 0;
  [[nodiscard]] virtual uint64_t Length() const = 0;
  [[nodiscard]] virtual bool Writable() const = 0;
  // The drive refuses every write (a read-only attach): known when the
  // handle opens, so that a write behind is refused at once, not later.
  [[nodiscard]] virtual bool WriteProtected() const { return false; }
  // Whether what the host kept of the drive's bytes from earlier opens is
  // still the drive's: nothing but the view's own writes changed them since,
  // and the drive is the same (no attach or detach came between).
  [[nodiscard]] virtual bool CacheStillGood() const { return false; }
};

class DriveAccess {
 public:
  virtual ~DriveAccess() = default;
  // The driver drives with an image attached, in letter order.
  [[nodiscard]] virtual std::vector<DriveEntry> ListDrives() = 0;
  // One drive, when it is a driver drive with an image attached.
  [[nodiscard]] virtual bool FindDrive(char letter, DriveEntry* entry) = 0;
  // Opens the drive's volume. 0, or a negative errno value.
  [[nodiscard]] virtual int Open(char letter, bool writable, std::unique_ptr<VolumeHandle>* handle) = 0;
  // The letter is about to be locked (attached or detached): forget what is
  // known of it.
  virtual void Invalidate(char letter) {}
  // The requests sent to the letter's volume at once since the last call.
  [[nodiscard]] virtual DepthFigures TakeDepth(char letter) { return {}; }
};

// The sector size that the driver's disks use for every transfer.
inline constexpr uint64_t kSectorSize = 512;

}  // namespace tarn::hostview
