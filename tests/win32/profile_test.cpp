// Profile (INI) files on the machine's volumes: Windows semantics of the
// profile functions, checked against the bytes of the file on the host.
#include "machine_fixture.h"

namespace tarn::win32::test {
namespace {

using ProfileTest = MachineTest;

std::string List(const char* buf, DWORD n) { return std::string(buf, n); }

TEST_F(ProfileTest, WritesCreateTheFileAndKeepOrder) {
  const char* file = "C:\\autorun.ini";
  char buf[256];
  // A missing file reads as empty.
  EXPECT_EQ(GetPrivateProfileStringA("Auto", "0", "def  ", buf, sizeof buf, file), 3u);
  EXPECT_STREQ(buf, "def");  // trailing blanks of the default dropped
  EXPECT_EQ(GetPrivateProfileSectionNamesA(buf, sizeof buf, file), 0u);
  EXPECT_FALSE(std::filesystem::exists(HostC("autorun.ini")));

  ASSERT_TRUE(WritePrivateProfileStringA("Auto", "0", "X:;C:\\a.img", file));
  ASSERT_TRUE(WritePrivateProfileStringA("Auto", "1", "Y:;C:\\b.img", file));
  ASSERT_TRUE(WritePrivateProfileStringA("DiskInfo", "0", "D:;\\Device\\HarddiskVolume2", file));
  ASSERT_TRUE(WritePrivateProfileStringA("AUTO", "0", "Z:;C:\\c.img", file));  // same section and key
  EXPECT_EQ(ReadHost(HostC("autorun.ini")),
            "[Auto]\r\n0=Z:;C:\\c.img\r\n1=Y:;C:\\b.img\r\n[DiskInfo]\r\n0=D:;\\Device\\HarddiskVolume2\r\n");

  EXPECT_EQ(GetPrivateProfileStringA("auto", "0", "", buf, sizeof buf, file), 11u);
  EXPECT_STREQ(buf, "Z:;C:\\c.img");
  const DWORD n = GetPrivateProfileSectionA("Auto", buf, sizeof buf, file);
  EXPECT_EQ(List(buf, n + 1), std::string("0=Z:;C:\\c.img\0001=Y:;C:\\b.img\0\0", 29));
  EXPECT_EQ(List(buf, GetPrivateProfileSectionNamesA(buf, sizeof buf, file) + 1),
            std::string("Auto\0DiskInfo\0\0", 15));
  EXPECT_EQ(List(buf, GetPrivateProfileStringA("Auto", nullptr, "", buf, sizeof buf, file) + 1),
            std::string("0\0001\0\0", 5));

  // A null key erases the section; a null value the key.
  ASSERT_TRUE(WritePrivateProfileStringA("diskinfo", nullptr, nullptr, file));
  ASSERT_TRUE(WritePrivateProfileStringA("Auto", "1", nullptr, file));
  EXPECT_EQ(ReadHost(HostC("autorun.ini")), "[Auto]\r\n0=Z:;C:\\c.img\r\n");
  EXPECT_EQ(GetPrivateProfileSectionA("DiskInfo", buf, sizeof buf, file), 0u);
}

TEST_F(ProfileTest, ReadsHandWrittenFilesWithWindowsRules) {
  WriteHost(HostC("hand.ini"), "; comment\n[ Auto ]\n 0 =  X:;C:\\a.img \n[auto]\n0=second\n[Other]\nk=\"q v\"\n");
  char buf[64];
  // Two backslashes in the path name the same file.
  EXPECT_EQ(GetPrivateProfileStringA("AUTO", "0", "", buf, sizeof buf, "C:\\\\hand.ini"), 11u);
  EXPECT_STREQ(buf, "X:;C:\\a.img");  // the first of two same-named sections wins; blanks trimmed
  GetPrivateProfileStringA("other", "K", "", buf, sizeof buf, "C:\\hand.ini");
  EXPECT_STREQ(buf, "q v");
  // Too small a buffer: cut, NUL-terminated, nothing past it.
  char small[6];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(GetPrivateProfileStringA("Auto", "0", "", small, 5, "C:\\hand.ini"), 4u);
  EXPECT_STREQ(small, "X:;C");
  EXPECT_EQ(small[5], '#');
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(GetPrivateProfileSectionNamesA(small, 5, "C:\\hand.ini"), 3u);
  EXPECT_EQ(std::string(small, 5), std::string(" Aut\0", 5).replace(0, 3, "Aut").substr(0, 3) + std::string("\0\0", 2));
  EXPECT_EQ(small[5], '#');
  // A name without folders is a file of the Windows folder.
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "v", "plain.ini"));
  EXPECT_EQ(ReadHost(HostC("Windows/plain.ini")), "[S]\r\nk=v\r\n");
  EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", "Q:\\nowhere\\x.ini"));
}

}  // namespace
}  // namespace tarn::win32::test
