// An fsync amid parallel writers: several threads write records to a drive
// through the host view, each through a descriptor of its own, while
// another descriptor that wrote nothing is fsync'd; the machine is killed
// (SIGKILL) as soon as the fsync returns, with the writers still writing.
// Every record whose write had returned before the fsync began must be in
// the image (a pattern compare), and a container must check clean: the
// fsync drained every write in flight, whichever descriptor made it, before
// the flush went down. The writers' pace varies with the run; what is
// checked does not depend on it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "run_tool.h"
#include "test_machine.h"
#include "view_disks.h"

namespace hostview_test {
namespace {

constexpr int kRounds = 3;
constexpr int kWriters = 4;
constexpr int kMaxRecords = 48;  // per writer: 4 x 48 records of 64 KiB fit the 16 MiB partition
constexpr uint64_t kRecord = 64 * 1024;

// Record n of writer w: a place of its own in the partition, scattered so
// that a container allocates blocks and tables as it goes.
uint64_t RecordOffset(int w, int n, uint64_t length) {
  const uint64_t slots = length / kRecord;
  return (static_cast<uint64_t>(n * kWriters + w) * 37 % slots) * kRecord;
}
std::string RecordBytes(int round, int w, int n) {
  std::string bytes(kRecord, '\0');
  std::mt19937 rng(static_cast<unsigned>(round * 100000 + w * 1000 + n + 1));
  for (char& b : bytes) b = static_cast<char>(rng());
  return bytes;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

class FlushOrderTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Container() const { return GetParam(); }
  void SetUp() override {
    ASSERT_TRUE(machine_.Ready());
    // The machine's view pauses before each write behind, so that the
    // fsync surely finds writes of the others still queued (the machine is
    // started by the first mount and takes the environment).
    setenv("TARNVALE_VIEW_WRITE_LAG_US", "2000", 1);
    disk_ = MakeDisk(machine_.Folder(), "disk.img");
    pristine_ = machine_.File(Container() ? "pristine.krv" : "pristine.img");
    if (Container()) ASSERT_TRUE(ToContainer(disk_.path, pristine_));
    else fs::copy_file(disk_.path, pristine_);
  }
  void TearDown() override { unsetenv("TARNVALE_VIEW_WRITE_LAG_US"); }
  pid_t MachinePid() {
    std::string status = RunTool({TARNVALE_MACHINE_EXE, "status"}).out;
    size_t at = status.find("pid\t");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(status.substr(at + 4)));
  }
  // The partition's bytes in the image, after the machine is gone.
  std::string Partition(const fs::path& image) {
    if (Container()) {
      return RunTool({KRVIMG_TOOL, "read", image.string(), std::to_string(disk_.fatOffset),
                      std::to_string(disk_.fatLength)})
          .out;
    }
    std::ifstream in(image, std::ios::binary);
    std::string bytes(disk_.fatLength, '\0');
    in.seekg(static_cast<std::streamoff>(disk_.fatOffset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // Its end stops the machine, takes off the view of the last killed one
  // and removes the folder.
  TestMachine machine_{TARNVALE_MACHINE_EXE};
  DiskImage disk_;
  fs::path pristine_;
};

TEST_P(FlushOrderTest, AnFsyncAmidParallelWritersKeepsEveryWriteBeforeItThroughAKill) {
  const fs::path image = machine_.File(Container() ? "disk.krv" : "disk-copy.img");
  int checked = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::copy_file(pristine_, image, fs::copy_options::overwrite_existing);
    ToolResult mount = RunTool({TARNVALE_EXE, "M:", image.string()});
    ASSERT_TRUE(mount.exitCode == 0 || mount.exitCode == 2) << mount.err;
    const fs::path drive = fs::path(machine_.Root()) / "drives" / "M";
    if (!fs::exists(drive)) GTEST_SKIP() << "the machine runs without the host view here (no FUSE)";
    const pid_t machine = MachinePid();
    ASSERT_GT(machine, 0);
    const int syncFd = ::open(drive.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(syncFd, 0);

    std::mutex mutex;
    std::condition_variable progressed;
    int written[kWriters] = {};  // records whose write returned, under the mutex
    int ended = 0;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const int fd = ::open(drive.c_str(), O_RDWR | O_CLOEXEC);
        for (int n = 0; fd >= 0 && n < kMaxRecords; ++n) {
          const std::string bytes = RecordBytes(round, w, n);
          if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(RecordOffset(w, n, disk_.fatLength))) !=
              static_cast<ssize_t>(bytes.size()))
            break;
          {
            std::lock_guard lock(mutex);
            written[w] = n + 1;
          }
          progressed.notify_all();
        }
        if (fd >= 0) ::close(fd);
        {
          std::lock_guard lock(mutex);
          ended++;
        }
        progressed.notify_all();
      });
    }
    // After a few records each (more in later rounds), in the middle of
    // the writing.
    const int before = 2 + round * 6;
    int acknowledged[kWriters];
    {
      std::unique_lock lock(mutex);
      progressed.wait(lock, [&] {
        if (ended == kWriters) return true;
        for (int count : written)
          if (count < before) return false;
        return true;
      });
      for (int w = 0; w < kWriters; ++w) acknowledged[w] = written[w];
    }
    EXPECT_EQ(::fsync(syncFd), 0) << strerror(errno);
    // The writers end at their first failed write, once the machine is gone.
    EXPECT_EQ(kill(machine, SIGKILL), 0);
    for (int i = 0; i < 2500 && Alive(machine); ++i) usleep(2 * 1000);
    for (std::thread& t : writers) t.join();
    ::close(syncFd);

    if (Container()) {
      ToolResult check = RunTool({KRVIMG_TOOL, "check", image.string()});
      EXPECT_TRUE(check.exitCode == 0 || check.exitCode == 3) << check.out << check.err;  // 3: space leaked, no harm
    }
    const std::string back = Partition(image);
    ASSERT_EQ(back.size(), disk_.fatLength);
    for (int w = 0; w < kWriters; ++w) {
      for (int n = 0; n < acknowledged[w]; ++n, ++checked) {
        ASSERT_EQ(back.compare(RecordOffset(w, n, disk_.fatLength), kRecord, RecordBytes(round, w, n)), 0)
            << "writer " << w << " record " << n << " was written before the fsync";
      }
    }
  }
  std::printf("flush order: %d rounds, %d records written before an fsync checked\n", kRounds, checked);
}

INSTANTIATE_TEST_SUITE_P(RawAndContainer, FlushOrderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Container" : "Raw"; });

}  // namespace
}  // namespace hostview_test
