// elf_section.cpp: section lookup by name in an ELF file.
#include "elf_section.h"

#include <cstring>
#include <vector>

namespace tarn::win32 {

namespace {
// Finds a section by walking from the ELF header to the section header table, then to the section
// name strings, and comparing names entry by entry. All bytes come through the caller's read
// callback and are put together by Get as little-endian numbers, so 34 12 gives 0x1234. Offsets
// and sizes are held against the file size before they are followed, and the result is stored only
// when a section is found.
uint64_t Get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

ElfResult FindElfSection(const ReadAt& read, uint64_t file_size, std::string_view name, SectionPlace* place) {
  uint8_t ident[64] = {};
  if (file_size < 52 || !read(0, ident, file_size >= 64 ? 64 : 52)) return ElfResult::kNotElf;
  if (std::memcmp(ident, "\x7F" "ELF", 4) != 0 || ident[5] != 1 /* little-endian */) return ElfResult::kNotElf;
  const bool wide = ident[4] == 2;
  if (!wide && ident[4] != 1) return ElfResult::kNotElf;
  // A 64-bit header is 64 bytes long; for a shorter file only 52 were read.
  if (wide && file_size < 64) return ElfResult::kNotElf;
  const uint64_t shoff = wide ? Get(ident + 0x28, 8) : Get(ident + 0x20, 4);
  const uint64_t shentsize = wide ? Get(ident + 0x3A, 2) : Get(ident + 0x2E, 2);
  const uint64_t shnum = wide ? Get(ident + 0x3C, 2) : Get(ident + 0x30, 2);
  const uint64_t shstrndx = wide ? Get(ident + 0x3E, 2) : Get(ident + 0x32, 2);
  const uint64_t min_entry = wide ? 64 : 40;
  if (shnum == 0 || shentsize < min_entry || shstrndx >= shnum) return ElfResult::kNoSection;
  // Subtracting after the first test avoids overflow in shoff + size. The product of two 16-bit
  // fields fits easily.
  if (shoff > file_size || shnum * shentsize > file_size - shoff) return ElfResult::kNotElf;

  auto section = [&](uint64_t index, uint64_t* name_off, uint64_t* off, uint64_t* size, uint32_t* type) {
    uint8_t sh[64];
    // Steps by the file's entry size but reads just the known part, which fits in sh even when
    // entries are larger.
    if (!read(shoff + index * shentsize, sh, min_entry)) return false;
    *name_off = Get(sh, 4);
    *type = static_cast<uint32_t>(Get(sh + 4, 4));
    *off = wide ? Get(sh + 0x18, 8) : Get(sh + 0x10, 4);
    *size = wide ? Get(sh + 0x20, 8) : Get(sh + 0x14, 4);
    return true;
  };
  uint64_t str_name, str_off, str_size;
  uint32_t str_type;
  if (!section(shstrndx, &str_name, &str_off, &str_size, &str_type)) return ElfResult::kNotElf;
  // The 16 MiB cap bounds the allocation that follows.
  if (str_off > file_size || str_size > file_size - str_off || str_size > (1u << 24)) return ElfResult::kNotElf;
  // The extra NUL ends a last name that has no terminator of its own.
  std::vector<char> names(str_size + 1, '\0');
  if (str_size && !read(str_off, names.data(), str_size)) return ElfResult::kNotElf;

  for (uint64_t i = 0; i < shnum; ++i) {
    uint64_t n, off, size;
    uint32_t type;
    if (!section(i, &n, &off, &size, &type)) return ElfResult::kNotElf;
    if (n >= str_size) continue;
    if (std::string_view(names.data() + n) != name) continue;
    // A NOBITS section such as .bss has no bytes in the file to point at.
    if (type == 8 /* SHT_NOBITS */ || off > file_size || size > file_size - off) return ElfResult::kNoSection;
    place->offset = off;
    place->size = size;
    return ElfResult::kFound;
  }
  return ElfResult::kNoSection;
}

}  // namespace tarn::win32
