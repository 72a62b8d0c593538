// The in-process fixture of the host-view tests: a booted kernel with the
// TarnDisk driver whose drives are attached the way the front-end attaches
// them, with the host view running over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "test_listing.h"
#include "view_disks.h"
#include "driver_harness.h"

namespace hostview_test {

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
  // The view's mount, for the end of the ctest run should this test
  // program die with it mounted (its folder then stays, and the mount).
  std::unique_ptr<TestListing> listing_;
};

}  // namespace hostview_test
