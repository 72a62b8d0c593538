// Access tokens (security.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel_objects.h"
#include "tarn/kernel.h"

namespace tarn::kernel {

// A token's privileges, as bits (1 << luid).
struct TokenPrivileges {
  uint64_t present = 0;
  uint64_t enabled = 0;
};

struct Token : Object {
  Token() : Object(ObjectKind::Token) {}
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool system = false;
  bool administrator = false;  // member of Administrators (SYSTEM counts as one)
  Guarded<TokenPrivileges> privileges;
};
[[nodiscard]] std::shared_ptr<Token> MakeToken(const Identity& id, bool system);
// Token objects handed to drivers as PACCESS_TOKEN.
void* PublishToken(const std::shared_ptr<Token>& t);
// The token the calling thread acts with: its impersonation token, else its
// process's (null for a process without one).
std::shared_ptr<Token> EffectiveToken();
// Whether the calling thread acts as SYSTEM or as an administrator. Access
// is decided per request from this, never from the host's file modes.
bool ActsAsAdministrator();
// The uid whose own DOS device definitions the calling thread sees in front
// of the global ones, and to which its definitions go: set for an ordinary
// user's token, empty for SYSTEM and administrators (the global ones).
std::optional<uid_t> LocalDosDevicesUser();

}  // namespace tarn::kernel
