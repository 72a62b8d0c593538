// The view's write-behind (see write_behind.h).
#include "write_behind.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace tarn::hostview {
namespace {

// Buffers of finished writes kept for the next ones (a fresh large buffer
// costs page faults on every write).
constexpr size_t kSpareBuffers = 16;

// Ranges are half-open: [0, 512) and [512, 1024) only touch, so neither waits for the other.
bool Overlap(uint64_t a, uint64_t aEnd, uint64_t b, uint64_t bEnd) { return a < bEnd && b < aEnd; }

}  // namespace

WriteBehind::WriteBehind(size_t threads, unsigned lagMicroseconds) : lag_(lagMicroseconds) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
}

WriteBehind::~WriteBehind() {
  // Settling comes first, while the pool still runs, because only its threads can finish the
  // queued writes.
  for (char letter = 'A'; letter <= 'Z'; ++letter) Settle(letter);
  {
    std::lock_guard lock(jobsMutex_);
    stopping_ = true;
  }
  jobsReady_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

WriteBehind::Drive& WriteBehind::DriveOf(char letter) {
  return drives_[letter >= 'A' && letter <= 'Z' ? letter - 'A' : 0];
}

WriteBehind::FileMark WriteBehind::Mark(char letter) {
  Drive& drive = DriveOf(letter);
  std::lock_guard lock(drive.mutex);
  return FileMark{drive.failures};
}

WriteBehind::Entry* WriteBehind::Begin(char letter, uint64_t offset, uint64_t end, bool writes, uint64_t queued) {
  Drive& drive = DriveOf(letter);
  // A read with no write of the drive under way waits for nothing; a write
  // registered later came after it.
  if (!writes && drive.writing.load() == 0) return nullptr;
  std::unique_lock lock(drive.mutex);
  if (queued > 0) {
    // Room first: what waits for room has no place in the order yet, so a
    // full drive holds back new writes, not the ones already queued.
    drive.changed.wait(lock, [&] {
      // An empty queue admits a write of any size; otherwise one of 20 MiB, above the 16 MiB
      // bound, would wait forever.
      return drive.queuedWrites == 0 ||
             (drive.queuedWrites < kMaxWritesPerDrive && drive.queuedBytes + queued <= kMaxBytesPerDrive);
    });
    drive.queuedBytes += queued;
    drive.queuedWrites++;
  }
  Entry* entry = nullptr;
  // A read borrows the next number without using it up. With writes 5 and 6 registered it takes 7,
  // waits for those of the two that overlap it, and ignores a write that registers as 7 meanwhile.
  uint64_t sequence = drive.nextSequence;
  if (writes) {
    auto owned = std::make_unique<Entry>();
    entry = owned.get();
    entry->sequence = drive.nextSequence++;
    entry->offset = offset;
    entry->end = end;
    entry->writes = true;
    sequence = entry->sequence;
    drive.entries.push_back(std::move(owned));
    drive.writing.store(drive.entries.size());
  }
  drive.changed.wait(lock, [&] {
    for (const auto& other : drive.entries) {
      // Numbers are given and entries appended under the same lock, so the list is sorted and the
      // scan can stop here. A write also stops at its own entry and so never waits for itself.
      if (other->sequence >= sequence) break;
      if (other->writes && Overlap(offset, end, other->offset, other->end)) return false;
    }
    return true;
  });
  return entry;
}

void WriteBehind::End(char letter, Entry* entry, int failure, uint64_t queued) {
  if (entry == nullptr && queued == 0 && failure == 0) return;  // a read: nothing waits for it
  Drive& drive = DriveOf(letter);
  {
    std::lock_guard lock(drive.mutex);
    if (queued > 0) {
      drive.queuedBytes -= queued;
      drive.queuedWrites--;
    }
    if (failure != 0) {
      drive.failures++;
      drive.lastFailure = failure;
    }
    if (entry != nullptr) {
      // Writes that do not overlap may finish in any order, so the entry can be anywhere in the
      // list. Erasing frees it, and the caller's pointer is dead afterwards.
      auto it = std::find_if(drive.entries.begin(), drive.entries.end(),
                             [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; });
      if (it != drive.entries.end()) drive.entries.erase(it);
      drive.writing.store(drive.entries.size());
    }
  }
  // Waiters for room, for an overlapping write, in Drain and in Settle share this condition, so
  // waking just one could pick a thread that still cannot go on.
  drive.changed.notify_all();
}

ssize_t WriteBehind::Write(char letter, VolumeHandle& volume, uint64_t offset, const void* data, size_t length) {
  if (length == 0) return 0;
  if (threads_.empty()) {
    return Ordered(letter, offset, offset + length, true, [&] { return volume.WriteAligned(offset, data, length); });
  }
  // All waiting for room and for overlapping writes happens here in the caller's thread. A job
  // that reaches the queue can therefore run at once, and pool threads never wait for one another.
  Entry* entry = Begin(letter, offset, offset + length, true, length);
  Job job;
  job.letter = letter;
  job.volume = &volume;
  job.entry = entry;
  job.offset = offset;
  // TakeBuffer locks jobsMutex_ itself, so it has to be called before that mutex is taken below.
  job.data = TakeBuffer();
  const char* bytes = static_cast<const char*>(data);
  job.data.assign(bytes, bytes + length);
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(job));
  }
  jobsReady_.notify_one();
  return static_cast<ssize_t>(length);
}

