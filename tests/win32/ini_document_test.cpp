// Profile text: Windows INI rules for reading, editing and copying lists
// into a caller's buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "ini_document.h"

namespace tarn::win32 {
namespace {

const char kSample[] =
    "; settings\r\n"
    "[Auto]\r\n"
    "  0 = X:;C:\\img.raw  \r\n"
    "Name=\"quoted value\"\r\n"
    "\r\n"
    "[DiskInfo]\n"
    "0=D:;\\Device\\HarddiskVolume2\n"
    "lonely line\n";

TEST(IniDocument, ReadsWithWindowsRules) {
  const IniDocument doc = IniDocument::Parse(kSample);
  EXPECT_EQ(doc.SectionNames(), (std::vector<std::string>{"Auto", "DiskInfo"}));
  EXPECT_EQ(doc.Value("auto", "0"), "X:;C:\\img.raw");           // names without case, values trimmed
  EXPECT_EQ(doc.Value("AUTO", "NAME"), "quoted value");           // one pair of quotes removed
  EXPECT_EQ(doc.Value("DiskInfo", "lonely line"), "");            // a line without '=' is a key
  EXPECT_EQ(doc.Value("Auto", "missing"), std::nullopt);
  EXPECT_EQ(doc.Value("Nowhere", "0"), std::nullopt);
  EXPECT_EQ(doc.Keys("Auto"), (std::vector<std::string>{"0", "Name"}));
  EXPECT_EQ(doc.SectionLines("DiskInfo"),
            (std::vector<std::string>{"0=D:;\\Device\\HarddiskVolume2", "lonely line"}));
}

TEST(IniDocument, EditsKeepOrderAndOtherLines) {
  IniDocument doc = IniDocument::Parse(kSample);
  doc.SetValue("AUTO", "1", "Y:;D:\\b.img");  // new key after the section's last entry
  doc.SetValue("auto", "NAME", "plain");       // existing key: its spelling is kept
  doc.SetValue("New", "k", "v");               // new section at the end
  EXPECT_EQ(doc.Serialize(),
            "; settings\r\n[Auto]\r\n  0 = X:;C:\\img.raw  \r\nName=plain\r\n1=Y:;D:\\b.img\r\n\r\n"
            "[DiskInfo]\r\n0=D:;\\Device\\HarddiskVolume2\r\nlonely line\r\n[New]\r\nk=v\r\n");
  EXPECT_TRUE(doc.EraseKey("auto", "0"));
  EXPECT_FALSE(doc.EraseKey("auto", "0"));
  EXPECT_TRUE(doc.EraseSection("diskinfo"));
  EXPECT_FALSE(doc.HasSection("DiskInfo"));
  EXPECT_EQ(doc.Serialize(), "; settings\r\n[Auto]\r\nName=plain\r\n1=Y:;D:\\b.img\r\n\r\n[New]\r\nk=v\r\n");
}

TEST(IniDocument, ByteOrderMarkIsKept) {
  IniDocument doc = IniDocument::Parse("\xEF\xBB\xBF[A]\nk=v\n");
  EXPECT_EQ(doc.Value("A", "k"), "v");
  EXPECT_EQ(doc.Serialize(), "\xEF\xBB\xBF[A]\r\nk=v\r\n");
}

// Copies never write past the buffer: the byte after it must stay intact.
TEST(IniDocument, CopiesRespectTheBuffer) {
  struct Case {
    std::vector<std::string> items;
    unsigned size;
    unsigned result;
    std::string stored;  // the bytes written
  } cases[] = {
      {{"ab", "cd"}, 16, 6, std::string("ab\0cd\0\0", 7)},
      {{"ab", "cd"}, 7, 6, std::string("ab\0cd\0\0", 7)},
      {{"ab", "cd"}, 6, 4, std::string("ab\0c\0\0", 6)},  // cut: size - 2, two NULs
      {{"ab", "cd"}, 4, 2, std::string("ab\0\0", 4)},
      {{"ab", "cd"}, 3, 1, std::string("a\0\0", 3)},
      {{"ab"}, 2, 0, std::string("\0\0", 2)},
      {{}, 1, 0, std::string("\0", 1)},
      {{}, 5, 0, std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.size + 1, '#');
    EXPECT_EQ(CopyMultiString(c.items, buf.data(), c.size), c.result) << c.size;
    EXPECT_EQ(std::string(buf.data(), c.stored.size()), c.stored) << c.size;
    EXPECT_EQ(buf[c.size], '#') << "written past the buffer, size " << c.size;
  }
  char small[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(CopyString("hello", small, 3), 2u);
  EXPECT_EQ(std::string(small, 3), std::string("he\0", 3));
  EXPECT_EQ(small[3], '#');
  EXPECT_EQ(CopyString("hello", small, 0), 0u);
}

}  // namespace
}  // namespace tarn::win32
