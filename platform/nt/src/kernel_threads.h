// Thread objects and system threads (threads.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "kernel_objects.h"
#include "ntddk.h"

namespace tarn::kernel {

struct ThreadObj : Object {
  ThreadObj() : Object(ObjectKind::Thread) { header.Type = ThreadObject; }
  DISPATCHER_HEADER header{};  // SignalState 1 once the thread has ended
  std::atomic<KPRIORITY> priority{8};
  bool systemThread = false;
  ULONG tid = 0;
  std::shared_ptr<Token> impersonation;  // SeImpersonateClient
  DriverImage* driver = nullptr;         // creator's driver for system threads
  void* Body() override { return &header; }
};
ThreadObj& CurrentThreadObj();
[[nodiscard]] std::shared_ptr<ThreadObj> ThreadFromBody(void* body);
// Object behind a pointer that ObReferenceObjectByHandle handed out.
[[nodiscard]] ObjectRef ObjectFromBody(void* body);
void PublishBody(const ObjectRef& obj);
void WaitForDriverThreads(DriverImage* driver);
[[nodiscard]] size_t LiveDriverThreads(DriverImage* driver);
// Runs fn on a fresh system thread of the System process with the machine's
// identity and `driver` as the code's owner, and waits for it.
void RunOnSystemThread(DriverImage* driver, const std::function<void()>& fn);

}  // namespace tarn::kernel
