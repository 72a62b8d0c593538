// Mounting an image: finding its partition table and binding every
// partition to the next free drive letter through a driver device.
#pragma once

#include <cstdint>

// Paths longer than this are refused: "\??\" and the path must fit the
// 260-byte image name that the drive scans read back from the driver.
inline constexpr std::size_t kMaxImagePath = 255;

// False after an early failure (image not opened, not read, no partition
// table), true once the walk has run.
bool MountImage(const char* letterText, const char* path);

// Walks the extended boot record at image sector e.
void MountLogicalPartitions(const char* letterText, std::uint64_t e, const char* path);
