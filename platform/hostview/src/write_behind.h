// The view's write-behind: a write of whole sectors is answered once its
// bytes are copied and goes down to the drive from a small pool of threads,
// so that the host's next write (a program's next one, or more of the host's
// own write-back) arrives while the drive still serves this one: several
// writes in the drive's queue at once instead of one round trip each.
//
// What a disk promises stays:
//   - a read or a write that overlaps a write not yet done waits for it, so
//     reads see what was written and overlapping writes land in order;
//   - a flush (fsync, fdatasync, the host's close of a descriptor) first
//     waits for every write of the drive that came before it, and reports a
//     failure of any write made since the file last flushed (every file
//     open at the time hears of a failure once, as the host reports
//     write-back errors); only then does the flush request go down;
//   - a handle is closed only after the drive's writes are done.
// What is refused at once (a read-only handle, a write past the end) is
// still refused by the write itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "drive_access.h"

namespace tarn::hostview {

class WriteBehind {
 public:
  // Bounds of what one drive may hold unwritten; a write beyond them waits.
  static constexpr uint64_t kMaxBytesPerDrive = 16u << 20;
  static constexpr size_t kMaxWritesPerDrive = 64;
  // The pool: at most this many writes in the drives' queues at once.
  static constexpr size_t kThreads = 8;

  // No threads: every write is done before it returns (in the same order).
  // `lagMicroseconds`: a pause of the pool before each write, for tests
  // that need writes still queued when a flush or a kill comes.
  explicit WriteBehind(size_t threads = kThreads, unsigned lagMicroseconds = 0);
  ~WriteBehind();  // after every write is done
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Where a file stands among its drive's write failures (see Flush).
  struct FileMark {
    uint64_t failuresSeen = 0;
  };
  // A new file hears only of failures from now on.
  [[nodiscard]] FileMark Mark(char letter);

  // A write of whole sectors inside the drive through `volume`, which stays
  // open until Settle(letter) has returned. Returns `length` once queued
  // (without threads: the result of the write).
  [[nodiscard]] ssize_t Write(char letter, VolumeHandle& volume, uint64_t offset, const void* data, size_t length);

  // Runs `transfer` (a read, or a read-modify-write of partial sectors) once
  // every earlier write that overlaps [offset, end) is done; with
  // `writes` true, later requests that overlap it wait for it in turn.
  template <typename Transfer>
  auto Ordered(char letter, uint64_t offset, uint64_t end, bool writes, Transfer transfer) {
    Entry* entry = Begin(letter, offset, end, writes, 0);
    struct Finish {
      WriteBehind* self;
      char letter;
      Entry* entry;
      ~Finish() { self->End(letter, entry, 0); }
    } finish{this, letter, entry};
    return transfer();
  }

  // Waits until every write of the drive that came before the call is
  // done. Returns the first failure (-errno) the file has not heard of, or 0.
  [[nodiscard]] int Drain(char letter, FileMark& mark);
  // Waits until every write of the drive is done (before its handles close).
  void Settle(char letter);

 private:
  struct Entry {
    uint64_t sequence = 0;
    uint64_t offset = 0, end = 0;
    bool writes = false;
  };
  struct Drive {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Entry>> entries;  // not yet done, in arrival order
    std::atomic<size_t> writing{0};  // entries.size(), for reads that need not wait (no lock)
    uint64_t nextSequence = 1;
    uint64_t queuedBytes = 0;
    size_t queuedWrites = 0;
    uint64_t failures = 0;
    int lastFailure = 0;  // -errno
  };
  struct Job {
    char letter = 0;
    VolumeHandle* volume = nullptr;
    Entry* entry = nullptr;
    uint64_t offset = 0;
    std::vector<char> data;
  };

  Drive& DriveOf(char letter);
  // Registers a request, waits for room (`queued` bytes) and for the earlier
  // writes that overlap it.
  Entry* Begin(char letter, uint64_t offset, uint64_t end, bool writes, uint64_t queued);
  void End(char letter, Entry* entry, int failure, uint64_t queued = 0);
  void Serve();
  std::vector<char> TakeBuffer();
  void ReturnBuffer(std::vector<char> buffer);

  Drive drives_[26];
  std::mutex jobsMutex_;
  std::condition_variable jobsReady_;
  std::deque<Job> jobs_;
  std::vector<std::vector<char>> spare_;  // buffers of finished jobs, kept for the next ones
  bool stopping_ = false;
  const unsigned lag_;
  std::vector<std::thread> threads_;
};

}  // namespace tarn::hostview
