// Boot and shutdown of the kernel: the namespace, the System process, the
// registry, the boot volumes; and at shutdown the unload of every driver.
#include <sys/stat.h>

#include "kernel_devices.h"
#include "kernel_identity.h"
#include "kernel_log.h"
#include "kernel_namespace.h"
#include "kernel_process.h"
#include "kernel_registry.h"
#include "kernel_state.h"
#include "kernel_volumes.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

void DropRegistry();  // registry_store.cpp

namespace {

// Routines that only driver images call must still be in an executable
// that links the kernel archive: Boot refers to one routine of each source
// file, so the linker keeps them all.
void* const kAnchors[] = {
    reinterpret_cast<void*>(&DbgPrint),           reinterpret_cast<void*>(&IoCreateDevice),
    reinterpret_cast<void*>(&KeSetEvent),         reinterpret_cast<void*>(&ZwCreateFile),
    reinterpret_cast<void*>(&IofCompleteRequest), reinterpret_cast<void*>(&KeQuerySystemTime),
    reinterpret_cast<void*>(&ZwCreateDirectoryObject), reinterpret_cast<void*>(&ExAllocatePoolWithTag),
    reinterpret_cast<void*>(&RtlQueryRegistryValues),  reinterpret_cast<void*>(&RtlInitUnicodeString),
    reinterpret_cast<void*>(&SeCreateClientSecurity),  reinterpret_cast<void*>(&PsCreateSystemThread),
    reinterpret_cast<void*>(&MmMapLockedPagesSpecifyCache), reinterpret_cast<void*>(&NtAdjustPrivilegesToken),
};

std::mutex& BootLock() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* m = new std::mutex();
  return *m;
}
}  // namespace

BootState& KernelState() {
  // Never destroyed: system threads may outlive static destruction.
  static auto* s = new BootState();
  return *s;
}

NTSTATUS Boot(const BootConfig& config) {
  std::lock_guard g(BootLock());
  auto& s = KernelState();
  if (s.booted) return STATUS_DEVICE_BUSY;
  for (void* a : kAnchors) asm volatile("" : : "r"(a));
  (void)MachineIdentity();
  s.config = config;
  s.architecture = config.architecture;
  LogOpen(config.debugLogFile, config.debugLogLimit, config.debugSink);
  BuildBaseNamespace();
  CreateSystemProcess();
  ResetRegistry();
  if (!config.registryFile.empty()) {
    struct stat st {};
    if (stat(config.registryFile.c_str(), &st) == 0) {
      NTSTATUS r = LoadRegistry(config.registryFile);
      if (!NT_SUCCESS(r)) LogPrintf("\nKERNEL: registry not loaded: %08X\n", static_cast<unsigned>(r));
    }
    SetRegistryFile(config.registryFile);
    RegistryChanged();
  }
  s.booted = true;
  CreateBootVolumes(config);
  LogPrintf("\nKERNEL: booted (%s)\n", config.architecture == Architecture::x86 ? "x86" : "x64");
  return STATUS_SUCCESS;
}

void Shutdown() {
  std::lock_guard g(BootLock());
  auto& s = KernelState();
  if (!s.booted) return;
  UnloadAllDrivers();
  ResetProcesses();
  ClearVolumes();
  ClearNamespace();
  DropRegistry();
  LogPrintf("\nKERNEL: shut down\n");
  LogClose();
  s.booted = false;
  s.config = BootConfig{};
}

bool IsBooted() { return KernelState().booted; }
Architecture MachineArchitecture() { return KernelState().architecture; }

}  // namespace tarn::kernel
