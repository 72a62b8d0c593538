// elf_section.h: finding a named section in an ELF file (32- or 64-bit,
// little-endian) through a read callback, so that the bytes may come from a
// file opened through the machine. Every field is checked against the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tarn::win32 {

// Reads exactly n bytes at offset; false when they are not there.
using ReadAt = std::function<bool(uint64_t offset, void* buffer, size_t n)>;

struct SectionPlace {
  uint64_t offset = 0;
  uint64_t size = 0;
};

enum class ElfResult { kFound, kNoSection, kNotElf };

ElfResult FindElfSection(const ReadAt& read, uint64_t file_size, std::string_view name, SectionPlace* place);

}  // namespace tarn::win32
