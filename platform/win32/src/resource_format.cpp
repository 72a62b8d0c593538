// resource_format.cpp: building and parsing the resource section and the
// version block. Parsing trusts nothing: these bytes come from any file.
#include "resource_format.h"

#include <cstring>

#include "text.h"

namespace tarn::win32::rsrc {

namespace {

// Writes and reads two little-endian formats, the resource section and the version block. The
// builders append to one byte vector and patch offsets and sizes into places reserved earlier,
// because those values are known only as the later bytes are laid out. The section parser copies
// type and name strings into a Directory but leaves the data in place, described by offset and
// size, and the version query likewise answers with an offset and a length. Builder and reader
// must agree byte for byte, so a layout change has to be made in both.
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Overwrites four bytes that must already exist; it never grows the vector. Taking an index rather
// than a pointer keeps it usable after an append has moved the storage.
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = uint8_t(v), out[at + 1] = uint8_t(v >> 8), out[at + 2] = uint8_t(v >> 16), out[at + 3] = uint8_t(v >> 24);
}
void Append32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  Put32(out, out.size() - 4, v);
}
void AppendText(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}
// Pads with zeros up to the next multiple of a nonzero to: 39 bytes become 48 for 16, and 48 stay
// 48.
void Align(std::vector<uint8_t>& out, size_t to) {
  while (out.size() % to) out.push_back(0);
}

// A NUL-terminated string inside [base, base + size) starting at offset.
std::optional<std::string_view> StringAt(const uint8_t* base, size_t size, size_t offset) {
  if (offset >= size) return std::nullopt;
  const void* nul = std::memchr(base + offset, 0, size - offset);
  if (!nul) return std::nullopt;
  // The view leaves out the NUL and points into the caller's buffer, so it lives only as long as
  // that buffer.
  return std::string_view(reinterpret_cast<const char*>(base + offset),
                          static_cast<const uint8_t*>(nul) - (base + offset));
}

}  // namespace

std::optional<Directory> ParseSection(std::span<const uint8_t> s) {
  if (s.size() < kHeaderSize || std::memcmp(s.data(), "TRSC", 4) != 0) return std::nullopt;
  if (Get32(s.data() + 4) != kFormat) return std::nullopt;
  const uint32_t count = Get32(s.data() + 8);
  Directory dir;
  dir.machine = Get32(s.data() + 12);
  // Dividing the room left avoids multiplying an unchecked count: an 80-byte section has room for
  // (80 - 16) / 16 = 4 entries.
  if (count > (s.size() - kHeaderSize) / kEntrySize) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = s.data() + kHeaderSize + size_t(i) * kEntrySize;
    auto type = StringAt(s.data(), s.size(), Get32(e));
    auto name = StringAt(s.data(), s.size(), Get32(e + 4));
    const uint32_t offset = Get32(e + 8), size = Get32(e + 12);
    // The size is compared with what remains after offset, since a 32-bit sum could wrap: 16 +
    // 0xFFFFFFFF gives 15. Empty data at the very end is accepted.
    if (!type || !name || offset > s.size() || size > s.size() - offset) return std::nullopt;
    dir.entries.push_back({std::string(*type), std::string(*name), offset, size});
  }
  return dir;
}

const Entry* FindEntry(const Directory& dir, std::string_view type, std::string_view name) {
  // The first match wins when entries repeat. The result points into dir.entries, so it holds only
  // while that vector is left unchanged.
  for (const auto& e : dir.entries)
    if (EqualNoCase(e.type, type) && EqualNoCase(e.name, name)) return &e;
  return nullptr;
}

std::vector<uint8_t> BuildSection(uint32_t machine, const std::vector<Resource>& resources) {
  std::vector<uint8_t> out(kHeaderSize + resources.size() * kEntrySize, 0);
  std::memcpy(out.data(), "TRSC", 4);
  Put32(out, 4, kFormat);
  Put32(out, 8, static_cast<uint32_t>(resources.size()));
  Put32(out, 12, machine);
  // With one resource "#16" / "#1" of 5 bytes, the strings start at 32 and 36 and end at 39, and
  // the data goes to 48. Each offset is the vector's size just before its bytes are appended.
  for (size_t i = 0; i < resources.size(); ++i) {
    const size_t e = kHeaderSize + i * kEntrySize;
    Put32(out, e, static_cast<uint32_t>(out.size()));
    AppendText(out, UpperName(resources[i].type));
    Put32(out, e + 4, static_cast<uint32_t>(out.size()));
    AppendText(out, UpperName(resources[i].name));
  }
  for (size_t i = 0; i < resources.size(); ++i) {
    Align(out, 16);
    const size_t e = kHeaderSize + i * kEntrySize;
    Put32(out, e + 8, static_cast<uint32_t>(out.size()));
    Put32(out, e + 12, static_cast<uint32_t>(resources[i].data.size()));
    out.insert(out.end(), resources[i].data.begin(), resources[i].data.end());
  }
  return out;
}

