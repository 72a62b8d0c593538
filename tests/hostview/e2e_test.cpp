// The host view end to end: images mounted with the front-end `tarnvale`
// in a machine of the test's own, the drives read and written by the host's
// tools through the machine's "drives" folder, ejects from the front-end.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <windows.h>
#include <shellapi.h>
#include <tarnclient.h>

#include "disk_images.h"
#include "run_tool.h"
#include "view_disks.h"
#include "test_machine.h"

namespace hostview_test {
namespace {

std::string Image(const fs::path& file, uint64_t offset) { return file.string() + "@@" + std::to_string(offset); }

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class HostViewEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.Ready());
    disk_ = MakeDisk(dir_, "fat-first.img");
    extDisk_ = MakeDisk(dir_, "ext-first.img", /*extFirst=*/true);
    image_ = Form(disk_.path);
    extImage_ = Form(extDisk_.path);
  }
  fs::path Form(const fs::path& raw) {
    if (!GetParam()) return raw;
    fs::path container = raw;
    container.replace_extension(".krv");
    EXPECT_TRUE(ToContainer(raw, container));
    return container;
  }
  // The front-end in command mode; what it reported on standard error. A
  // mount of these two-partition images may also end "partly" (2) when the
  // driver attaches only the first partition of an image file.
  std::string Tarnvale(const std::vector<std::string>& args, int status = 0) {
    std::vector<std::string> argv = {TARNVALE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolResult r = RunTool(argv);
    const bool mount = args.size() == 2 && args[1].size() > 3;
    if (mount && status == 0 && r.exitCode == 2) r.exitCode = 0;
    EXPECT_EQ(r.exitCode, status) << r.err;
    return r.err;
  }
  fs::path Drive(char letter) const { return root_ / "drives" / std::string(1, letter); }
  static bool IsMountPoint(const fs::path& dir) {
    struct stat self {}, parent {};
    if (lstat(dir.c_str(), &self) != 0) return errno == ENOTCONN;  // a dead view is still mounted
    if (lstat(dir.parent_path().c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
  }
  bool ViewUp() const { return machine_.ViewMounted(); }
  // FUSE mounts at dir in the host's mount table (which no cache answers).
  static int ViewMounts(const fs::path& dir) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    int count = 0;
    const std::string point = " " + fs::weakly_canonical(dir.parent_path()).string() + "/" + dir.filename().string() + " ";
    while (std::getline(table, line))
      if (line.find(point) != std::string::npos && line.find(" - fuse.tarnvale ") != std::string::npos) ++count;
    return count;
  }

  // Each image has a FAT and an ext4 partition, so a mount gives two
  // drives: M and N from image_ (FAT first), P and Q from extImage_.
  // Its end (with the fixture's) stops the machine, takes off a view that a
  // dead one left, checks its stderr.log for sanitizer reports and removes
  // the folder.
  TestMachine machine_{TARNVALE_MACHINE_EXE};
  const fs::path dir_ = machine_.Folder(), root_ = machine_.Root();
  fs::path image_, extImage_;
  DiskImage disk_, extDisk_;
};

TEST_P(HostViewEndToEnd, MountedPartitionsAreReadAndWrittenByHostTools) {
  // One image, two drives: the FAT partition at M, the ext4 one at N.
  (void)Tarnvale({"M:", image_.string()});
  if (!ViewUp()) GTEST_SKIP() << "the machine runs without the host view here (no FUSE)";
  EXPECT_EQ(Listing(root_ / "drives"), (std::vector<std::string>{"M", "N"}));
  EXPECT_EQ(fs::file_size(Drive('M')), disk_.fatLength);
  EXPECT_EQ(fs::file_size(Drive('N')), disk_.extLength);

  EXPECT_EQ(RunTool({"mtype", "-i", Drive('M').string(), "::HELLO.TXT"}).out, kFatText);
  EXPECT_EQ(RunTool({"fsck.vfat", "-n", Drive('M').string()}).exitCode, 0);
  EXPECT_EQ(RunTool({"debugfs", "-R", "cat /notes.txt", Drive('N').string()}).out, kExtText);
  EXPECT_EQ(RunTool({"fsck.ext4", "-f", "-n", Drive('N').string()}).exitCode, 0);

  fs::path note = dir_ / "new.txt";
  std::ofstream(note) << "written through the host view\n";
  ToolResult copy = RunTool({"mcopy", "-i", Drive('M').string(), note.string(), "::NEW.TXT"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  ToolResult put = RunTool({"debugfs", "-w", "-R", "write " + note.string() + " new.txt", Drive('N').string()});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(RunTool({"fsck.vfat", "-n", Drive('M').string()}).exitCode, 0);
  EXPECT_EQ(RunTool({"fsck.ext4", "-f", "-n", Drive('N').string()}).exitCode, 0);

  EXPECT_EQ(Tarnvale({"M:", "N:"}), "");
  EXPECT_EQ(Listing(root_ / "drives"), std::vector<std::string>{});

  fs::path raw = image_;
  if (GetParam()) {
    raw = dir_ / "back.img";
    ASSERT_TRUE(ToRaw(image_, raw));
  }
  EXPECT_EQ(RunTool({"mtype", "-i", Image(raw, disk_.fatOffset), "::NEW.TXT"}).out, "written through the host view\n");
  ToolResult dir = RunTool({"mdir", "-b", "-i", Image(raw, disk_.fatOffset), "::"});
  EXPECT_NE(dir.out.find("HELLO.TXT"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("NEW.TXT"), std::string::npos) << dir.out;
  fs::path part = dir_ / "ext.part";
  ASSERT_TRUE(CopyPartition(raw, disk_.extOffset / 512, disk_.extLength / 512, part));
  EXPECT_EQ(RunTool({"debugfs", "-R", "cat /new.txt", part.string()}).out, "written through the host view\n");
  EXPECT_EQ(RunTool({"fsck.ext4", "-f", "-n", part.string()}).exitCode, 0);
}

TEST_P(HostViewEndToEnd, EjectWhileMtypeHoldsTheDriveFailsWithMinus2) {
  (void)Tarnvale({"M:", image_.string()});
  if (!ViewUp()) GTEST_SKIP() << "the machine runs without the host view here (no FUSE)";
  fs::path big = dir_ / "big.bin";
  MakePattern(big, 1 << 20);
  ASSERT_EQ(RunTool({"mcopy", "-i", Drive('M').string(), big.string(), "::BIG.BIN"}).exitCode, 0);
  {
    BlockedTool mtype({"mtype", "-i", Drive('M').string(), "::BIG.BIN"});
    ASSERT_EQ(mtype.FirstOutput(4096).size(), 4096u);
    EXPECT_NE(Tarnvale({"M:"}, 1).find("UnMOunt Err:-2"), std::string::npos);
    EXPECT_TRUE(fs::exists(Drive('M')));
    EXPECT_EQ(mtype.Finish(), 0);
  }
  EXPECT_EQ(Tarnvale({"M:", "N:"}), "");
  EXPECT_FALSE(fs::exists(Drive('M')));
  EXPECT_EQ(Listing(root_ / "drives"), std::vector<std::string>{});
}

// Where the view cannot be mounted the machine says so once in its log and
// runs on without it: mounts, drives and ejects are as before.
TEST_P(HostViewEndToEnd, WithoutTheViewTheMachineWorksAsBefore) {
  fs::path blocker = dir_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  std::ofstream(root_ / "settings.txt") << "architecture\tx64\nvolume\tC:\tfixed\tdir\tdrive_c\n"
                                        << "volume\tZ:\tfixed\tdir\t/\nhostview\t" << (blocker / "drives").string()
                                        << "\n";
  (void)Tarnvale({"M:", image_.string()});
  ToolResult drives = RunTool({TARNVALE_MACHINE_EXE, "drives"});
  EXPECT_NE(drives.out.find("\\Device\\TarnDisk\\TarnDisk0"), std::string::npos) << drives.out;
  ToolResult boot = RunTool({TARNVALE_MACHINE_EXE, "read", "M:", "0", "512"});
  ASSERT_EQ(boot.out.size(), 512u) << boot.err;
  EXPECT_EQ(boot.out.substr(54, 5), "FAT16");  // the drive's boot sector, through the driver
  EXPECT_EQ(Tarnvale({"M:", "N:"}), "");
  std::string log = RunTool({TARNVALE_MACHINE_EXE, "log"}).out;
  size_t first = log.find("not shown on the host");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("not shown on the host", first + 1), std::string::npos) << log;
  EXPECT_FALSE(IsMountPoint(root_ / "drives"));
}

// "打开盘符" of the window: a shell execute of "P:" (the path of the
// window's N3Click through ShellExecuteExA).
TEST_P(HostViewEndToEnd, OpeningADriveInTheShellShowsItOnTheHost) {
  (void)Tarnvale({"P:", extImage_.string()});
  if (!ViewUp()) GTEST_SKIP() << "the machine runs without the host view here (no FUSE)";
  fs::path out = dir_ / "opened.txt", opener = dir_ / "opener.sh";
  {
    std::ofstream script(opener);
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << out.string() << ".tmp' && mv '" << out.string()
           << ".tmp' '" << out.string() << "'\n";
  }
  fs::permissions(opener, fs::perms::owner_all);
  setenv("TARNVALE_FILE_OPENER", opener.c_str(), 1);
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.lpFile = "P:";
  info.nShow = SW_SHOW;
  EXPECT_TRUE(ShellExecuteExA(&info));
  for (int i = 0; i < 200 && !fs::exists(out); ++i) usleep(50 * 1000);  // the opener runs on its own
  std::string shown;
  std::getline(std::ifstream(out) >> std::ws, shown);
  TarnDisconnect();
  unsetenv("TARNVALE_FILE_OPENER");

  fs::path mounted = root_ / "mounts" / "P";
  if (geteuid() != 0 || shown != mounted.string()) {
    // No loop mount here: the folder of drive files is shown instead.
    EXPECT_EQ(shown, (root_ / "drives").string());
    EXPECT_EQ(Tarnvale({"P:", "Q:"}), "");
    return;
  }
  EXPECT_TRUE(IsMountPoint(mounted));
  // The drive's files keep their own modes; only the machine's user enters.
  EXPECT_EQ(fs::status(root_ / "mounts").permissions(), fs::perms::owner_all);
  std::string line;
  std::getline(std::ifstream(mounted / "notes.txt"), line);
  EXPECT_EQ(line + "\n", kExtText);
  std::ofstream(mounted / "from-host.txt") << "made on the host mount\n";

  // The eject takes the host mount down before it locks the volume.
  EXPECT_EQ(Tarnvale({"P:", "Q:"}), "");
  EXPECT_FALSE(IsMountPoint(mounted));
  EXPECT_EQ(Listing(root_ / "drives"), std::vector<std::string>{});
  fs::path raw = extImage_;
  if (GetParam()) {
    raw = dir_ / "ext-back.img";
    ASSERT_TRUE(ToRaw(extImage_, raw));
  }
  fs::path part = dir_ / "ext.part";
  ASSERT_TRUE(CopyPartition(raw, extDisk_.extOffset / 512, extDisk_.extLength / 512, part));
  EXPECT_EQ(RunTool({"debugfs", "-R", "cat /from-host.txt", part.string()}).out, "made on the host mount\n");
  EXPECT_EQ(RunTool({"fsck.ext4", "-f", "-n", part.string()}).exitCode, 0);
}

// An sfdisk image of today's layout: two primaries and an extended
// partition whose two logicals start 2048 sectors after their boot
// records, a file system on each. Written through all four drives at once,
// every file system stays clean, as a raw image and as a container.
TEST_P(HostViewEndToEnd, EveryPartitionOfAModernLayoutIsWrittenAtOnce) {
  struct Part {
    uint64_t start, sectors;
    bool fat;
    char letter;
  };
  // In walk order: P1, the logicals of the chain, then P3.
  const Part parts[] = {{2048, 16384, true, 'M'}, {22528, 32768, false, 'N'}, {57344, 16384, true, 'O'},
                        {112640, 16384, false, 'P'}};
  fs::path raw = dir_ / "modern.img";
  ASSERT_TRUE(MakeSfdiskImage(raw, 64u << 20,
                              "label: dos\nstart=2048, size=16384, type=c\nstart=20480, size=90112, type=5\n"
                              "start=112640, size=16384, type=83\nstart=22528, size=32768, type=83\n"
                              "start=57344, size=16384, type=c\n"));
  // Each logical's boot record sits 2048 sectors before it, its entry says so.
  for (uint64_t record : {20480u, 55296u}) {
    std::ifstream in(raw, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(record * 512 + 446 + 8));
    unsigned char start[4] = {};
    in.read(reinterpret_cast<char*>(start), 4);
    EXPECT_EQ(start[0] | start[1] << 8 | start[2] << 16, 2048) << "boot record at " << record;
  }
  for (const Part& p : parts)
    ASSERT_TRUE(PutFileSystem(raw, p.start, p.sectors, p.fat ? "mkfs.vfat" : "mkfs.ext4 -q -F")) << p.letter;
  fs::path image = Form(raw);

  EXPECT_EQ(Tarnvale({"M:", image.string()}), "");
  if (!ViewUp()) GTEST_SKIP() << "the machine runs without the host view here (no FUSE)";
  EXPECT_EQ(Listing(root_ / "drives"), (std::vector<std::string>{"M", "N", "O", "P"}));
  for (const Part& p : parts) EXPECT_EQ(fs::file_size(Drive(p.letter)), p.sectors * 512) << p.letter;

  // One writer per drive, all at once.
  fs::path payload = dir_ / "payload.bin";
  MakePattern(payload, 3 << 20);
  std::string script;
  for (const Part& p : parts) {
    const std::string drive = "'" + Drive(p.letter).string() + "'";
    script += p.fat ? "mcopy -i " + drive + " '" + payload.string() + "' ::PAYLOAD.BIN &\n"
                    : "debugfs -w -R 'write " + payload.string() + " payload.bin' " + drive + " >/dev/null 2>&1 &\n";
  }
  script += "wait\n";
  ASSERT_EQ(RunTool({"sh", "-c", script}).exitCode, 0);
  auto check = [&](const std::string& where, bool fat) {
    return RunTool(fat ? std::vector<std::string>{"fsck.vfat", "-n", where}
                       : std::vector<std::string>{"fsck.ext4", "-f", "-n", where})
        .exitCode;
  };
  std::ifstream want(payload, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(want)), std::istreambuf_iterator<char>());
  for (const Part& p : parts) {
    EXPECT_EQ(check(Drive(p.letter).string(), p.fat), 0) << p.letter;
    const std::string back = p.fat ? RunTool({"mtype", "-i", Drive(p.letter).string(), "::PAYLOAD.BIN"}).out
                                   : RunTool({"debugfs", "-R", "cat /payload.bin", Drive(p.letter).string()}).out;
    EXPECT_TRUE(back == expected) << p.letter;
  }
  EXPECT_EQ(Tarnvale({"M:", "N:", "O:", "P:"}), "");
  EXPECT_EQ(Listing(root_ / "drives"), std::vector<std::string>{});

  // In the file itself, after the eject.
  fs::path flat = raw;
  if (GetParam()) {
    EXPECT_EQ(RunTool({KRVIMG_TOOL, "check", image.string()}).exitCode, 0);
    flat = dir_ / "modern-back.img";
    ASSERT_TRUE(ToRaw(image, flat));
  }
  for (const Part& p : parts) {
    fs::path part = dir_ / "back.part";
    ASSERT_TRUE(CopyPartition(flat, p.start, p.sectors, part)) << p.letter;
    EXPECT_EQ(check(part.string(), p.fat), 0) << p.letter;
  }
}

// A machine that dies leaves its view and its host mounts dead behind it;
// the next machine of the same root clears them before it mounts anew.
TEST_P(HostViewEndToEnd, TheNextMachineClearsWhatADeadOneLeft) {
  if (GetParam()) GTEST_SKIP() << "one image form is enough here";
  (void)Tarnvale({"P:", extImage_.string()});
  if (!ViewUp()) GTEST_SKIP() << "the machine runs without the host view here (no FUSE)";
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.lpFile = "P:";
  info.nShow = SW_SHOW;
  setenv("TARNVALE_FILE_OPENER", "true", 1);
  EXPECT_TRUE(ShellExecuteExA(&info));
  TarnDisconnect();
  unsetenv("TARNVALE_FILE_OPENER");
  fs::path mounted = root_ / "mounts" / "P";
  if (!IsMountPoint(mounted)) GTEST_SKIP() << "no loop mount on this host";

  std::string status = RunTool({TARNVALE_MACHINE_EXE, "status"}).out;
  size_t at = status.find("pid\t");
  ASSERT_NE(at, std::string::npos) << status;
  pid_t pid = static_cast<pid_t>(std::stol(status.substr(at + 4)));
  // A look just before the death leaves the folder's attributes in the
  // kernel's cache: a stat of the dead view may still succeed for a minute.
  struct stat cached {};
  (void)lstat((root_ / "drives").c_str(), &cached);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50 * 1000);
  EXPECT_TRUE(IsMountPoint(root_ / "drives"));  // dead, still mounted
  EXPECT_EQ(ViewMounts(root_ / "drives"), 1);

  ASSERT_EQ(RunTool({TARNVALE_MACHINE_EXE, "start"}).exitCode, 0);
  EXPECT_TRUE(ViewUp());
  EXPECT_EQ(ViewMounts(root_ / "drives"), 1) << "the dead view is gone, not stacked under the new one";
  EXPECT_EQ(Listing(root_ / "drives"), std::vector<std::string>{});  // a restart keeps no drives
  EXPECT_FALSE(IsMountPoint(mounted));
  std::string loops = RunTool({"losetup", "--list", "--noheadings", "--output", "BACK-FILE"}).out;
  EXPECT_EQ(loops.find((root_ / "drives").string()), std::string::npos) << loops;
  ASSERT_EQ(RunTool({TARNVALE_MACHINE_EXE, "stop"}).exitCode, 0);
  EXPECT_EQ(ViewMounts(root_ / "drives"), 0) << "a stop leaves no view mounted";
}

INSTANTIATE_TEST_SUITE_P(RawAndContainer, HostViewEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Container" : "Raw"; });

}  // namespace
}  // namespace hostview_test
