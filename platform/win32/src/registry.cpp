// registry.cpp: the registry functions over the machine's registry keys.
// Every key handle remembers its full kernel name, so sub-keys are opened by
// full name; the predefined roots name their kernel keys:
//   HKEY_LOCAL_MACHINE -> \Registry\Machine
//   HKEY_USERS         -> \Registry\User
//   HKEY_CURRENT_USER  -> \Registry\User\CurrentUser
//   HKEY_CLASSES_ROOT  -> \Registry\Machine\Software\Classes
// Strings are stored as UTF-16, as Windows stores them; the A functions
// convert from and to the ANSI code page (UTF-8).
#include <windows.h>

#include <ntsyscall.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "handle_table.h"
#include "nt_name.h"
#include "status_map.h"
#include "text.h"

using namespace tarn::win32;

namespace {

// The registry's own limits on names, as Windows documents them: a key name
// of 255 characters, a value name of 16,383; a whole path must fit a counted
// name (32,767 UTF-16 units) with the hive's prefix.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
constexpr size_t kMaxKeyPath = 32000;

// A null name passes, because the callers turn it into the empty name of the key's default value.
bool ValueNameTooLong(LPCSTR name) { return name && std::strlen(name) > kMaxValueName; }

// The predefined roots are constants rather than entries in the handle table, so they are compared
// first. Any other handle must be a registered key; an unknown handle or one of another kind gives
// nullopt.
std::optional<std::string> KeyPath(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "\\Registry\\Machine";
  if (key == HKEY_USERS) return "\\Registry\\User";
  if (key == HKEY_CURRENT_USER) return "\\Registry\\User\\CurrentUser";
  if (key == HKEY_CLASSES_ROOT) return "\\Registry\\Machine\\Software\\Classes";
  if (key == HKEY_CURRENT_CONFIG) return "\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current";
  auto entry = FindHandle(key);
  if (!entry || entry->kind != HandleKind::kKey) return std::nullopt;
  return entry->key_path;
}

// Keep this list in step with KeyPath: KeyFor dereferences KeyPath's result unchecked for each key
// accepted here, so a root added only here would dereference an empty optional.
bool IsPredefined(HKEY key) {
  return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT ||
         key == HKEY_CURRENT_CONFIG;
}

// Full name of a sub-key; a sub-key name may not start with a backslash.
LSTATUS SubKeyPath(HKEY key, LPCSTR sub, std::string* out) {
  auto base = KeyPath(key);
  if (!base) return ERROR_INVALID_HANDLE;
  *out = *base;
  // A null or empty sub-key names the key itself, and the path stays the base path.
  if (sub && *sub) {
    if (sub[0] == '\\') return ERROR_BAD_PATHNAME;
    std::string s = sub;
    while (!s.empty() && s.back() == '\\') s.pop_back();
    // For "ab\cd" the components run from 0 to 2 and from 3 to 5; start then becomes 6, past the
    // size of 5, and the loop ends.
    for (size_t start = 0; start <= s.size();) {  // each component at most 255 characters
      // Without a further backslash find gives npos, which min cuts to the end of the string for
      // the last component.
      const size_t end = std::min(s.find('\\', start), s.size());
      if (end - start > kMaxKeyName) return ERROR_INVALID_PARAMETER;
      start = end + 1;
    }
    *out += "\\" + s;
  }
  if (out->size() > kMaxKeyPath) return ERROR_INVALID_PARAMETER;  // beyond what a counted name holds
  return ERROR_SUCCESS;
}

// The WOW64 view flags are taken out before the kernel call, so a caller asking for the 32-bit or
// the 64-bit view opens the same path.
REGSAM CleanAccess(REGSAM sam) { return sam & ~static_cast<REGSAM>(KEY_WOW64_32KEY | KEY_WOW64_64KEY); }

// Setting and querying both rely on this test, so a type converted to UTF-16 on the way in is
// converted back on the way out. Other types pass as raw bytes.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// ANSI string data as the caller gave it -> UTF-16 bytes with the terminator(s).
std::vector<uint8_t> StringToStored(const BYTE* data, DWORD size, DWORD type) {
  // The size is given explicitly so that embedded nulls survive, as REG_MULTI_SZ needs. No
  // terminator is added: "AB" with its null is 3 bytes and is stored as 6, without it as 4.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::u16string wide = Utf8ToUtf16(text);
  std::vector<uint8_t> out(wide.size() * 2);
  std::memcpy(out.data(), wide.data(), out.size());
  return out;
}

std::string StoredToString(const uint8_t* data, ULONG size) {
  // An odd last byte is dropped: 7 bytes give 3 units. Copying into a wide string also avoids
  // reading 16-bit units from a byte buffer that may not be aligned for them.
  std::u16string wide(size / 2, u'\0');
  std::memcpy(wide.data(), data, wide.size() * 2);
  return Utf16ToUtf8(wide);
}

}  // namespace