std::vector<uint8_t> BuildVersionBlock(const VersionInfo& info) {
  std::vector<uint8_t> out;
  AppendText(out, "TVER");
  // Drops the NUL that AppendText adds, because the tag is exactly four bytes.
  out.pop_back();
  Append32(out, 0);  // size, filled in below
  // Thirteen 32-bit values make the 52 bytes of kFixedInfoSize, which QueryVersionValue skips to
  // reach the translation count at offset 60.
  const uint32_t fixed[13] = {0xFEEF04BDu, 0x00010000u, info.file_version_ms, info.file_version_ls,
                              info.product_version_ms, info.product_version_ls, 0x3Fu, 0u,
                              0x00040004u /* VOS_NT_WINDOWS32 */, 1u /* VFT_APP */, 0u, 0u, 0u};
  for (uint32_t v : fixed) Append32(out, v);
  Append32(out, static_cast<uint32_t>(info.translations.size()));
  // The language lands in the low half and so comes first in memory: 0x0409 with 0x04B0 is stored
  // as 09 04 B0 04.
  for (auto [lang, cp] : info.translations) Append32(out, uint32_t(lang) | (uint32_t(cp) << 16));
  Append32(out, static_cast<uint32_t>(info.strings.size()));
  for (const auto& [key, value] : info.strings) {
    AppendText(out, key);
    AppendText(out, value);
  }
  Put32(out, 4, static_cast<uint32_t>(out.size()));
  return out;
}

bool VersionBlockSizeValid(std::span<const uint8_t> head, uint32_t limit, uint32_t* size) {
  if (head.size() < 8 || std::memcmp(head.data(), "TVER", 4) != 0) return false;
  const uint32_t n = Get32(head.data() + 4);
  // The smallest block is 8 + 52 + 8 = 68 bytes: header, fixed part and two zero counts.
  if (n < 8 + kFixedInfoSize + 8 || n > limit) return false;
  *size = n;
  return true;
}

bool QueryVersionValue(const uint8_t* block, uint32_t size, std::string_view sub, uint32_t* offset,
                       uint32_t* length) {
  if (!block || size < 8 + kFixedInfoSize + 4 || std::memcmp(block, "TVER", 4) != 0) return false;
  if (Get32(block + 4) < size) size = Get32(block + 4);  // never beyond what the block says it holds
  // Both separators and a leading one or not: "\StringFileInfo\..." and "StringFileInfo/...".
  std::string path(sub);
  for (auto& c : path)
    if (c == '/') c = '\\';
  while (!path.empty() && path.front() == '\\') path.erase(0, 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) {
    *offset = 8;
    *length = kFixedInfoSize;
    return true;
  }
  size_t pos = 8 + kFixedInfoSize;
  const uint32_t tcount = Get32(block + pos);
  pos += 4;
  if (tcount > (size - pos) / 4) return false;
  const size_t tpos = pos;
  pos += size_t(tcount) * 4;
  // The pairs start at 8 + 52 + 4 = 64, so two translations give offset 64 and length 8.
  if (EqualNoCase(path, "VarFileInfo\\Translation")) {
    if (tcount == 0) return false;
    *offset = static_cast<uint32_t>(tpos);
    *length = tcount * 4;
    return true;
  }
  constexpr std::string_view kStrings = "StringFileInfo\\";
  if (!StartsWithNoCase(path, kStrings)) return false;
  // The language block and value name stay joined, because the builder stores them as one key such
  // as "040904B0\ProductName".
  const std::string_view wanted = std::string_view(path).substr(kStrings.size());
  if (pos + 4 > size) return false;
  const uint32_t scount = Get32(block + pos);
  pos += 4;
  for (uint32_t i = 0; i < scount; ++i) {
    auto key = StringAt(block, size, pos);
    if (!key) return false;
    // Moves pos past the key and its NUL, so on a match it is already the value's offset.
    pos += key->size() + 1;
    auto value = StringAt(block, size, pos);
    if (!value) return false;
    if (EqualNoCase(*key, wanted)) {
      *offset = static_cast<uint32_t>(pos);
      *length = static_cast<uint32_t>(value->size() + 1);
      return true;
    }
    pos += value->size() + 1;
  }
  return false;
}

}  // namespace tarn::win32::rsrc
