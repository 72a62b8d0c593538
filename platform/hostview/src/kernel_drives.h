// The host view's access to the machine's drives through the kernel: a
// kernel-side process of its own whose handles count like any client's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drive_access.h"

namespace tarn::hostview {

// The letters C..Z whose definition in force names this device.
[[nodiscard]] std::vector<char> LettersOfDevice(std::u16string_view deviceName);

// Calls `observer` before every volume lock the kernel decides (nullptr:
// no more).
void ObserveVolumeLocks(void (*observer)(std::u16string_view deviceName));

// Needs a booted kernel. The drives are the letters whose definition in
// force begins with one of `drivePrefixes`. Null, with the reason, when the
// process cannot be made.
[[nodiscard]] std::unique_ptr<DriveAccess> MakeKernelDriveAccess(std::vector<std::u16string> drivePrefixes,
                                                                std::string* error);

}  // namespace tarn::hostview
