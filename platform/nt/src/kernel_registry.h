// The registry: keys, values and the text file they are kept in
// (registry_store.cpp, registry_text.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_guarded.h"
#include "ntddk.h"

namespace tarn::kernel {

struct KeyNode;  // registry_store.cpp
using KeyRef = std::shared_ptr<KeyNode>;
// What Open does with the missing keys of a name: refuses the name, or
// creates them (stored in the registry file, or volatile: gone at the next
// boot).
enum class KeyOpen { Existing, Create, CreateVolatile };
struct RegValue {
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

// The registry lock's state: the tree of keys and the file it is saved to;
// each key's links, values and times are LockedBy<Registry, ...>. Held only
// as the value of Keys(). The file is written under the lock, so saves land
// in the order of the changes.
class Registry {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Opens (or creates with its parents) a key by absolute "\Registry\..." name.
  [[nodiscard]] NTSTATUS Open(std::u16string_view path, KeyOpen how, KeyRef& out, bool* created);
  [[nodiscard]] bool GetValue(const KeyRef& key, std::u16string_view name, RegValue& out);
  void ReplaceValues(const KeyRef& key, std::vector<RegValue> values);
  // Every key that is saved (not volatile), each before its subkeys, these
  // in name order.
  void Walk(const std::function<void(const std::u16string& path, const std::vector<RegValue>& values)>& fn);
  // Only the hives and the base keys.
  void Reset();
  // No keys at all (at shutdown) and no file.
  void Drop();
  void SetFile(const std::filesystem::path& file) { file_ = file; }
  // Saves at once when a registry file is set.
  void Changed();

 private:
  friend class Guarded<Registry>;
  Registry() = default;
  KeyRef root_;
  std::filesystem::path file_;
};
// The registry lock with the state it owns.
Guarded<Registry>& Keys();

// The text form (registry_text.cpp).
std::string SerializeKeys(Registry& registry);
// Parses the text form into the registry (replacing it); returns the number
// of lines it could not read.
size_t ParseKeys(Registry& registry, std::string_view text);
[[nodiscard]] NTSTATUS WriteRegistryFile(const std::filesystem::path& file, const std::string& text);

// Each of these takes the registry lock for the call.
void ResetRegistry();
void SetRegistryFile(const std::filesystem::path& file);
void RegistryChanged();
[[nodiscard]] NTSTATUS RegistryOpen(std::u16string_view path, KeyOpen how, KeyRef& out, bool* created);
[[nodiscard]] bool RegistryGetValue(const KeyRef& key, std::u16string_view name, RegValue& out);
std::string SerializeRegistry();
size_t ParseRegistryText(std::string_view text);

}  // namespace tarn::kernel
