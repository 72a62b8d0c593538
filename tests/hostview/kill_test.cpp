// The machine killed (SIGKILL) while a host program writes a container
// drive through the host view and fsyncs each record: after every kill the
// container checks free of corruption and every record whose fsync
// returned reads back. The moments vary from run to run (after one to a
// few records, with or without a short pause); what is checked does not
// depend on when the kill lands. Beside it, the machine's flush command on
// an attached drive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "view_disks.h"
#include "run_tool.h"
#include "test_machine.h"

namespace hostview_test {
namespace {

constexpr int kRuns = 30;
constexpr uint64_t kRecord = 64 * 1024;
constexpr int kMaxRecords = 48;

// Record n: where it goes in the partition (scattered over it, so that new
// blocks and leaf tables are allocated) and its bytes.
uint64_t RecordOffset(int n, uint64_t length) {
  const uint64_t slots = length / kRecord;
  return (static_cast<uint64_t>(n) * 37 % slots) * kRecord;
}
std::vector<unsigned char> RecordBytes(int run, int n) {
  std::vector<unsigned char> bytes(kRecord);
  std::mt19937 rng(static_cast<unsigned>(run * 1000 + n + 1));
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.Ready());
    disk_ = MakeDisk(dir_, "disk.img");
    pristine_ = dir_ / "pristine.krv";
    ASSERT_TRUE(ToContainer(disk_.path, pristine_));
  }
  // Gone or a zombie: a dead machine writes nothing more (its parent may
  // take a while to reap it).
  static bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
  }
  pid_t MachinePid() {
    std::string status = RunTool({TARNVALE_MACHINE_EXE, "status"}).out;
    size_t at = status.find("pid\t");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(status.substr(at + 4)));
  }

  // Its end stops the machine, takes off the view of the last killed one,
  // checks its stderr.log for sanitizer reports and removes the folder.
  TestMachine machine_{TARNVALE_MACHINE_EXE};
  const fs::path dir_ = machine_.Folder(), root_ = machine_.Root();
  fs::path pristine_;
  DiskImage disk_;
};

// The writer: records in order, each written and fsync'd; after each fsync
// that returned, its number goes down the pipe. Ends at the first failure.
[[noreturn]] void Writer(const fs::path& drive, int run, uint64_t length, int ackFd) {
  const int fd = ::open(drive.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) _exit(2);
  for (int n = 0; n < kMaxRecords; ++n) {
    const auto bytes = RecordBytes(run, n);
    if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(RecordOffset(n, length))) !=
        static_cast<ssize_t>(bytes.size()))
      _exit(1);
    if (::fsync(fd) != 0) _exit(1);
    const unsigned char ack = static_cast<unsigned char>(n);
    if (::write(ackFd, &ack, 1) != 1) _exit(1);
  }
  _exit(0);
}

TEST_F(KillTest, FsyncedRecordsSurviveAKilledMachineAndTheContainerChecksClean) {
  const fs::path image = dir_ / "disk.krv";
  int corrupt = 0, leaking = 0, acknowledged = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::copy_file(pristine_, image, fs::copy_options::overwrite_existing);
    ToolResult mount = RunTool({TARNVALE_EXE, "M:", image.string()});
    ASSERT_TRUE(mount.exitCode == 0 || mount.exitCode == 2) << mount.err;
    const fs::path drive = root_ / "drives" / "M";
    if (!fs::exists(drive)) GTEST_SKIP() << "the machine runs without the host view here (no FUSE)";
    const pid_t machine = MachinePid();
    ASSERT_GT(machine, 0);

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(pipeFds[0]);
      Writer(drive, run, disk_.fatLength, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    // The moment: after 1 to 8 acknowledged records, then at once or
    // after up to 3 ms more (into the next record's write or fsync).
    const int killAfter = 1 + run % 8;
    int acked = -1;
    unsigned char ack = 0;
    while (acked + 1 < killAfter && ::read(pipeFds[0], &ack, 1) == 1) acked = ack;
    if (run % 3 != 0) usleep(static_cast<useconds_t>((run % 4) * 1000));
    ASSERT_EQ(kill(machine, SIGKILL), 0);
    for (int i = 0; i < 500 && Alive(machine); ++i) usleep(2 * 1000);
    // What the writer acknowledged before it noticed the machine was gone.
    (void)kill(writer, SIGKILL);
    while (::read(pipeFds[0], &ack, 1) == 1) acked = ack;
    ::close(pipeFds[0]);
    int status = 0;
    (void)waitpid(writer, &status, 0);
    ASSERT_GE(acked, 0);
    acknowledged += acked + 1;

    ToolResult check = RunTool({KRVIMG_TOOL, "check", image.string()});
    if (check.exitCode == 3) ++leaking;
    if (check.exitCode != 0 && check.exitCode != 3) {
      ++corrupt;
      ADD_FAILURE() << check.out << check.err;
    }
    ToolResult back = RunTool({KRVIMG_TOOL, "read", image.string(), std::to_string(disk_.fatOffset),
                               std::to_string(disk_.fatLength)});
    ASSERT_EQ(back.out.size(), disk_.fatLength) << back.err;
    for (int n = 0; n <= acked; ++n) {
      const auto bytes = RecordBytes(run, n);
      ASSERT_EQ(back.out.compare(RecordOffset(n, disk_.fatLength), kRecord, std::string(bytes.begin(), bytes.end())), 0)
          << "record " << n << " was fsync'd";
    }
    // The dead machine's view stays mounted until the next machine clears it.
  }
  std::printf("kill test: %d runs, %d fsync'd records checked, %d corrupt, %d leaking\n", kRuns, acknowledged,
              corrupt, leaking);
  EXPECT_EQ(corrupt, 0);
}

// The admin's flush: what `tarnvale-machine write` put on the drive is in
// the container file, tables and all, while the drive stays attached.
TEST_F(KillTest, TheMachinesFlushCommandPutsADrivesWritesInTheImageFile) {
  const fs::path image = dir_ / "disk.krv";
  fs::copy_file(pristine_, image, fs::copy_options::overwrite_existing);
  ToolResult mount = RunTool({TARNVALE_EXE, "M:", image.string()});
  ASSERT_TRUE(mount.exitCode == 0 || mount.exitCode == 2) << mount.err;
  const auto bytes = RecordBytes(99, 1);
  const std::string data(bytes.begin(), bytes.end());
  const uint64_t at = RecordOffset(5, disk_.fatLength);
  ToolResult write = RunTool({TARNVALE_MACHINE_EXE, "write", "M:", std::to_string(at)}, data);
  ASSERT_EQ(write.exitCode, 0) << write.err;
  ToolResult flush = RunTool({TARNVALE_MACHINE_EXE, "flush", "M:"});
  ASSERT_EQ(flush.exitCode, 0) << flush.err;
  ToolResult back = RunTool({KRVIMG_TOOL, "read", image.string(), std::to_string(disk_.fatOffset + at),
                             std::to_string(kRecord)});
  EXPECT_EQ(back.out, data);
  EXPECT_EQ(RunTool({TARNVALE_MACHINE_EXE, "flush", "Y:"}).exitCode, 1) << "no such drive";
  EXPECT_EQ(RunTool({TARNVALE_MACHINE_EXE, "flush"}).exitCode, 2);
}

}  // namespace
}  // namespace hostview_test
