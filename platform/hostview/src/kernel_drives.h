// The host view's access to the machine's drives through the kernel: a
// kernel-side process of its own whose handles count like any client's.
#pragma once

#include <memory>
#include <string>

#include "drive_access.h"

namespace tarn::hostview {

// Needs a booted kernel. Null, with the reason, when the process cannot be made.
[[nodiscard]] std::unique_ptr<DriveAccess> MakeKernelDriveAccess(std::string* error);

}  // namespace tarn::hostview
