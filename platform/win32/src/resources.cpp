// resources.cpp: the running program's own resources, read from its
// "tarn_rsrc" section (the linker marks its bounds with __start_/__stop_).
//
//   HRSRC   -> the resource's directory entry
//   HGLOBAL -> the resource's bytes (LockResource gives the same pointer)
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "resource_format.h"
#include "status_map.h"
#include "text.h"

using namespace tarn::win32;

extern "C" {
// Present only in programs built with tarn_add_resources().
extern const uint8_t __start_tarn_rsrc[] __attribute__((weak));
extern const uint8_t __stop_tarn_rsrc[] __attribute__((weak));
}

namespace {

const rsrc::Directory* OwnDirectory() {
  static const std::optional<rsrc::Directory> dir = []() -> std::optional<rsrc::Directory> {
    const uint8_t* start = __start_tarn_rsrc;
    const uint8_t* stop = __stop_tarn_rsrc;
    if (start == nullptr || stop == nullptr || stop <= start) return std::nullopt;
    return rsrc::ParseSection({start, static_cast<size_t>(stop - start)});
  }();
  return dir ? &*dir : nullptr;
}

// Integer names are the "#<number>" form.
std::string ResourceName(LPCSTR name) {
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name)));
  return name;
}

bool IsOwnModule(HMODULE m) { return m == nullptr || m == GetModuleHandleA(nullptr); }

}  // namespace

extern "C" HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
  if (!IsOwnModule(hModule)) return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, static_cast<HRSRC>(nullptr));
  if (lpName == nullptr || lpType == nullptr) return FailWith(ERROR_INVALID_PARAMETER, static_cast<HRSRC>(nullptr));
  const rsrc::Directory* dir = OwnDirectory();
  if (dir == nullptr) return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, static_cast<HRSRC>(nullptr));
  const std::string type = ResourceName(lpType), name = ResourceName(lpName);
  if (const rsrc::Entry* e = rsrc::FindEntry(*dir, type, name))
    return reinterpret_cast<HRSRC>(const_cast<rsrc::Entry*>(e));
  for (const auto& e : dir->entries)
    if (EqualNoCase(e.type, type)) return FailWith(ERROR_RESOURCE_NAME_NOT_FOUND, static_cast<HRSRC>(nullptr));
  return FailWith(ERROR_RESOURCE_TYPE_NOT_FOUND, static_cast<HRSRC>(nullptr));
}

namespace {
const rsrc::Entry* EntryOf(HRSRC h) {
  const rsrc::Directory* dir = OwnDirectory();
  if (dir == nullptr || h == nullptr) return nullptr;
  for (const auto& e : dir->entries)
    if (reinterpret_cast<HRSRC>(const_cast<rsrc::Entry*>(&e)) == h) return &e;
  return nullptr;
}
}  // namespace

extern "C" HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo) {
  const rsrc::Entry* e = IsOwnModule(hModule) ? EntryOf(hResInfo) : nullptr;
  if (e == nullptr) return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, static_cast<HGLOBAL>(nullptr));
  return const_cast<uint8_t*>(__start_tarn_rsrc + e->offset);
}

extern "C" LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

extern "C" DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  const rsrc::Entry* e = IsOwnModule(hModule) ? EntryOf(hResInfo) : nullptr;
  if (e == nullptr) return FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, 0u);
  return e->size;
}

// Resources stay mapped with the program; freeing is a no-op that reports
// success with FALSE, as on Windows.
extern "C" BOOL WINAPI FreeResource(HGLOBAL hResData) { return FALSE; }
