// resource_format.h: the layout of the resources an executable carries in
// its ELF section "tarn_rsrc" (written by the build tool tarn-rc, read by
// FindResourceA and GetFileVersionInfoA), and of the version block that is
// one of those resources (type "#16", name "#1", as RT_VERSION / 1).
//
//   section "tarn_rsrc" (little-endian, offsets from the section start)
//   +--------------------------------------------------------------+
//   | "TRSC" | format = 1 | entry count | image machine            |  16 bytes
//   +--------------------------------------------------------------+
//   | type offset | name offset | data offset | data size          |  16 bytes
//   | ...  one entry per resource                                  |
//   +--------------------------------------------------------------+
//   | NUL-terminated type and name strings ("SRCEFILE", "#16" ...) |
//   | resource data, each aligned to 16                            |
//   +--------------------------------------------------------------+
//
//   version block
//   +--------------------------------------------------------------+
//   | "TVER" | block size                                          |  8 bytes
//   | VS_FIXEDFILEINFO                                             |  52 bytes
//   | translation count n | n x (WORD language, WORD code page)    |
//   | string count m | m x "<llllcccc>\<Name>\0<value>\0"          |
//   +--------------------------------------------------------------+
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::win32::rsrc {

inline constexpr char kSectionName[] = "tarn_rsrc";
inline constexpr uint32_t kFormat = 1;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kEntrySize = 16;
inline constexpr size_t kFixedInfoSize = 52;

// The image machine the section declares (PE machine numbers).
inline constexpr uint32_t kMachineUnknown = 0;
inline constexpr uint32_t kMachineI386 = 0x014C;
inline constexpr uint32_t kMachineAmd64 = 0x8664;

inline constexpr char kVersionType[] = "#16";
inline constexpr char kVersionName[] = "#1";

struct Entry {
  std::string type;
  std::string name;
  uint32_t offset = 0;  // of the data, from the section start
  uint32_t size = 0;
};

struct Directory {
  uint32_t machine = kMachineUnknown;
  std::vector<Entry> entries;
};

// Parses a section image; nullopt when it is not a well-formed one (every
// offset and size is checked against the section's bounds).
std::optional<Directory> ParseSection(std::span<const uint8_t> section);

// Finds an entry by type and name, compared without regard to ASCII case.
const Entry* FindEntry(const Directory& dir, std::string_view type, std::string_view name);

// Builds a section image (used by the build tool).
struct Resource {
  std::string type;
  std::string name;
  std::vector<uint8_t> data;
};
std::vector<uint8_t> BuildSection(uint32_t machine, const std::vector<Resource>& resources);

// ---- version block ----------------------------------------------------------
struct VersionInfo {
  uint32_t file_version_ms = 0, file_version_ls = 0;
  uint32_t product_version_ms = 0, product_version_ls = 0;
  std::vector<std::pair<uint16_t, uint16_t>> translations;          // language, code page
  std::vector<std::pair<std::string, std::string>> strings;         // "<llllcccc>\<Name>", value
};
std::vector<uint8_t> BuildVersionBlock(const VersionInfo& info);

// Checks a version block whose first 8 bytes have been read: its size
// field is at least the fixed part and at most limit.
bool VersionBlockSizeValid(std::span<const uint8_t> head, uint32_t limit, uint32_t* size);

// Looks a value up in a version block of size bytes: "\" (the fixed info),
// "\VarFileInfo\Translation", "\StringFileInfo\<llllcccc>\<Name>".
// Sub-block names compare without regard to case. Gives the byte offset of
// the value within the block and its length (strings: characters with the
// terminating NUL; others: bytes).
bool QueryVersionValue(const uint8_t* block, uint32_t size, std::string_view sub_block, uint32_t* offset,
                       uint32_t* length);

}  // namespace tarn::win32::rsrc
