// Disk images for the host-view tests, made by the host's own tools
// through tests/support's image builders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace hostview_test {

namespace fs = std::filesystem;

// An MBR disk (sfdisk) with a FAT16 partition (mkfs.vfat, "HELLO.TXT" put
// there by mcopy) and an ext4 partition (mkfs.ext4 -d, "notes.txt"), the
// FAT one first unless extFirst. The driver holds an attached image with
// read sharing only, so of one image only the first partition attaches: a
// test that needs both file systems makes one disk of each order.
struct DiskImage {
  fs::path path;
  uint64_t fatOffset = 0, fatLength = 0;
  uint64_t extOffset = 0, extLength = 0;
};
inline constexpr char kFatText[] = "hello from the FAT partition\n";
inline constexpr char kExtText[] = "notes kept on the ext4 partition\n";
[[nodiscard]] DiskImage MakeDisk(const fs::path& dir, const std::string& name = "disk.img",
                                 bool extFirst = false);

// Converts with the project's own krvimg: to a KRVMDISK container, and back.
[[nodiscard]] bool ToContainer(const fs::path& raw, const fs::path& container);
[[nodiscard]] bool ToRaw(const fs::path& container, const fs::path& raw);

// A file of `bytes` whose every byte is a function of its offset.
void MakePattern(const fs::path& path, uint64_t bytes);
[[nodiscard]] unsigned char PatternByte(uint64_t offset);

}  // namespace hostview_test
