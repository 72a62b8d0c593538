// Service installation for the driver tests.
#include "driver_support.h"

namespace tk = tarn::kernel;

namespace nttest {

// Prepares a driver service for the tests through the kernel's own registry and load calls. The
// typed setters share one helper that opens or creates the key, writes one value and closes the
// handle before returning, so no key stays open between writes. InstallDriver copies the image and
// registers it, and has to run before Load can find a new service.
static NTSTATUS SetValue(const std::u16string& key, const std::u16string& name, ULONG type, const void* data,
                         ULONG size) {
  Attributes a(key);
  HANDLE h = nullptr;
  NTSTATUS st = tk::NtCreateKey(&h, KEY_ALL_ACCESS, a.get(), 0, nullptr, 0, nullptr);
  if (!NT_SUCCESS(st)) return st;
  Name n(name);
  st = tk::NtSetValueKey(h, n.get(), 0, type, const_cast<void*>(data), size);
  (void)tk::NtClose(h);
  return st;
}

NTSTATUS SetDword(const std::u16string& key, const std::u16string& name, ULONG value) {
  return SetValue(key, name, REG_DWORD, &value, sizeof value);
}

NTSTATUS SetString(const std::u16string& key, const std::u16string& name, const std::u16string& value, ULONG type) {
  // The size is in bytes and includes the terminator: u"ab" is stored as (2 + 1) * 2 = 6 bytes.
  return SetValue(key, name, type, value.c_str(), static_cast<ULONG>((value.size() + 1) * sizeof(WCHAR)));
}

void InstallDriver(const std::filesystem::path& systemVolume, const std::filesystem::path& image,
                   const std::u16string& service, const std::map<std::u16string, ULONG>& parameters) {
  auto target = systemVolume / "Windows" / "System32" / "drivers" / (tk::Utf8(service) + ".sys");
  std::filesystem::copy_file(image, target, std::filesystem::copy_options::overwrite_existing);
  std::u16string key = kServices + service;
  ASSERT_EQ(SetDword(key, u"Type", 1), STATUS_SUCCESS);
  ASSERT_EQ(SetString(key, u"ImagePath", u"System32\\drivers\\" + service + u".sys", REG_EXPAND_SZ), STATUS_SUCCESS);
  // An empty map writes nothing here, so the Parameters key is not created.
  for (auto& [name, value] : parameters) ASSERT_EQ(SetDword(key + u"\\Parameters", name, value), STATUS_SUCCESS);
}

NTSTATUS Load(const std::u16string& service) {
  Name n(kServices + service);
  return tk::NtLoadDriver(n.get());
}

NTSTATUS Unload(const std::u16string& service) {
  Name n(kServices + service);
  return tk::NtUnloadDriver(n.get());
}

}  // namespace nttest
