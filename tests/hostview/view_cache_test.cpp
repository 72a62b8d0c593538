// What the host keeps of a drive's bytes across opens of its view file: kept
// while only the view writes the drive (the second open reads nothing from
// the drive), dropped once another client wrote the volume or the letter
// shows another image (the next open reads the drive's bytes as they are).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "driver_harness.h"
#include "tarn/hostview.h"
#include "view_fixture.h"

namespace hostview_test {
namespace {

constexpr uint64_t kDrive = 1 << 20;

// The first `n` bytes of the drive file, through an open of its own.
std::string ReadFirst(const fs::path& file, size_t n) {
  std::string bytes(n, '\0');
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t got = ::pread(fd, bytes.data(), n, 0);
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

uint64_t RequestsSinceLastLook(char letter) { return tarn::hostview::TakeRequestDepth(letter).requests; }

TEST(HostViewCache, KeptAcrossOpensUntilAnotherClientWritesOrTheLetterShowsAnotherImage) {
  ViewMachine view;
  if (!view.ViewRunning()) GTEST_SKIP() << "FUSE cannot be mounted here";
  const fs::path image = view.Scratch() / "pattern.img";
  MakePattern(image, kDrive);
  ASSERT_EQ(view.Mount('P', 0, image, 0, kDrive), STATUS_SUCCESS);
  const fs::path file = view.DriveFile('P');

  const std::string first = ReadFirst(file, 65536);
  ASSERT_EQ(first.size(), 65536u);
  EXPECT_EQ(static_cast<unsigned char>(first[1000]), PatternByte(1000));
  EXPECT_GT(RequestsSinceLastLook('P'), 0u);
  EXPECT_EQ(ReadFirst(file, 65536), first);
  EXPECT_EQ(RequestsSinceLastLook('P'), 0u) << "a second open read the drive again";

  // The view's own write goes through what the host keeps.
  {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "view", 4, 0), 4);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  (void)RequestsSinceLastLook('P');
  EXPECT_EQ(ReadFirst(file, 4), "view");
  EXPECT_EQ(RequestsSinceLastLook('P'), 0u) << "the view's own write dropped what the host kept";

  // Another client writes the volume: the next open sees its bytes.
  {
    tarndisk_test::Client other;
    HANDLE volume = nullptr;
    ASSERT_EQ(other.Open(u"\\??\\P:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &volume),
              STATUS_SUCCESS);
    std::string sector(512, 'o');
    EXPECT_EQ(other.Write(volume, 0, sector.data(), static_cast<ULONG>(sector.size())), STATUS_SUCCESS);
    EXPECT_EQ(other.Close(volume), STATUS_SUCCESS);
  }
  EXPECT_EQ(ReadFirst(file, 4), "oooo");
  EXPECT_GT(RequestsSinceLastLook('P'), 0u);

  // Another image at the letter, of another size.
  ASSERT_EQ(view.Eject('P'), 0);
  const fs::path other = view.Scratch() / "other.img";
  {
    std::ofstream out(other, std::ios::binary);
    out << std::string(kDrive / 2, 'Z');
  }
  ASSERT_EQ(view.Mount('P', 0, other, 0, kDrive / 2), STATUS_SUCCESS);
  EXPECT_EQ(ReadFirst(file, 4), "ZZZZ");
  EXPECT_EQ(fs::file_size(file), kDrive / 2);
  EXPECT_EQ(view.Eject('P'), 0);
}

}  // namespace
}  // namespace hostview_test
