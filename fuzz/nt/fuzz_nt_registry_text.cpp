// Fuzz target: the registry's text form. Any input must parse without
// fault, and what was read must serialize to a text that reads back to
// the same registry (the machine's file survives any number of restarts).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kernel_registry.h"
#include "tarn/kernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarn::kernel;
  if (size > 1 << 16) return 0;
  (void)ParseRegistryText(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string once = SerializeRegistry();
  if (ParseRegistryText(once) != 0) abort();
  if (SerializeRegistry() != once) abort();
  return 0;
}
