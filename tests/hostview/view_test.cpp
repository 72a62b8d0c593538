// The host view over the real TarnDisk driver in this process: drives
// attached the way the front-end attaches them, read and written by the
// host's own tools through the view's files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tarn/hostview.h"
#include "run_tool.h"
#include "temp_dir.h"
#include "view_fixture.h"

namespace hostview_test {
namespace {

using Names = std::vector<std::string>;

std::string Image(const fs::path& file, uint64_t offset) { return file.string() + "@@" + std::to_string(offset); }

bool IsRoot() { return geteuid() == 0; }

class HostViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!view_.ViewRunning()) GTEST_SKIP() << "FUSE cannot be mounted here";
  }
  ViewMachine view_;
};

// Which form of the images is attached: as sfdisk made them, or converted
// to KRVMDISK containers, which the driver serves through the container
// layer. M: is the FAT partition of one disk, N: the ext4 partition of
// another (of one image only the first partition attaches).
class HostViewImageTest : public HostViewTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Container() const { return GetParam(); }
  void SetUp() override {
    HostViewTest::SetUp();
    if (IsSkipped()) return;
    disk_ = MakeDisk(view_.Scratch(), "fat-first.img");
    extDisk_ = MakeDisk(view_.Scratch(), "ext-first.img", /*extFirst=*/true);
    fatImage_ = Form(disk_.path);
    extImage_ = Form(extDisk_.path);
    ASSERT_EQ(view_.Mount('M', 0, fatImage_, disk_.fatOffset, disk_.fatLength), STATUS_SUCCESS);
    ASSERT_EQ(view_.Mount('N', 1, extImage_, extDisk_.extOffset, extDisk_.extLength), STATUS_SUCCESS);
  }
  fs::path Form(const fs::path& raw) {
    if (!Container()) return raw;
    fs::path container = raw;
    container.replace_extension(".krv");
    EXPECT_TRUE(ToContainer(raw, container));
    fs::remove(raw);
    return container;
  }
  // An image as raw bytes, after the drives are ejected.
  fs::path RawAfterEject(const fs::path& image) {
    if (!Container()) return image;
    fs::path raw = image;
    raw.replace_extension(".back");
    EXPECT_TRUE(ToRaw(image, raw));
    return raw;
  }
  DiskImage disk_, extDisk_;
  fs::path fatImage_, extImage_;
};

TEST_P(HostViewImageTest, HostToolsReadBothFileSystems) {
  EXPECT_EQ(fs::file_size(view_.DriveFile('M')), disk_.fatLength);
  EXPECT_EQ(fs::file_size(view_.DriveFile('N')), extDisk_.extLength);

  ToolResult dir = RunTool({"mdir", "-b", "-i", view_.DriveFile('M').string(), "::"});
  EXPECT_EQ(dir.exitCode, 0) << dir.err;
  EXPECT_NE(dir.out.find("HELLO.TXT"), std::string::npos) << dir.out;
  ToolResult type = RunTool({"mtype", "-i", view_.DriveFile('M').string(), "::HELLO.TXT"});
  EXPECT_EQ(type.out, kFatText);
  ToolResult fat = RunTool({"fsck.vfat", "-n", view_.DriveFile('M').string()});
  EXPECT_EQ(fat.exitCode, 0) << fat.out << fat.err;

  ToolResult cat = RunTool({"debugfs", "-R", "cat /notes.txt", view_.DriveFile('N').string()});
  EXPECT_EQ(cat.out, kExtText) << cat.err;
  ToolResult ext = RunTool({"fsck.ext4", "-f", "-n", view_.DriveFile('N').string()});
  EXPECT_EQ(ext.exitCode, 0) << ext.out << ext.err;
}

