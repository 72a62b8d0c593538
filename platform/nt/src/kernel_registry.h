// The registry: keys, values and the text file they are kept in
// (registry_store.cpp, registry_text.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ntddk.h"

namespace tarn::kernel {

struct KeyNode;
using KeyRef = std::shared_ptr<KeyNode>;
std::recursive_mutex& RegistryLock();
void ResetRegistry();
void SetRegistryFile(const std::filesystem::path& file);
void RegistryChanged();  // saves when a registry file is set
// What RegistryOpen does with the missing keys of a name: refuses the name,
// or creates them (stored in the registry file, or volatile: gone at the
// next boot).
enum class KeyOpen { Existing, Create, CreateVolatile };
// Opens (or creates with its parents) a key by absolute "\Registry\..." name.
[[nodiscard]] NTSTATUS RegistryOpen(std::u16string_view path, KeyOpen how, KeyRef& out, bool* created);
struct RegValue {
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};
[[nodiscard]] bool RegistryGetValue(const KeyRef& key, std::u16string_view name, RegValue& out);
std::string SerializeRegistry();
// Parses the text form into the live registry (replacing it); returns the
// number of lines it could not read.
size_t ParseRegistryText(std::string_view text);

}  // namespace tarn::kernel