extern "C" LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                          REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  // Unlike RegOpenKeyExA, a null sub-key is refused here; an empty string still names the key
  // itself.
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (LSTATUS e = SubKeyPath(hKey, lpSubKey, &path)) return e;
  NtName name(path);
  HANDLE h = nullptr;
  ULONG disposition = 0;
  // Only the volatile bit of the options reaches the kernel.
  const NTSTATUS s = NtCreateKey(&h, CleanAccess(samDesired), name.attributes(), 0, nullptr,
                                 dwOptions & REG_OPTION_VOLATILE, &disposition);
  if (!NT_SUCCESS(s)) return static_cast<LSTATUS>(Win32ErrorFromStatus(s));
  HandleEntry entry{HandleKind::kKey};
  entry.key_path = path;
  // The handle must be registered before the caller gets it: KeyPath, KeyFor and RegCloseKey
  // reject a key they cannot find in the table.
  AddKernelHandle(h, std::move(entry));
  *phkResult = reinterpret_cast<HKEY>(h);
  // The kernel's values are the Win32 ones, 1 for a new key and 2 for an existing one, so no
  // mapping is needed.
  if (lpdwDisposition) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                        PHKEY phkResult) {
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::string path;
  // With a null or empty sub-key this opens the same key again, even a predefined root, and gives
  // a separate handle that has to be closed by itself.
  if (LSTATUS e = SubKeyPath(hKey, lpSubKey, &path)) return e;
  NtName name(path);
  HANDLE h = nullptr;
  const NTSTATUS s = NtOpenKey(&h, CleanAccess(samDesired), name.attributes());
  if (!NT_SUCCESS(s)) return static_cast<LSTATUS>(Win32ErrorFromStatus(s));
  HandleEntry entry{HandleKind::kKey};
  entry.key_path = path;
  AddKernelHandle(h, std::move(entry));
  *phkResult = reinterpret_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY hKey) {
  // The predefined roots are constants with no kernel handle behind them, so there is nothing to
  // close.
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  auto entry = FindHandle(hKey);
  if (!entry || entry->kind != HandleKind::kKey) return ERROR_INVALID_HANDLE;
  // The entry goes before the handle is closed. Once closed, its value could be given to a new
  // handle on another thread, and a later removal would take out that one's entry.
  RemoveHandle(hKey);
  const NTSTATUS s = NtClose(reinterpret_cast<HANDLE>(hKey));
  return NT_SUCCESS(s) ? ERROR_SUCCESS : static_cast<LSTATUS>(Win32ErrorFromStatus(s));
}

namespace {
// A key handle for a call: the key itself, or the predefined root opened
// for the moment (closed by the holder).
struct KeyFor {
  HANDLE handle = nullptr;
  // True only when the constructor opened the handle itself; a caller's own key must stay open
  // after the call.
  bool owned = false;
  // Has to be checked before handle is used, as the constructor has no other way to report
  // failure.
  LSTATUS error = ERROR_SUCCESS;
  // The access applies only when a predefined root is opened here. A caller's key keeps the rights
  // it was opened with, and the kernel call judges those.
  KeyFor(HKEY key, ACCESS_MASK access) {
    if (!IsPredefined(key)) {
      auto entry = FindHandle(key);
      if (!entry || entry->kind != HandleKind::kKey) error = ERROR_INVALID_HANDLE;
      else handle = reinterpret_cast<HANDLE>(key);
      return;
    }
    NtName name(*KeyPath(key));
    const NTSTATUS s = NtOpenKey(&handle, access, name.attributes());
    if (!NT_SUCCESS(s)) error = static_cast<LSTATUS>(Win32ErrorFromStatus(s));
    else owned = true;
  }
  ~KeyFor() {
    if (owned) NtClose(handle);
  }
  // A copy would close the same owned handle a second time.
  KeyFor(const KeyFor&) = delete;
  KeyFor& operator=(const KeyFor&) = delete;
};
}  // namespace