TEST_P(HostViewImageTest, WritesThroughTheViewAreInTheImageAfterEject) {
  fs::path note = view_.Scratch() / "new.txt";
  std::ofstream(note) << "written through the host view\n";
  ToolResult copy = RunTool({"mcopy", "-i", view_.DriveFile('M').string(), note.string(), "::NEW.TXT"});
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  ToolResult write = RunTool({"debugfs", "-w", "-R", "write " + note.string() + " new.txt",
                          view_.DriveFile('N').string()});
  ASSERT_EQ(write.exitCode, 0) << write.err;

  ASSERT_EQ(view_.Eject('M'), 0);
  ASSERT_EQ(view_.Eject('N'), 0);
  fs::path raw = RawAfterEject(fatImage_);
  ToolResult type = RunTool({"mtype", "-i", Image(raw, disk_.fatOffset), "::NEW.TXT"});
  EXPECT_EQ(type.out, "written through the host view\n") << type.err;
  ToolResult old = RunTool({"mtype", "-i", Image(raw, disk_.fatOffset), "::HELLO.TXT"});
  EXPECT_EQ(old.out, kFatText);
  ToolResult dir = RunTool({"mdir", "-b", "-i", Image(raw, disk_.fatOffset), "::"});
  EXPECT_NE(dir.out.find("NEW.TXT"), std::string::npos) << dir.out;

  // debugfs takes no offset: check the ext4 partition from a copy.
  fs::path extRaw = RawAfterEject(extImage_);
  fs::path part = view_.Scratch() / "ext.part";
  ASSERT_EQ(RunTool({"dd", "if=" + extRaw.string(), "of=" + part.string(), "bs=512",
                     "skip=" + std::to_string(extDisk_.extOffset / 512),
                     "count=" + std::to_string(extDisk_.extLength / 512), "status=none"}).exitCode, 0);
  EXPECT_EQ(RunTool({"debugfs", "-R", "cat /new.txt", part.string()}).out, "written through the host view\n");
  ToolResult ext = RunTool({"fsck.ext4", "-f", "-n", part.string()});
  EXPECT_EQ(ext.exitCode, 0) << ext.out << ext.err;
}

TEST_P(HostViewImageTest, EjectFailsWhileAToolHoldsTheFileAndSucceedsAfter) {
  // A file larger than a pipe holds keeps mtype blocked with the drive open.
  fs::path big = view_.Scratch() / "big.bin";
  MakePattern(big, 1 << 20);
  ASSERT_EQ(RunTool({"mcopy", "-i", view_.DriveFile('M').string(), big.string(), "::BIG.BIN"}).exitCode, 0);
  {
    BlockedTool mtype({"mtype", "-i", view_.DriveFile('M').string(), "::BIG.BIN"});
    ASSERT_EQ(mtype.FirstOutput(4096).size(), 4096u);
    EXPECT_EQ(view_.Eject('M'), -2);
    EXPECT_EQ(view_.Listing(), (Names{"M", "N"}));
    EXPECT_EQ(mtype.Finish(), 0);
  }
  EXPECT_EQ(view_.Eject('M'), 0);
  EXPECT_EQ(view_.Listing(), (Names{"N"}));
  struct stat st;
  EXPECT_NE(stat(view_.DriveFile('M').c_str(), &st), 0);
  EXPECT_EQ(RunTool({"mdir", "-i", view_.DriveFile('M').string(), "::"}).exitCode == 0, false);
}

