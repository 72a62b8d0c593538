// fuzz_win32_formats: arbitrary bytes through the parsers that read what
// other programs wrote. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "elf_section.h"
#include "ini_document.h"
#include "path_resolve.h"
#include "resource_format.h"

using namespace tarn::win32;

// Runs one of five parsers, picked by the first byte modulo 5, on the remaining bytes, of which
// there may be none. The resource, version and ELF cases trap when a reported offset and length
// leave the data. The INI and path cases check no result and can only fail by crashing or through
// a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 5;
  ++data, --size;
  switch (which) {
    case 0: {
      auto dir = rsrc::ParseSection({data, size});
      if (dir) {
        for (const auto& e : dir->entries) {
          // Summed in 64 bits, since a 32-bit sum can wrap: 0xFFFFFFF0 + 0x20 would give 0x10 and
          // pass.
          if (uint64_t(e.offset) + e.size > size) __builtin_trap();
          (void)rsrc::FindEntry(*dir, e.type, e.name);
        }
      }
      break;
    }
    case 1: {
      std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer
      uint32_t block_size = 0, off = 0, len = 0;
      if (rsrc::VersionBlockSizeValid({copy.data(), copy.size()}, static_cast<uint32_t>(copy.size()), &block_size)) {
        for (const char* q : {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\080404b0\\FileVersion"}) {
          if (rsrc::QueryVersionValue(copy.data(), block_size, q, &off, &len) && uint64_t(off) + len > block_size)
            __builtin_trap();
        }
      }
      break;
    }
    case 2: {
      ReadAt read = [&](uint64_t off, void* out, size_t n) {
        // Once off is within size the subtraction cannot wrap, while off + n could.
        if (off > size || n > size - off) return false;
        std::memcpy(out, data + off, n);
        return true;
      };
      SectionPlace place;
      if (FindElfSection(read, size, "tarn_rsrc", &place) == ElfResult::kFound &&
          (place.offset > size || place.size > size - place.offset))
        __builtin_trap();
      break;
    }
    case 3: {
      const std::string_view text(reinterpret_cast<const char*>(data), size);
      IniDocument doc = IniDocument::Parse(text);
      for (const auto& s : doc.SectionNames()) {
        (void)doc.SectionLines(s);
        for (const auto& k : doc.Keys(s)) (void)doc.Value(s, k);
      }
      // Editing after the read-through makes Serialize work on a changed document.
      doc.SetValue("Auto", "0", "X:;C:\\a.img");
      doc.EraseSection("DiskInfo");
      char buf[64];
      (void)CopyMultiString(doc.SectionNames(), buf, sizeof buf);
      (void)IniDocument::Parse(doc.Serialize());
      break;
    }
    case 4: {
      CurrentDirectories dirs;
      dirs.current = "C:\\work";
      // The name ends at the first NUL; without one, find gives npos and substr takes everything.
      const std::string_view name(reinterpret_cast<const char*>(data), size);
      (void)ResolvePath(name.substr(0, name.find('\0')), dirs);
      dirs.current = "/home/user";
      (void)ResolvePath(name.substr(0, name.find('\0')), dirs);
      break;
    }
  }
  return 0;
}
