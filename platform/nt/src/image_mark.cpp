// Reads a driver image's architecture mark (the exported TarnImageMachine)
// and checks that it exports DriverEntry, straight from the ELF file: the
// kernel refuses a foreign image before any of its code runs. Every offset
// read from the file is checked against its size.
#include <elf.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "kernel_image_mark.h"
#include "ntddk.h"

namespace tarn::kernel {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kHostElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kHostElfMachine = EM_AARCH64;
#else
constexpr uint16_t kHostElfMachine = 0;
#endif

template <typename T>
bool ReadAt(const uint8_t* data, size_t size, uint64_t off, T& out) {
  if (off > size || size - off < sizeof(T)) return false;
  memcpy(&out, data + off, sizeof(T));
  return true;
}

}  // namespace

NTSTATUS ReadImageMark(const uint8_t* data, size_t size, ImageMark& out) {
  out = ImageMark{};
  Elf64_Ehdr eh;
  if (!ReadAt(data, size, 0, eh)) return STATUS_INVALID_IMAGE_FORMAT;
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_DYN)
    return STATUS_INVALID_IMAGE_FORMAT;
  if (kHostElfMachine && eh.e_machine != kHostElfMachine) return STATUS_INVALID_IMAGE_FORMAT;
  // A shared object has a few dozen sections; 4096 bounds the table read
  // from a damaged or hostile header.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096) return STATUS_INVALID_IMAGE_FORMAT;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  for (size_t i = 0; i < sh.size(); ++i)
    if (!ReadAt(data, size, eh.e_shoff + i * sizeof(Elf64_Shdr), sh[i])) return STATUS_INVALID_IMAGE_FORMAT;
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) return STATUS_INVALID_IMAGE_FORMAT;
    const Elf64_Shdr& strtab = sh[s.sh_link];
    if (strtab.sh_offset > size || strtab.sh_size > size - strtab.sh_offset) return STATUS_INVALID_IMAGE_FORMAT;
    uint64_t count = s.sh_size / sizeof(Elf64_Sym);
    // A driver exports a handful of symbols and imports a few hundred: a
    // million bounds the walk of a table whose size a damaged header set.
    if (count > 1000000) return STATUS_INVALID_IMAGE_FORMAT;
    for (uint64_t k = 0; k < count; ++k) {
      Elf64_Sym sym;
      if (!ReadAt(data, size, s.sh_offset + k * sizeof(Elf64_Sym), sym)) return STATUS_INVALID_IMAGE_FORMAT;
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strtab.sh_size) continue;
      const char* name = reinterpret_cast<const char*>(data + strtab.sh_offset + sym.st_name);
      size_t maxLen = strtab.sh_size - sym.st_name;
      size_t len = strnlen(name, maxLen);
      if (len == maxLen) continue;
      std::string_view n(name, len);
      if (n == "DriverEntry" && ELF64_ST_TYPE(sym.st_info) == STT_FUNC) out.hasEntry = true;
      if (n == "TarnImageMachine") {
        if (sym.st_shndx >= sh.size() || sym.st_size < 2) return STATUS_INVALID_IMAGE_FORMAT;
        const Elf64_Shdr& home = sh[sym.st_shndx];
        if (home.sh_type == SHT_NOBITS || sym.st_value < home.sh_addr) return STATUS_INVALID_IMAGE_FORMAT;
        uint16_t v;
        if (!ReadAt(data, size, home.sh_offset + (sym.st_value - home.sh_addr), v)) return STATUS_INVALID_IMAGE_FORMAT;
        out.machine = v;
        out.hasMark = true;
      }
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace tarn::kernel
