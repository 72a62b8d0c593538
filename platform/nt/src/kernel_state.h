// Kernel-wide configuration of the current boot (kernel_boot.cpp).
#pragma once

#include "tarn/kernel.h"

namespace tarn::kernel {

struct BootState {
  bool booted = false;
  Architecture architecture = Architecture::x64;
  BootConfig config;
};
BootState& KernelState();

}  // namespace tarn::kernel
