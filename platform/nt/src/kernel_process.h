// Processes and the per-thread state that names the current one
// (process_handles.cpp), and what ends with a process (mutants.cpp).
#pragma once

#include <atomic>
#include <memory>

#include "kernel_handles.h"
#include "ntddk.h"
#include "tarn/kernel.h"

namespace tarn::kernel {
struct Token;
struct ThreadObj;
struct DriverImage;
// The system process (pid 4, kernel handles) or a client's.
enum class ProcessKind { Client, System };
}  // namespace tarn::kernel

// The opaque process type of tarn/kernel.h.
class tarn::kernel::Process {
 public:
  Process(ULONG pid, Identity identity, bool wow64, ProcessKind kind);
  const ULONG pid;
  const Identity identity;
  const bool wow64;
  const bool system;
  HandleTable handles;
  std::shared_ptr<Token> token;
  std::atomic<bool> destroyed{false};
  // The body drivers see through PsGetCurrentProcess (DISPATCHER_HEADER first).
  DISPATCHER_HEADER header{};
};

namespace tarn::kernel {

// Per host thread: the current process (null: System), the driver on whose
// behalf code runs (pool attribution), the IRQL, the thread object.
struct ThreadState {
  ProcessRef process;
  DriverImage* driver = nullptr;
  KIRQL irql = PASSIVE_LEVEL;
  std::shared_ptr<ThreadObj> thread;
};
ThreadState& CurrentThreadState();
Process& CurrentProcess();
void ResetProcesses();
void CreateSystemProcess();

void AbandonMutantsOf(Process& p);

}  // namespace tarn::kernel
