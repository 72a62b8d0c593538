// Access tokens (security.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kernel_objects.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

struct Token : Object {
  Token() : Object(ObjectKind::Token) {}
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool system = false;
  std::mutex lock;
  uint64_t present = 0;  // privilege bits (1 << luid)
  uint64_t enabled = 0;
};
std::shared_ptr<Token> MakeToken(const Identity& id, bool system);
// Token objects handed to drivers as PACCESS_TOKEN.
void* PublishToken(const std::shared_ptr<Token>& t);

}  // namespace tarn::kernel