INSTANTIATE_TEST_SUITE_P(RawAndContainer, HostViewImageTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Container" : "Raw"; });

TEST_F(HostViewTest, ListsOnlyDriverDrivesWithAnImage) {
  EXPECT_EQ(view_.Listing(), Names{});
  fs::path image = view_.Scratch() / "pattern.img";
  MakePattern(image, 4 << 20);
  ASSERT_EQ(view_.Mount('P', 0, image, 1 << 20, 2 << 20), STATUS_SUCCESS);
  // A letter of the driver with no image behind it, and one of a plain volume.
  ASSERT_EQ(view_.DefineOnly('Q', 1), STATUS_SUCCESS);
  ASSERT_EQ(tarn::kernel::AddFileVolume(u'R', image, tarn::kernel::DriveKind::Fixed), STATUS_SUCCESS);
  EXPECT_EQ(view_.Listing(), Names{"P"});
  EXPECT_EQ(fs::file_size(view_.DriveFile('P')), 2u << 20);
  struct stat st;
  EXPECT_NE(stat(view_.DriveFile('Q').c_str(), &st), 0);
  EXPECT_NE(stat(view_.DriveFile('R').c_str(), &st), 0);
  // Names that are no drive letter at all.
  EXPECT_NE(stat((view_.Drives() / "PP").c_str(), &st), 0);
  EXPECT_NE(stat((view_.Drives() / "p").c_str(), &st), 0);
  EXPECT_LT(open((view_.Drives() / "NEW").c_str(), O_CREAT | O_WRONLY, 0600), 0);
}

TEST_F(HostViewTest, UnalignedTransfersMatchTheImageFile) {
  fs::path image = view_.Scratch() / "pattern.img";
  const uint64_t offset = 512 * 9, length = 1 << 20;
  MakePattern(image, offset + length + 4096);
  ASSERT_EQ(view_.Mount('P', 0, image, offset, length), STATUS_SUCCESS);
  int fd = open(view_.DriveFile('P').c_str(), O_RDWR);
  ASSERT_GE(fd, 0);

  std::mt19937_64 random(42);
  std::vector<unsigned char> got(70000), want(70000);
  for (int i = 0; i < 64; ++i) {
    uint64_t at = random() % length;
    size_t n = 1 + random() % got.size();
    ssize_t done = pread(fd, got.data(), n, static_cast<off_t>(at));
    size_t expected = static_cast<size_t>(std::min<uint64_t>(n, length - at));
    ASSERT_EQ(done, static_cast<ssize_t>(expected)) << "at " << at;
    for (size_t k = 0; k < expected; ++k) ASSERT_EQ(got[k], PatternByte(offset + at + k)) << at + k;
  }
  // Partial-sector writes keep their neighbours; they land at the offset.
  const char text[] = "odd bytes";
  ASSERT_EQ(pwrite(fd, text, 9, 1000), 9);
  ASSERT_EQ(pwrite(fd, text, 9, static_cast<off_t>(length - 4)), 4);  // cut at the drive's end
  EXPECT_LT(pwrite(fd, text, 9, static_cast<off_t>(length)), 0);      // nothing past it
  EXPECT_EQ(pread(fd, got.data(), 16, static_cast<off_t>(length)), 0);
  close(fd);

  std::ifstream in(image, std::ios::binary);
  std::vector<char> file(offset + length + 4096);
  in.read(file.data(), static_cast<std::streamsize>(file.size()));
  EXPECT_EQ(std::string(&file[offset + 1000], 9), "odd bytes");
  EXPECT_EQ(static_cast<unsigned char>(file[offset + 999]), PatternByte(offset + 999));
  EXPECT_EQ(static_cast<unsigned char>(file[offset + 1009]), PatternByte(offset + 1009));
  EXPECT_EQ(std::string(&file[offset + length - 4], 4), "odd ");
  EXPECT_EQ(static_cast<unsigned char>(file[offset + length]), PatternByte(offset + length));
}

TEST_F(HostViewTest, ReadOnlyDriveRefusesWritesAndKeepsItsBytes) {
  fs::path image = view_.Scratch() / "pattern.img";
  MakePattern(image, 1 << 20);
  ASSERT_EQ(view_.Mount('P', 0, image, 0, 1 << 20, /*readOnly=*/true), STATUS_SUCCESS);
  int fd = open(view_.DriveFile('P').c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char block[512] = {1};
  EXPECT_LT(pwrite(fd, block, sizeof block, 0), 0);
  EXPECT_EQ(pread(fd, block, sizeof block, 512), 512);
  EXPECT_EQ(static_cast<unsigned char>(block[3]), PatternByte(515));
  close(fd);
  // A truncation is no way to change a drive's size.
  EXPECT_NE(truncate(view_.DriveFile('P').c_str(), 4096), 0);
  EXPECT_EQ(fs::file_size(image), 1u << 20);
}

TEST_F(HostViewTest, OpenDriveMountsExt4AndTheEjectTakesTheMountDown) {
  if (!IsRoot()) GTEST_SKIP() << "loop mounts need root";
  DiskImage disk = MakeDisk(view_.Scratch());
  ASSERT_EQ(view_.Mount('N', 0, disk.path, disk.extOffset, disk.extLength), STATUS_SUCCESS);
  fs::path shown;
  tarn::hostview::OpenResult result = tarn::hostview::OpenDrive('N', &shown);
  if (result != tarn::hostview::OpenResult::Mounted) GTEST_SKIP() << "this host cannot loop-mount ext4";
  EXPECT_EQ(shown, tarn::hostview::HostMountOf('N'));
  std::ifstream notes(shown / "notes.txt");
  std::string line;
  std::getline(notes, line);
  EXPECT_EQ(line + "\n", kExtText);
  notes.close();
  std::ofstream(shown / "from-host.txt") << "made on the host mount\n";

  // The mount's loop device holds the drive; the eject takes the mount down
  // first and then succeeds.
  EXPECT_EQ(view_.Eject('N'), 0);
  EXPECT_TRUE(tarn::hostview::HostMountOf('N').empty());
  EXPECT_FALSE(fs::exists(shown / "notes.txt"));

  fs::path part = view_.Scratch() / "ext.part";
  ASSERT_EQ(RunTool({"dd", "if=" + disk.path.string(), "of=" + part.string(), "bs=512",
                 "skip=" + std::to_string(disk.extOffset / 512), "count=" + std::to_string(disk.extLength / 512),
                 "status=none"}).exitCode, 0);
  EXPECT_EQ(RunTool({"debugfs", "-R", "cat /from-host.txt", part.string()}).out, "made on the host mount\n");
  EXPECT_EQ(RunTool({"fsck.ext4", "-f", "-n", part.string()}).exitCode, 0);
}

TEST_F(HostViewTest, EjectFailsWhileTheHostMountIsInUse) {
  if (!IsRoot()) GTEST_SKIP() << "loop mounts need root";
  DiskImage disk = MakeDisk(view_.Scratch());
  ASSERT_EQ(view_.Mount('N', 0, disk.path, disk.extOffset, disk.extLength), STATUS_SUCCESS);
  fs::path shown;
  if (tarn::hostview::OpenDrive('N', &shown) != tarn::hostview::OpenResult::Mounted) {
    GTEST_SKIP() << "this host cannot loop-mount ext4";
  }
  int held = open((shown / "notes.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  EXPECT_EQ(view_.Eject('N'), -2);
  EXPECT_EQ(tarn::hostview::HostMountOf('N'), shown);
  close(held);
  EXPECT_EQ(view_.Eject('N'), 0);
}

// A host mount that the user took down by hand leaves the loop device on
// the drive: the next open mounts anew, and the eject still succeeds.
TEST_F(HostViewTest, AHostMountUnmountedByHandIsMadeAgainAndEjects) {
  if (!IsRoot()) GTEST_SKIP() << "loop mounts need root";
  DiskImage disk = MakeDisk(view_.Scratch());
  ASSERT_EQ(view_.Mount('N', 0, disk.path, disk.extOffset, disk.extLength), STATUS_SUCCESS);
  fs::path shown;
  if (tarn::hostview::OpenDrive('N', &shown) != tarn::hostview::OpenResult::Mounted) {
    GTEST_SKIP() << "this host cannot loop-mount ext4";
  }
  ASSERT_EQ(umount2(shown.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(tarn::hostview::OpenDrive('N', &shown), tarn::hostview::OpenResult::Mounted);
  EXPECT_TRUE(fs::exists(shown / "notes.txt"));
  ASSERT_EQ(umount2(shown.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(view_.Eject('N'), 0);
  EXPECT_TRUE(tarn::hostview::HostMountOf('N').empty());
}

// The mounts folder may hold what is not ours: a failed mount removes no
// file of that name.
TEST_F(HostViewTest, OpenDriveWhereAFileTakesTheMountFolderKeepsTheFile) {
  if (!IsRoot()) GTEST_SKIP() << "loop mounts need root";
  DiskImage disk = MakeDisk(view_.Scratch());
  ASSERT_EQ(view_.Mount('N', 0, disk.path, disk.extOffset, disk.extLength), STATUS_SUCCESS);
  fs::path blocker = view_.Scratch() / "mounts" / "N";
  fs::create_directories(blocker.parent_path());
  std::ofstream(blocker) << "a user's file\n";
  fs::path shown;
  EXPECT_EQ(tarn::hostview::OpenDrive('N', &shown), tarn::hostview::OpenResult::FolderOpened);
  EXPECT_EQ(shown, view_.Drives());
  EXPECT_TRUE(fs::is_regular_file(blocker));
  EXPECT_EQ(view_.Eject('N'), 0);
}

// A link in the drive's place (left by a user while the folder was open to
// it) would have the drive mounted where it leads, over any host folder.
TEST_F(HostViewTest, OpenDriveWhereALinkTakesTheMountFolderMountsNothingThere) {
  if (!IsRoot()) GTEST_SKIP() << "loop mounts need root";
  DiskImage disk = MakeDisk(view_.Scratch());
  ASSERT_EQ(view_.Mount('N', 0, disk.path, disk.extOffset, disk.extLength), STATUS_SUCCESS);
  fs::path elsewhere = view_.Scratch() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::path link = view_.Scratch() / "mounts" / "N";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(elsewhere, link);
  fs::path shown;
  EXPECT_EQ(tarn::hostview::OpenDrive('N', &shown), tarn::hostview::OpenResult::FolderOpened);
  EXPECT_EQ(shown, view_.Drives());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "the drive was mounted where the link leads";
  (void)umount2(elsewhere.c_str(), MNT_DETACH);
  EXPECT_EQ(view_.Eject('N'), 0);
}

TEST_F(HostViewTest, OpenDriveWithoutAKnownFileSystemOpensTheFolder) {
  fs::path image = view_.Scratch() / "pattern.img";
  MakePattern(image, 1 << 20);
  ASSERT_EQ(view_.Mount('P', 0, image, 0, 1 << 20), STATUS_SUCCESS);
  fs::path shown;
  EXPECT_EQ(tarn::hostview::OpenDrive('P', &shown), tarn::hostview::OpenResult::FolderOpened);
  EXPECT_EQ(shown, view_.Drives());
  EXPECT_TRUE(tarn::hostview::HostMountOf('P').empty());
  EXPECT_EQ(tarn::hostview::OpenDrive('Q', &shown), tarn::hostview::OpenResult::NotADrive);
  EXPECT_EQ(tarn::hostview::OpenDrive('#', &shown), tarn::hostview::OpenResult::NotADrive);
  EXPECT_EQ(view_.Eject('P'), 0);
}

TEST_F(HostViewTest, StopEndsEvenWhileAHostProgramHoldsAFile) {
  fs::path image = view_.Scratch() / "pattern.img";
  MakePattern(image, 1 << 20);
  ASSERT_EQ(view_.Mount('P', 0, image, 0, 1 << 20), STATUS_SUCCESS);
  int fd = open(view_.DriveFile('P').c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  tarn::hostview::Stop();
  EXPECT_FALSE(tarn::hostview::IsRunning());
  char byte;
  EXPECT_LT(pread(fd, &byte, 1, 0), 0);
  close(fd);
  // Its volume handle went with the view: the drive ejects.
  EXPECT_EQ(view_.Eject('P'), 0);
}

// Whether the host keeps [from, to) of a file's bytes (what the view read
// ahead is in the host's cache before anyone reads it).
bool HostKeeps(int fd, uint64_t from, uint64_t to) {
  void* map = mmap(nullptr, to - from, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(from));
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> pages((to - from + 4095) / 4096);
  const bool known = mincore(map, to - from, pages.data()) == 0;
  munmap(map, to - from);
  return known && std::all_of(pages.begin(), pages.end(), [](unsigned char page) { return (page & 1) != 0; });
}

// The children of this process (the view's read-ahead helper among them),
// and how many descriptors of /dev/fuse they hold.
struct Children {
  int count = 0;
  int fuseDescriptors = 0;
};
Children ChildrenOfThisProcess() {
  Children found;
  const std::string me = std::to_string(getpid());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, parent;
    if (!(rest >> state >> parent) || parent != me) continue;
    found.count++;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ec)) {
      std::error_code linkError;
      if (fs::read_symlink(fd.path(), linkError) == "/dev/fuse") found.fuseDescriptors++;
    }
  }
  return found;
}

TEST_F(HostViewTest, ASequentialReaderIsReadAheadAndTheDriveEjectsRightAfterItCloses) {
  const uint64_t length = 64u << 20;
  fs::path image = view_.Scratch() / "pattern.img";
  MakePattern(image, length);
  ASSERT_EQ(view_.Mount('P', 0, image, 0, length), STATUS_SUCCESS);
  int fd = open(view_.DriveFile('P').c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> got(1 << 20);
  for (uint64_t at = 0; at < (8u << 20); at += got.size()) {
    ASSERT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(at)), static_cast<ssize_t>(got.size()));
    for (size_t k = 0; k < got.size(); k += 4093) ASSERT_EQ(got[k], PatternByte(at + k)) << at + k;
  }
  // Beyond the host's own read-ahead (a few MiB): only the view asks for
  // that. Its requests go in the background; a hang guard, no timing.
  const uint64_t ahead = 8u << 20;
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!HostKeeps(fd, 30u << 20, 31u << 20) && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(HostKeeps(fd, 30u << 20, 31u << 20)) << "nothing read ahead of a reader at " << ahead;
  // The helper that reads ahead holds none of the view's /dev/fuse
  // descriptors (this process holds them): else a killed machine's view
  // could not end while the helper waits on it.
  const Children children = ChildrenOfThisProcess();
  EXPECT_GE(children.count, 1) << "no read-ahead helper";
  EXPECT_EQ(children.fuseDescriptors, 0);
  ASSERT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(30u << 20)), static_cast<ssize_t>(got.size()));
  for (size_t k = 0; k < got.size(); k += 4093) ASSERT_EQ(got[k], PatternByte((30u << 20) + k)) << k;
  close(fd);
  // The view's own descriptor of the drive does not keep the drive.
  EXPECT_EQ(view_.Eject('P'), 0);
  EXPECT_EQ(view_.Listing(), Names{});
}

TEST(HostViewStart, WhereTheFolderCannotBeMadeTheViewDoesNotStart) {
  tarndisk_test::DriverMachine machine;
  fs::path blocker = machine.Scratch() / "file";
  std::ofstream(blocker) << "x";
  std::vector<std::string> log;
  tarn::hostview::Config config;
  config.folder = blocker / "drives";
  config.log = [&log](const std::string& line) { log.push_back(line); };
  EXPECT_FALSE(tarn::hostview::Start(config));
  EXPECT_FALSE(tarn::hostview::IsRunning());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("not shown on the host"), std::string::npos) << log[0];
  tarn::hostview::PrepareVolumeLock('M');  // harmless without a view
  EXPECT_EQ(tarn::hostview::OpenDrive('M'), tarn::hostview::OpenResult::NotADrive);
}

// What a dead machine left in the mounts folder is cleared at the next
// start; files and mounts of anyone else there are not.
TEST(HostViewStart, StartLeavesOthersFilesAndMountsInTheMountsFolder) {
  if (!IsRoot()) GTEST_SKIP() << "stale host mounts are cleared only as root";
  tarndisk_test::DriverMachine machine;
  machine.Start(1);
  fs::path mounts = machine.Scratch() / "mounts";
  fs::create_directories(mounts / "X");
  std::ofstream(mounts / "keep.txt") << "a user's file\n";
  ASSERT_EQ(mount("tmpfs", (mounts / "X").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  std::ofstream(mounts / "X" / "inside.txt") << "on someone's mount\n";

  tarn::hostview::Config config;
  config.folder = machine.Scratch() / "drives";
  bool started = tarn::hostview::Start(config);
  tarn::hostview::Stop();
  bool stillMounted = fs::exists(mounts / "X" / "inside.txt");
  (void)umount2((mounts / "X").c_str(), MNT_DETACH);
  if (!started) GTEST_SKIP() << "FUSE cannot be mounted here";
  EXPECT_TRUE(fs::exists(mounts / "keep.txt"));
  EXPECT_TRUE(stillMounted);
}

// A test program that ctest kills at its time-out (or that crashes) leaves
// its view mounted, dead (what is not cached fails), and its folder behind. The
// step at the end of the ctest run takes such a view off and removes the
// folder.
TEST(HostViewLeftByADeadTest, IsTakenOffAtTheEndOfTheRun) {
  TempDir list;
  ASSERT_FALSE(list.Path().empty());
  const char* before = getenv("TARNVALE_TEST_MACHINES");
  const std::string saved = before != nullptr ? before : "";
  setenv("TARNVALE_TEST_MACHINES", list.Path().c_str(), 1);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The test that ctest kills, with its view running in its own process.
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    close(pipeFds[0]);
    auto* view = new ViewMachine;
    const std::string line = (view->ViewRunning() ? view->Drives().string() : std::string()) + "\n";
    [[maybe_unused]] ssize_t w = write(pipeFds[1], line.data(), line.size());
    for (;;) pause();
  }
  close(pipeFds[1]);
  std::string drives;
  char c;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') drives += c;
  close(pipeFds[0]);
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  auto mounted = [&] {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point, rest;
    while (mounts >> device >> point && std::getline(mounts, rest))
      if (point == drives) return true;
    return false;
  };
  if (drives.empty()) {
    if (before != nullptr) setenv("TARNVALE_TEST_MACHINES", saved.c_str(), 1);
    else unsetenv("TARNVALE_TEST_MACHINES");
    GTEST_SKIP() << "FUSE cannot be mounted here";
  }
  ASSERT_TRUE(mounted()) << "the killed test's view should stay mounted";

  ToolResult step = RunTool({TARN_TEST_CMAKE, "-Dmachines=" + list.Path(), "-P", TARN_TEST_GUARD_STOP});
  EXPECT_EQ(step.exitCode, 0) << step.err;
  EXPECT_NE(step.err.find("took off the host view at " + drives), std::string::npos) << step.err;
  EXPECT_FALSE(mounted());
  EXPECT_FALSE(fs::exists(fs::path(drives).parent_path().parent_path()));
  EXPECT_TRUE(fs::is_empty(list.Path()));
  if (before != nullptr) setenv("TARNVALE_TEST_MACHINES", saved.c_str(), 1);
  else unsetenv("TARNVALE_TEST_MACHINES");
}

}  // namespace
}  // namespace hostview_test
