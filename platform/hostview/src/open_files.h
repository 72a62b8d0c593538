// The host view's open files: one volume handle per host open, and what the
// volume-lock hook needs to know about them.
//
// A host close reaches us late: the kernel answers close() once the file is
// flushed and sends the release afterwards, on its own. A lock that follows
// a host tool's exit must not fail on a handle that is only on its way out,
// so the table keeps, per handle, whether it is "closing":
//
//   open ──flush──► closing ──release──► gone
//     │                                   ▲
//     └─(loop device detached by us)──────┘ (also counted as closing)
//
// A loop device's handle is flushed when losetup closes its descriptor but
// stays open in the loop device: it is marked held again right after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <unordered_set>

#include "drive_access.h"
#include "read_ahead.h"
#include "write_behind.h"

namespace tarn::hostview {

struct OpenFile {
  char letter = 0;
  pid_t opener = -1;        // host process that opened it
  bool closing = false;     // flushed, or its loop device was detached
  std::unique_ptr<VolumeHandle> volume;
  WriteBehind::FileMark writes;  // which of the drive's write failures it has heard of
  ReadAhead::Stream ahead;       // whether its reads are sequential
};

class OpenFileTable {
 public:
  // Writes behind on `writeThreads` threads; none: every write is done
  // before it returns. `writeLag`: see WriteBehind.
  explicit OpenFileTable(size_t writeThreads = WriteBehind::kThreads, unsigned writeLag = 0)
      : writes_(writeThreads, writeLag) {}

  OpenFile* Add(char letter, pid_t opener, std::unique_ptr<VolumeHandle> volume);
  // The host closed a descriptor of this file.
  void MarkFlushed(OpenFile* file);
  // The release: closes the volume handle once the drive's writes are done.
  void Remove(OpenFile* file);
  // Handles that process `opener` opened on the letter are closing (used
  // after a loop device that this process configured was detached).
  void MarkClosingByOpener(char letter, pid_t opener);
  // Handles that process `opener` opened on the letter are held by someone
  // else now (a loop device that the process configured and then closed its
  // descriptor of): they are not closing, whatever their flushes said.
  void MarkHeldByOpener(char letter, pid_t opener);
  // Waits, at most `limit`, until no closing handle of the letter is left.
  // Returns the number of handles of the letter still open.
  size_t WaitForClosing(char letter, std::chrono::milliseconds limit);
  // The writes of the drives' files not yet done, and their order.
  WriteBehind& Writes() { return writes_; }
  // Closes and forgets every handle; only once no file system request can
  // reach the table any more (the view's loop has ended).
  void DropAll();

 private:
  WriteBehind writes_;  // before the files: their handles outlive its pool's writes
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_set<OpenFile*> files_;
};

// Unaligned transfers on a file's volume handle: whole sectors go straight
// through (writes behind, see write_behind.h), partial sectors through a
// bounce buffer (read-modify-write for writes, done at once). Transfers stop
// at the drive's end. Result: bytes done (queued, for a write of whole
// sectors) or -errno.
[[nodiscard]] ssize_t ReadAt(OpenFile& file, WriteBehind& writes, uint64_t offset, void* buffer, size_t length);
[[nodiscard]] ssize_t WriteAt(OpenFile& file, WriteBehind& writes, uint64_t offset, const void* buffer,
                              size_t length);

}  // namespace tarn::hostview
