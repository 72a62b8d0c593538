// drive_describer.h - what the machine's admin tool may say about a drive
// beyond its letter and definition. The platform knows no driver: the
// program above it that owns a driver says which devices are its drives and
// what such a drive is attached to, and the machine's executable is linked
// with that program's describer (or with the one that knows nothing).
#pragma once

#include <string>
#include <string_view>

#include "ntsyscall.h"

namespace tarn::machine {

// What a drive is attached to: its image file as the user named it, where
// in the image the drive starts, its length in bytes, whether it refuses
// writes.
struct DriveDescription {
  std::string image;
  unsigned long long offset = 0;
  unsigned long long length = 0;
  bool readOnly = false;
};

class DriveDescriber {
 public:
  virtual ~DriveDescriber() = default;
  // Whether a device (its kernel name, UTF-8) is one of the drives this
  // describer knows. Only those are asked: another device may not know the
  // question.
  [[nodiscard]] virtual bool Knows(std::string_view deviceName) const = 0;
  // Asks an open volume of such a drive what it is attached to; false when
  // it cannot tell.
  [[nodiscard]] virtual bool Describe(HANDLE volume, DriveDescription& out) const = 0;
};

// Knows no drive.
class NoDriveDescriber final : public DriveDescriber {
 public:
  [[nodiscard]] bool Knows(std::string_view) const override { return false; }
  [[nodiscard]] bool Describe(HANDLE, DriveDescription&) const override { return false; }
};

// The describer the executable was linked with: defined once, by the
// library its build chose (tarn_machine_no_drives when nothing was named).
[[nodiscard]] const DriveDescriber& LinkedDriveDescriber();

}  // namespace tarn::machine