void WriteBehind::Serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(jobsMutex_);
      jobsReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Reached with an empty queue only when stopping, so jobs queued before the stop are still
      // served.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const size_t length = job.data.size();
    if (lag_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(lag_));
    ssize_t done = job.volume->WriteAligned(job.offset, job.data.data(), length);
    // A short write counts as a failure too: 2048 bytes done of 4096 gives -EIO.
    int failure = done < 0 ? static_cast<int>(done) : static_cast<size_t>(done) < length ? -EIO : 0;
    // Once End has run, a waiting Settle may return and the volume may be closed, so the job's
    // volume and entry must not be used after this.
    End(job.letter, job.entry, failure, length);
    ReturnBuffer(std::move(job.data));
  }
}

int WriteBehind::Drain(char letter, FileMark& mark) {
  Drive& drive = DriveOf(letter);
  std::unique_lock lock(drive.mutex);
  const uint64_t before = drive.nextSequence;
  // The front entry is the oldest, so once its number reaches `before`, every earlier write is
  // done. Writes that arrive during the wait do not prolong it.
  drive.changed.wait(lock, [&] { return drive.entries.empty() || drive.entries.front()->sequence >= before; });
  if (drive.failures == mark.failuresSeen) return 0;
  // Moving the mark up makes the next Drain with it return 0 unless another write fails; other
  // files keep their own marks and still hear of this failure.
  mark.failuresSeen = drive.failures;
  return drive.lastFailure;
}

void WriteBehind::Settle(char letter) {
  Drive& drive = DriveOf(letter);
  std::unique_lock lock(drive.mutex);
  // Unlike Drain, this also waits for writes that arrive during the wait, so it returns only at a
  // moment when the drive has none.
  drive.changed.wait(lock, [&] { return drive.entries.empty() && drive.queuedWrites == 0; });
}

std::vector<char> WriteBehind::TakeBuffer() {
  std::lock_guard lock(jobsMutex_);
  if (spare_.empty()) return {};
  // A recycled buffer keeps its capacity, so the assign in Write allocates only when the new write
  // is larger.
  std::vector<char> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void WriteBehind::ReturnBuffer(std::vector<char> buffer) {
  std::lock_guard lock(jobsMutex_);
  // As many as the pool can hold unwritten at once; more would only be
  // memory kept for nothing.
  if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
}

}  // namespace tarn::hostview
