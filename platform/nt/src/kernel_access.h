// Access rights of kernel objects: what the generic rights stand for.
#pragma once

#include "ntddk.h"

namespace tarn::kernel {

// The specific rights that GENERIC_READ, _WRITE, _EXECUTE and _ALL stand
// for on one type of object.
struct GenericMapping {
  ACCESS_MASK read, write, execute, all;
};
// access with its generic rights replaced by the type's specific ones;
// MAXIMUM_ALLOWED asks for all of them.
inline ACCESS_MASK MapGenericAccess(ACCESS_MASK access, const GenericMapping& m) {
  ACCESS_MASK out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) out |= m.read;
  if (access & GENERIC_WRITE) out |= m.write;
  if (access & GENERIC_EXECUTE) out |= m.execute;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= m.all;
  return out;
}

}  // namespace tarn::kernel
