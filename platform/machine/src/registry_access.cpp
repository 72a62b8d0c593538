// registry_access.cpp - registry helpers over tarn::kernel::Nt*Key, run as
// the System process.
#include "registry_access.h"

#include <cstring>

// Reads, writes and deletes registry keys through the kernel's native key calls, each made while
// the calling thread acts as the System process. Open fills a Key, the other helpers work on that
// Key's handle, and its destructor closes it. Queries go through QueryRaw, which hands back the
// bare data bytes for the typed readers to check and convert. DeleteTree combines Open and SubKeys
// to remove a key with everything below it.
#define TARN_NTSYSCALL_KERNEL 1
#include "ntsyscall.h"
#include "nt_strings.h"
#include "tarn/kernel.h"

namespace tarn::machine::reg {
namespace k = tarn::kernel;

namespace {

// Every helper runs as the System process, whatever thread calls it.
struct AsSystem {
  // Lasts as long as the AsSystem object, so it must be a named local declared before the first
  // kernel call.
  k::ProcessScope scope{k::SystemProcess()};
};

// Expects the caller to hold an AsSystem. With create set, a key that already exists is opened
// just the same; the disposition is not passed on.
NTSTATUS OpenOne(const std::u16string& path, bool create, Key& key) {
  ObjAttr oa(0, OBJ_CASE_INSENSITIVE, path);
  if (!create) return k::NtOpenKey(key.out(), KEY_ALL_ACCESS, oa.get());
  ULONG disposition = 0;
  return k::NtCreateKey(key.out(), KEY_ALL_ACCESS, oa.get(), 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
}

}  // namespace

Key::~Key() {
  if (h_ != nullptr) {
    // The handle was opened in the System process, so it must be closed there too, whichever
    // process the destroying thread is in.
    AsSystem s;
    (void)k::NtClose(h_);
  }
}

NTSTATUS Open(const std::u16string& path, bool create, Key& key) {
  AsSystem s;
  NTSTATUS st = OpenOne(path, create, key);
  if (!create || st != STATUS_OBJECT_NAME_NOT_FOUND) return st;
  // Create the missing parents one level at a time, as NtCreateKey makes
  // only the last component.
  std::size_t pos = std::u16string(u"\\Registry\\Machine").size();
  // The search starts past the separator after the prefix: for \Registry\Machine\A\B, pos goes
  // from 17 to 19 and only \Registry\Machine\A is made here; the full path follows after the loop.
  while ((pos = path.find(u'\\', pos + 1)) != std::u16string::npos) {
    Key parent;
    NTSTATUS p = OpenOne(path.substr(0, pos), true, parent);
    if (!NT_SUCCESS(p)) return p;
  }
  return OpenOne(path, true, key);
}

NTSTATUS SetDword(const Key& key, const std::u16string& name, ULONG value) {
  AsSystem s;
  UStr n(name);
  return k::NtSetValueKey(key.get(), n.get(), 0, REG_DWORD, &value, sizeof value);
}

NTSTATUS SetString(const Key& key, const std::u16string& name, const std::u16string& value, ULONG type) {
  AsSystem s;
  UStr n(name);
  std::u16string data = value;
  // The stored size counts the terminator: "ab" is written as 6 bytes.
  data.push_back(u'\0');
  return k::NtSetValueKey(key.get(), n.get(), 0, type, data.data(), static_cast<ULONG>(data.size() * 2));
}

namespace {
std::optional<std::string> QueryRaw(const Key& key, const std::u16string& name, ULONG& type) {
  AsSystem s;
  UStr n(name);
  std::string buf(256, '\0');
  // The value may grow between two calls, so the resize is repeated, but for four calls at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG result = 0;
    NTSTATUS st = k::NtQueryValueKey(key.get(), n.get(), KeyValuePartialInformation, buf.data(),
                                     static_cast<ULONG>(buf.size()), &result);
    if (st == STATUS_BUFFER_OVERFLOW || st == STATUS_BUFFER_TOO_SMALL) {
      // The machine's own values (service records, settings) are short: one
      // that asks for more than 1 MiB is not one of them.
      if (result <= buf.size() || result > (1u << 20)) return std::nullopt;
      buf.resize(result);
      continue;
    }
    if (!NT_SUCCESS(st)) return std::nullopt;
    KEY_VALUE_PARTIAL_INFORMATION info;
    const std::size_t head = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    if (result < head) return std::nullopt;
    // Only the fixed header is copied; the data follows it in buf, and DataLength is checked
    // against the buffer before use.
    std::memcpy(&info, buf.data(), head);
    if (head + info.DataLength > buf.size()) return std::nullopt;
    type = info.Type;
    return buf.substr(head, info.DataLength);
  }
  return std::nullopt;
}
}  // namespace

std::optional<ULONG> QueryDword(const Key& key, const std::u16string& name) {
  ULONG type = 0;
  auto raw = QueryRaw(key, name, type);
  if (!raw || type != REG_DWORD || raw->size() != 4) return std::nullopt;
  ULONG v;
  std::memcpy(&v, raw->data(), 4);
  return v;
}

std::optional<std::u16string> QueryString(const Key& key, const std::u16string& name) {
  ULONG type = 0;
  auto raw = QueryRaw(key, name, type);
  if (!raw || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // Halving drops an odd last byte: 7 raw bytes give 3 units, and 6 bytes are copied.
  std::u16string v(raw->size() / 2, u'\0');
  std::memcpy(v.data(), raw->data(), v.size() * 2);
  while (!v.empty() && v.back() == u'\0') v.pop_back();
  return v;
}

std::vector<std::u16string> SubKeys(const Key& key) {
  AsSystem s;
  std::vector<std::u16string> out;
  std::string buf(1024, '\0');
  for (ULONG i = 0;; ++i) {
    ULONG result = 0;
    NTSTATUS st = k::NtEnumerateKey(key.get(), i, KeyBasicInformation, buf.data(), static_cast<ULONG>(buf.size()),
                                    &result);
    if (st == STATUS_BUFFER_OVERFLOW || st == STATUS_BUFFER_TOO_SMALL) {
      // A key name is at most 255 characters: 1 MiB is only a bound.
      if (result <= buf.size() || result > (1u << 20)) break;
      buf.resize(result);
      // Asks for the same index again with the larger buffer; at index 0 the unsigned wrap is
      // undone by the loop's ++i.
      --i;
      continue;
    }
    if (!NT_SUCCESS(st)) break;
    const std::size_t head = offsetof(KEY_BASIC_INFORMATION, Name);
    KEY_BASIC_INFORMATION info;
    std::memcpy(&info, buf.data(), head);
    if (head + info.NameLength > buf.size()) break;
    std::u16string name(info.NameLength / 2, u'\0');
    std::memcpy(name.data(), buf.data() + head, name.size() * 2);
    out.push_back(std::move(name));
  }
  return out;
}

NTSTATUS DeleteTree(const std::u16string& path) {
  Key key;
  NTSTATUS st = Open(path, false, key);
  if (!NT_SUCCESS(st)) return st;
  // The names are all gathered before the first delete, so removals cannot shift the enumeration's
  // indexes. Children go first because a key with subkeys cannot be deleted; a failure stops the
  // walk, leaving earlier children deleted.
  for (const auto& child : SubKeys(key)) {
    NTSTATUS c = DeleteTree(path + u"\\" + child);
    if (!NT_SUCCESS(c)) return c;
  }
  AsSystem s;
  return k::NtDeleteKey(key.get());
}

}  // namespace tarn::machine::reg
