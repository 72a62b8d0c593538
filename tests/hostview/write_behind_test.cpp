// The view's write-behind over a volume of memory whose writes can be held
// at a gate: several writes reach the volume at once, a read or write that
// overlaps a write not yet done waits for it, a flush waits for every write
// before it and hears of a failed one once per file. No FUSE, no kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "open_files.h"
#include "write_behind.h"

namespace tarn::hostview {
namespace {

constexpr uint64_t kVolumeSize = 1 << 20;
// A bound on waits that a correct write-behind ends at once: a fault fails
// the test instead of hanging it.
constexpr std::chrono::seconds kBound{20};

class MemoryVolume final : public VolumeHandle {
 public:
  MemoryVolume() : bytes_(kVolumeSize, 0) {}

  ssize_t ReadAligned(uint64_t offset, void* buffer, size_t length) override {
    std::lock_guard lock(mutex_);
    std::memcpy(buffer, bytes_.data() + offset, length);
    return static_cast<ssize_t>(length);
  }
  ssize_t WriteAligned(uint64_t offset, const void* buffer, size_t length) override {
    std::unique_lock lock(mutex_);
    inside_++;
    deepest_ = std::max(deepest_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    inside_--;
    if (offset == failAt_) {
      changed_.notify_all();
      return -EIO;
    }
    std::memcpy(bytes_.data() + offset, buffer, length);
    writesDone_++;
    changed_.notify_all();
    return static_cast<ssize_t>(length);
  }
  int Flush() override {
    std::lock_guard lock(mutex_);
    flushes_++;
    writesDoneAtFlush_ = writesDone_;
    return 0;
  }
  uint64_t Length() const override { return kVolumeSize; }
  bool Writable() const override { return true; }

  void Hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void FailAt(uint64_t offset) {
    std::lock_guard lock(mutex_);
    failAt_ = offset;
  }
  // Waits until `count` writes are inside the volume at once.
  bool WaitInside(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return inside_ >= count; });
  }
  size_t Deepest() {
    std::lock_guard lock(mutex_);
    return deepest_;
  }
  size_t WritesDone() {
    std::lock_guard lock(mutex_);
    return writesDone_;
  }
  size_t WritesDoneAtFlush() {
    std::lock_guard lock(mutex_);
    return writesDoneAtFlush_;
  }
  unsigned char At(uint64_t offset) {
    std::lock_guard lock(mutex_);
    return bytes_[offset];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char> bytes_;
  bool open_ = true;
  size_t inside_ = 0, deepest_ = 0, writesDone_ = 0, writesDoneAtFlush_ = 0, flushes_ = 0;
  uint64_t failAt_ = UINT64_MAX;
};

std::vector<char> Block(char fill, size_t length = 4096) { return std::vector<char>(length, fill); }

TEST(WriteBehind, WritesOfDifferentSectorsReachTheVolumeSeveralAtOnce) {
  WriteBehind writes(WriteBehind::kThreads);
  MemoryVolume volume;
  volume.Hold();
  for (size_t i = 0; i < WriteBehind::kThreads * 2; ++i) {
    std::vector<char> data = Block(static_cast<char>('a' + i));
    ASSERT_EQ(writes.Write('M', volume, i * 4096, data.data(), data.size()), 4096);
  }
  EXPECT_TRUE(volume.WaitInside(WriteBehind::kThreads)) << "deepest " << volume.Deepest();
  volume.Open();
  writes.Settle('M');
  EXPECT_EQ(volume.WritesDone(), WriteBehind::kThreads * 2);
  EXPECT_EQ(volume.At(3 * 4096), 'd');
}

TEST(WriteBehind, AReadOrWriteOverAWriteNotYetDoneWaitsForIt) {
  WriteBehind writes(WriteBehind::kThreads);
  MemoryVolume volume;
  volume.Hold();
  std::vector<char> first = Block('1', 8192);
  ASSERT_EQ(writes.Write('M', volume, 4096, first.data(), first.size()), 8192);
  ASSERT_TRUE(volume.WaitInside(1));
  // A read of a part of it, and a write over another part, from other
  // threads; the gate opens once both are under way.
  unsigned char seen = 0;
  std::thread reader([&] {
    char sector[512];
    ssize_t got = writes.Ordered('M', 8192, 8192 + 512, false, [&] { return volume.ReadAligned(8192, sector, 512); });
    EXPECT_EQ(got, 512);
    seen = static_cast<unsigned char>(sector[0]);
  });
  std::thread writer([&] {
    std::vector<char> second = Block('2', 512);
    EXPECT_EQ(writes.Write('M', volume, 4096, second.data(), second.size()), 512);
  });
  volume.Open();
  writer.join();
  reader.join();
  writes.Settle('M');
  EXPECT_EQ(seen, '1') << "the read saw the drive before the write it overlaps";
  EXPECT_EQ(volume.At(4096), '2') << "the later write landed first";
  EXPECT_EQ(volume.At(4096 + 512), '1');
}

TEST(WriteBehind, AFlushWaitsForEveryEarlierWriteAndHearsOfAFailureOncePerFile) {
  OpenFileTable files(WriteBehind::kThreads);
  WriteBehind& writes = files.Writes();
  MemoryVolume volume;
  WriteBehind::FileMark early = writes.Mark('M'), other = writes.Mark('M');
  volume.Hold();
  volume.FailAt(5 * 4096);
  constexpr size_t kWriters = 4, kEach = 8;
  std::vector<std::thread> writers;
  for (size_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (size_t i = 0; i < kEach; ++i) {
        std::vector<char> data = Block(static_cast<char>('A' + w));
        EXPECT_EQ(writes.Write('M', volume, (w * kEach + i) * 4096, data.data(), data.size()), 4096);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Every write is queued, at most a pool's worth inside the volume; the
  // flush must wait for all of them, whichever thread made them.
  std::atomic<bool> flushed{false};
  int drained = 0;
  std::thread flusher([&] {
    drained = writes.Drain('M', early);
    EXPECT_EQ(volume.Flush(), 0);
    flushed = true;
  });
  EXPECT_FALSE(flushed.load()) << "a flush went down while writes were held";
  volume.Open();
  flusher.join();
  EXPECT_EQ(volume.WritesDoneAtFlush(), kWriters * kEach - 1);
  EXPECT_EQ(drained, -EIO);
  EXPECT_EQ(writes.Drain('M', early), 0) << "a failure is reported once per file";
  EXPECT_EQ(writes.Drain('M', other), -EIO) << "every file open at the time hears of it";
  WriteBehind::FileMark late = writes.Mark('M');
  EXPECT_EQ(writes.Drain('M', late), 0) << "a file opened after the failure";
  EXPECT_EQ(writes.Drain('N', other), 0) << "another drive";
}

TEST(WriteBehind, WithoutThreadsAWriteIsDoneWhenItReturns) {
  WriteBehind writes(0);
  MemoryVolume volume;
  volume.FailAt(4096);
  std::vector<char> data = Block('z');
  EXPECT_EQ(writes.Write('M', volume, 0, data.data(), data.size()), 4096);
  EXPECT_EQ(volume.WritesDone(), 1u);
  EXPECT_EQ(writes.Write('M', volume, 4096, data.data(), data.size()), -EIO);
}

}  // namespace
}  // namespace tarn::hostview
