// registry_access.h - the machine's own registry reads and writes (for the
// service control manager), made through the kernel's system services as
// the System process.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ntdef.h"

namespace tarn::machine::reg {

// An open key of the System process; closed with the object.
class Key {
 public:
  Key() = default;
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  [[nodiscard]] HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_ = nullptr;
};

// Opens an absolute key ("\Registry\Machine\..."); with `create`, creates
// it and its missing parents.
[[nodiscard]] NTSTATUS Open(const std::u16string& path, bool create, Key& key);
[[nodiscard]] NTSTATUS SetDword(const Key& key, const std::u16string& name, ULONG value);
[[nodiscard]] NTSTATUS SetString(const Key& key, const std::u16string& name, const std::u16string& value,
                                 ULONG type);
[[nodiscard]] std::optional<ULONG> QueryDword(const Key& key, const std::u16string& name);
[[nodiscard]] std::optional<std::u16string> QueryString(const Key& key, const std::u16string& name);
[[nodiscard]] std::vector<std::u16string> SubKeys(const Key& key);
// Deletes the key and everything below it.
[[nodiscard]] NTSTATUS DeleteTree(const std::u16string& path);

}  // namespace tarn::machine::reg
