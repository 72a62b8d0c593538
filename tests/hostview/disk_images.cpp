// Disk images for the host-view tests (see disk_images.h).
#include "disk_images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "run_tool.h"

namespace hostview_test {
namespace {

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A failed ASSERT leaves only this helper, so MakeDisk still goes on to its next step, with the
// test already marked as failed.
void MustRun(const std::vector<std::string>& argv, const std::string& input = "") {
  ToolResult r = RunTool(argv, input);
  ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
}

}  // namespace

// Each file system is built in a scratch file of exactly its partition's size and then copied into
// place, so no loop device or mount is needed. The partitions end at sector 2048 + 32768 + 45056 =
// 79872 of 81920. With FAT first, ext4 starts at 34816; with ext4 first, FAT starts at 47104.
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
  fs::path fat = dir / (name + ".fat"), ext = dir / (name + ".ext"), extTree = dir / "ext-tree";
  fs::create_directories(extTree);
  WriteFile(dir / "hello.txt", kFatText);
  WriteFile(extTree / "notes.txt", kExtText);

  MustRun({"truncate", "-s", "40M", disk.path.string()});
  // The script lists the partitions in disk order, so the first table entry is the one at sector
  // 2048 in both layouts.
  MustRun({"sfdisk", "--quiet", disk.path.string()}, "label: dos\n" + (extFirst ? extLine + fatLine : fatLine + extLine));
  MustRun({"truncate", "-s", std::to_string(disk.fatLength), fat.string()});
  MustRun({"mkfs.vfat", "-F", "16", "-n", "TARNFAT", fat.string()});
  MustRun({"mcopy", "-i", fat.string(), (dir / "hello.txt").string(), "::HELLO.TXT"});
  MustRun({"truncate", "-s", std::to_string(disk.extLength), ext.string()});
  // With -d the tree's files are put in while the file system is made; -F lets mkfs work on a
  // plain file.
  MustRun({"mkfs.ext4", "-q", "-F", "-L", "tarnext", "-d", extTree.string(), ext.string()});
  // With bs=512, seek counts sectors. Without notrunc, dd would cut the image off at the seek
  // point and lose what lies behind it. sparse skips blocks of zeros, which the fresh image
  // already reads as.
  MustRun({"dd", "if=" + fat.string(), "of=" + disk.path.string(), "bs=512",
           "seek=" + std::to_string(disk.fatOffset / 512), "conv=notrunc,sparse", "status=none"});
  MustRun({"dd", "if=" + ext.string(), "of=" + disk.path.string(), "bs=512",
           "seek=" + std::to_string(disk.extOffset / 512), "conv=notrunc,sparse", "status=none"});
  fs::remove(fat);
  fs::remove(ext);
  return disk;
}

bool ToContainer(const fs::path& raw, const fs::path& container) {
  return RunTool({KRVIMG_TOOL, "convert", "--to", "krv", raw.string(), container.string()}).exitCode == 0;
}

bool ToRaw(const fs::path& container, const fs::path& raw) {
  return RunTool({KRVIMG_TOOL, "convert", "--to", "raw", "--force", container.string(), raw.string()}).exitCode == 0;
}

// The first term repeats every 256 bytes, so the sector number is mixed in to tell neighbouring
// sectors apart: offset 0 gives 0, offset 512 gives (3584 + 13) & 0xFF = 13. The whole pattern
// repeats after 256 sectors (128 KiB).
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
