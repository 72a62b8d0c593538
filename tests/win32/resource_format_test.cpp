// The resource section and version block: what tarn-rc writes is what the
// readers find, and damaged bytes are refused rather than followed.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>

#include "elf_section.h"
#include "resource_format.h"

namespace tarn::win32::rsrc {
namespace {

// The terminating NUL is not part of the result.
std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

TEST(ResourceFormat, SectionRoundTripAndLookupWithoutCase) {
  // The two types differ only in case, so the lookup must tell the entries apart by name.
  const auto section = BuildSection(kMachineI386, {{"SrceFile", "TarnDisk", Bytes("x86 image")},
                                                   {"SRCEFILE", "TARNDISK64", Bytes("x64 image!")}});
  auto dir = ParseSection(section);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->machine, kMachineI386);
  const Entry* e = FindEntry(*dir, "srcefile", "tarndisk64");
  ASSERT_NE(e, nullptr);
  // Entry offsets count from the start of the section, so the data is read straight out of the
  // built bytes.
  EXPECT_EQ(std::string(section.begin() + e->offset, section.begin() + e->offset + e->size), "x64 image!");
  EXPECT_EQ(e->offset % 16, 0u);
  // A name that is only the beginning of a stored one must not match.
  EXPECT_EQ(FindEntry(*dir, "SRCEFILE", "TARNDISK6"), nullptr);
}

TEST(ResourceFormat, DamagedSectionsAreRefused) {
  const auto good = BuildSection(kMachineAmd64, {{"T", "N", Bytes("data")}});
  ASSERT_TRUE(ParseSection(good));
  // Every cut of the section, and entries pointing outside it.
  for (size_t n = 0; n < good.size(); ++n) {
    // A cut may still parse, but then each entry it reports must end inside the shortened bytes.
    // The sum is taken in 64 bits so that it cannot wrap.
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    auto dir = ParseSection(cut);
    if (dir) {
      for (const auto& e : dir->entries) EXPECT_LE(uint64_t(e.offset) + e.size, cut.size());
    }
  }
  auto bad = good;
  // The patched positions are tied to the layout: the first entry starts at byte 16 and its size
  // field 12 bytes later, at byte 28. A change of the format has to be followed here. Each case
  // starts again from the good copy, so only one field is damaged at a time.
  bad[16 + 12] = 0xFF;  // size of the first entry
  EXPECT_FALSE(ParseSection(bad));
  bad = good;
  bad[8] = 0xFF;  // entry count
  EXPECT_FALSE(ParseSection(bad));
  bad = good;
  bad[16] = 0xF0;  // type offset beyond the end
  EXPECT_FALSE(ParseSection(bad));
}

TEST(ResourceFormat, VersionBlockQueries) {
  VersionInfo info;
  // The high half holds the major number and the low half the minor one, so version 1.2 reads back
  // as 0x00010002.
  info.file_version_ms = (1u << 16) | 2;
  info.file_version_ls = (2013u << 16) | 1015;
  info.translations = {{0x0804, 0x04B0}, {0x0409, 0x04E4}};
  // The prefix joins language and code page in hex: 0x0804 and 0x04B0 give 080404b0.
  info.strings = {{"080404b0\\FileVersion", "1.2.2013.1015"}, {"080404b0\\CompanyName", "Tarnvale"}};
  const auto block = BuildVersionBlock(info);
  uint32_t off = 0, len = 0;

  ASSERT_TRUE(QueryVersionValue(block.data(), uint32_t(block.size()), "\\", &off, &len));
  VS_FIXEDFILEINFO fixed;
  ASSERT_EQ(len, sizeof fixed);
  // The value is given as an offset into the block and copied out, so its alignment does not
  // matter.
  std::memcpy(&fixed, block.data() + off, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed.dwFileVersionLS, (2013u << 16) | 1015);

  ASSERT_TRUE(QueryVersionValue(block.data(), uint32_t(block.size()), "\\VarFileInfo\\Translation", &off, &len));
  // Two translations of two 16-bit words each make 8 bytes.
  ASSERT_EQ(len, 8u);
  WORD t[4];
  std::memcpy(t, block.data() + off, sizeof t);
  EXPECT_EQ(t[0], 0x0804);
  EXPECT_EQ(t[1], 0x04B0);
  EXPECT_EQ(t[2], 0x0409);

  // The path differs in case from the stored key and must still find it. The 13 characters of the
  // value and its NUL give a length of 14.
  ASSERT_TRUE(QueryVersionValue(block.data(), uint32_t(block.size()), "\\StringFileInfo\\080404B0\\fileversion", &off, &len));
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + off), "1.2.2013.1015");
  EXPECT_EQ(len, 14u);  // characters with the NUL
  // This translation is listed in the block but has no strings, so the query fails instead of
  // falling back to the other language.
  EXPECT_FALSE(QueryVersionValue(block.data(), uint32_t(block.size()), "\\StringFileInfo\\040904e4\\FileVersion", &off, &len));
  EXPECT_FALSE(QueryVersionValue(block.data(), uint32_t(block.size()), "\\StringFileInfo\\080404b0\\Missing", &off, &len));

  // A block cut anywhere answers only with values wholly inside the cut.
  for (uint32_t n = 0; n < block.size(); ++n) {
    if (QueryVersionValue(block.data(), n, "\\StringFileInfo\\080404b0\\CompanyName", &off, &len)) {
      EXPECT_LE(off + len, n);
    }
  }
}

TEST(ElfSection, FindsSectionsOfThisExecutableAndRefusesOtherFiles) {
  FILE* f = std::fopen("/proc/self/exe", "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> image;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) image.insert(image.end(), buf, buf + n);
  std::fclose(f);
  ReadAt read = [&](uint64_t off, void* out, size_t len) {
    // The offset is compared first, so the subtraction in the second test cannot wrap below zero.
    if (off > image.size() || len > image.size() - off) return false;
    std::memcpy(out, image.data() + off, len);
    return true;
  };
  SectionPlace place;
  ASSERT_EQ(FindElfSection(read, image.size(), ".text", &place), ElfResult::kFound);
  EXPECT_GT(place.size, 0u);
  EXPECT_EQ(FindElfSection(read, image.size(), "no_such_section", &place), ElfResult::kNoSection);

  std::vector<uint8_t> text(Bytes("[Auto]\r\n0=X:;C:\\a.img\r\n"));
  // Padding makes the text longer than an ELF header, so it is refused for its content and not for
  // being too short.
  text.resize(200, ' ');
  ReadAt read_text = [&](uint64_t off, void* out, size_t len) {
    if (off > text.size() || len > text.size() - off) return false;
    std::memcpy(out, text.data() + off, len);
    return true;
  };
  EXPECT_EQ(FindElfSection(read_text, text.size(), ".text", &place), ElfResult::kNotElf);
  // The ELF header of this program over a file too short for its section table.
  image.resize(256);
  // The reader refers to image itself, so it now sees just 256 bytes. Either kind of refusal will
  // do, as long as no section is reported as found.
  EXPECT_NE(FindElfSection(read, image.size(), ".text", &place), ElfResult::kFound);
}

}  // namespace
}  // namespace tarn::win32::rsrc