extern "C" LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                         const BYTE* lpData, DWORD cbData) {
  // Null data with a zero size is allowed and stores an empty value.
  if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
  if (ValueNameTooLong(lpValueName)) return ERROR_INVALID_PARAMETER;
  if (cbData > (64u << 20)) return ERROR_INVALID_PARAMETER;  // far beyond any value the registry keeps
  if (dwType == REG_DWORD && cbData != 4 && lpData != nullptr && cbData < 4) return ERROR_INVALID_PARAMETER;
  KeyFor key(hKey, KEY_SET_VALUE);
  if (key.error) return key.error;
  std::vector<uint8_t> stored;
  if (IsStringType(dwType) && lpData) {
    stored = StringToStored(lpData, cbData, dwType);
  } else if (lpData) {
    stored.assign(lpData, lpData + cbData);
  }
  NtString name(lpValueName ? lpValueName : "");
  // The size comes from the stored bytes, not from cbData, because conversion to UTF-16 changes
  // the length.
  const NTSTATUS s = NtSetValueKey(key.handle, name.get(), 0, dwType, stored.empty() ? nullptr : stored.data(),
                                   static_cast<ULONG>(stored.size()));
  return NT_SUCCESS(s) ? ERROR_SUCCESS : static_cast<LSTATUS>(Win32ErrorFromStatus(s));
}

extern "C" LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData) {
  if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
  if (ValueNameTooLong(lpValueName)) return ERROR_INVALID_PARAMETER;
  KeyFor key(hKey, KEY_QUERY_VALUE);
  if (key.error) return key.error;
  NtString name(lpValueName ? lpValueName : "");
  std::vector<uint8_t> info(256);
  ULONG needed = 0;
  NTSTATUS s;
  // The value may grow between two calls, so the query repeats until it fits. The buffer at least
  // doubles: from 256 bytes with 1000 needed it goes to 1000, with 300 needed to 512. From 64 MiB
  // on it stops growing, and the overflow status is returned as an error.
  for (;;) {
    s = NtQueryValueKey(key.handle, name.get(), KeyValuePartialInformation, info.data(),
                        static_cast<ULONG>(info.size()), &needed);
    if ((s != STATUS_BUFFER_OVERFLOW && s != STATUS_BUFFER_TOO_SMALL) || info.size() >= (64u << 20)) break;
    info.resize(std::max<size_t>(info.size() * 2, needed));
  }
  if (!NT_SUCCESS(s)) return static_cast<LSTATUS>(Win32ErrorFromStatus(s));
  const auto* partial = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(info.data());
  // The data starts at the offset of Data; sizeof would also count the placeholder element and the
  // padding after it.
  const size_t header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  const ULONG length = std::min<size_t>(partial->DataLength, info.size() - header);
  std::vector<uint8_t> out(partial->Data, partial->Data + length);
  if (IsStringType(partial->Type)) {
    // From here on the length is that of the converted text, so the caller is told the ANSI size
    // and not the stored one: 6 stored bytes of "AB" and its null become 3.
    std::string text = StoredToString(out.data(), length);
    out.assign(text.begin(), text.end());
    // Windows gives the terminator along when the stored string had one;
    // make sure a reader always finds one.
    if (out.empty() || out.back() != 0) out.push_back(0);
  }
  if (lpType) *lpType = partial->Type;
  if (lpcbData == nullptr) return ERROR_SUCCESS;
  // The caller's room is read before the same variable is overwritten with the size needed.
  const DWORD room = *lpcbData;
  *lpcbData = static_cast<DWORD>(out.size());
  if (lpData == nullptr) return ERROR_SUCCESS;
  // Nothing is copied, but the type and the needed size are already set, so the caller can retry
  // with a larger buffer.
  if (out.size() > room) return ERROR_MORE_DATA;
  std::memcpy(lpData, out.data(), out.size());
  return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
  std::string path;
  if (LSTATUS e = SubKeyPath(hKey, lpSubKey, &path)) return e;
  NtName name(path);
  HANDLE h = nullptr;
  // This handle is used only within the call, so it is never put in the handle table and a plain
  // NtClose is enough.
  NTSTATUS s = NtOpenKey(&h, DELETE, name.attributes());
  if (!NT_SUCCESS(s)) return static_cast<LSTATUS>(Win32ErrorFromStatus(s));
  s = NtDeleteKey(h);
  // Closed whether or not the deletion worked; s keeps the deletion's status for the result.
  NtClose(h);
  return NT_SUCCESS(s) ? ERROR_SUCCESS : static_cast<LSTATUS>(Win32ErrorFromStatus(s));
}

extern "C" LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  if (ValueNameTooLong(lpValueName)) return ERROR_INVALID_PARAMETER;
  // Deleting a value needs the same right as setting one. A null name below removes the default
  // value.
  KeyFor key(hKey, KEY_SET_VALUE);
  if (key.error) return key.error;
  NtString name(lpValueName ? lpValueName : "");
  const NTSTATUS s = NtDeleteValueKey(key.handle, name.get());
  return NT_SUCCESS(s) ? ERROR_SUCCESS : static_cast<LSTATUS>(Win32ErrorFromStatus(s));
}

