// The machine's local volumes: C:, Z: and the added ones (volumes.cpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

struct DeviceNode;

struct VolumeRec {
  WCHAR letter = 0;
  DriveKind kind = DriveKind::Fixed;
  bool isFile = false;
  bool system = false;
  std::filesystem::path source;
  int fd = -1;
  bool readOnly = false;
  std::u16string deviceName;
  std::shared_ptr<DeviceNode> device;
};
void CreateBootVolumes(const BootConfig& config);
void ClearVolumes();
// Host path of a name below a directory volume ("\a\b"), case-insensitive
// where the host has the name in another case. Fails for ".", "..", "/".
[[nodiscard]] NTSTATUS HostPathBelow(const VolumeRec& vol, std::u16string_view rest, std::filesystem::path& out);

}  // namespace tarn::kernel
