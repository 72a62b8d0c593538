// Disk images for the host-view tests (see view_disks.h).
#include "view_disks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "disk_images.h"
#include "run_tool.h"

namespace hostview_test {

// Whichever partition comes second starts right where the first ends. With extFirst the ext4 one
// takes sector 2048 and the FAT one 2048 + 45056 = 47104, so fatOffset is 47104 * 512 = 24117248.
// Failed steps are recorded with EXPECT, as ASSERT cannot be used in a function that returns a
// value, and the DiskImage comes back even then.
DiskImage MakeDisk(const fs::path& dir, const std::string& name, bool extFirst) {
  DiskImage disk;
  disk.path = dir / name;
  // 40 MiB: FAT16 of 16 MiB and ext4 of 22 MiB, the first from sector 2048.
  const uint64_t fatSectors = 32768, extSectors = 45056;
  uint64_t fatStart = extFirst ? 2048 + extSectors : 2048;
  uint64_t extStart = extFirst ? 2048 : 2048 + fatSectors;
  disk.fatOffset = fatStart * 512;
  disk.fatLength = fatSectors * 512;
  disk.extOffset = extStart * 512;
  disk.extLength = extSectors * 512;
  std::string fatLine = "start=" + std::to_string(fatStart) + ", size=" + std::to_string(fatSectors) + ", type=6\n";
  std::string extLine = "start=" + std::to_string(extStart) + ", size=" + std::to_string(extSectors) + ", type=83\n";
  fs::path extTree = dir / "ext-tree";
  fs::create_directories(extTree);
  // The temporary stream is closed at the end of this statement, so the file is complete when
  // mkfs.ext4 copies the tree in.
  std::ofstream(extTree / "notes.txt", std::ios::binary) << kExtText;

  EXPECT_TRUE(MakeSfdiskImage(disk.path, 40u << 20, "label: dos\n" + (extFirst ? extLine + fatLine : fatLine + extLine)))
      << disk.path;
  EXPECT_TRUE(PutFileSystem(disk.path, fatStart, fatSectors, "mkfs.vfat -F 16 -n TARNFAT", "HELLO.TXT", kFatText))
      << disk.path;
  EXPECT_TRUE(PutFileSystem(disk.path, extStart, extSectors, "mkfs.ext4 -q -F -L tarnext -d " + Quote(extTree.string())))
      << disk.path;
  return disk;
}

bool ToContainer(const fs::path& raw, const fs::path& container) {
  return RunTool({KRVIMG_TOOL, "convert", "--to", "krv", raw.string(), container.string()}).exitCode == 0;
}

bool ToRaw(const fs::path& container, const fs::path& raw) {
  return RunTool({KRVIMG_TOOL, "convert", "--to", "raw", "--force", container.string(), raw.string()}).exitCode == 0;
}

// 7 * 512 is a multiple of 256, so the first term alone would repeat in each sector; the second
// shifts each sector by 13. Offset 3 gives 21, offset 515 gives 34, and the pattern comes round
// again after 256 sectors.
unsigned char PatternByte(uint64_t offset) {
  return static_cast<unsigned char>((offset * 7 + (offset >> 9) * 13) & 0xFF);
}

void MakePattern(const fs::path& path, uint64_t bytes) {
  std::vector<unsigned char> data(bytes);
  for (uint64_t i = 0; i < bytes; ++i) data[i] = PatternByte(i);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace hostview_test
