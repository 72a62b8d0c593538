// Fixtures of the host-view tests: a partitioned disk image made by the
// host's own tools, and a booted kernel with the TarnDisk driver whose
// drives are attached the way the front-end attaches them, with the host
// view running over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver_harness.h"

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

// The kernel with the driver loaded (4 devices) and the host view running
// at Scratch()/"drives".
class ViewMachine {
 public:
  ViewMachine();
  ~ViewMachine();
  ViewMachine(const ViewMachine&) = delete;
  ViewMachine& operator=(const ViewMachine&) = delete;

  [[nodiscard]] const fs::path& Scratch() const { return machine_.Scratch(); }
  [[nodiscard]] fs::path Drives() const { return Scratch() / "drives"; }
  [[nodiscard]] fs::path DriveFile(char letter) const { return Drives() / std::string(1, letter); }
  [[nodiscard]] bool ViewRunning() const { return running_; }
  // Log lines of the view so far.
  [[nodiscard]] std::vector<std::string> Log() const;

  // The front-end's steps: define the letter to the device, open the volume,
  // lock it, attach the region of `image`, close. NTSTATUS of the first
  // failing step.
  [[nodiscard]] NTSTATUS Mount(char letter, ULONG device, const fs::path& image, uint64_t offset,
                               uint64_t length, bool readOnly = false);
  // Defines the letter to the device without attaching anything.
  [[nodiscard]] NTSTATUS DefineOnly(char letter, ULONG device);
  // The eject's steps and results: 0, -1 (volume does not open), -2 (lock
  // fails), -3 (detach refused), -6 (letter not removed).
  [[nodiscard]] int Eject(char letter);

  // The names in the view's folder, sorted.
  [[nodiscard]] std::vector<std::string> Listing() const;

 private:
  tarndisk_test::DriverMachine machine_;
  std::unique_ptr<tarndisk_test::Client> client_;
  bool running_ = false;
};

}  // namespace hostview_test
