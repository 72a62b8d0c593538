// Profile (INI) files on the machine's volumes: Windows semantics of the
// profile functions, checked against the bytes of the file on the host.
#include "machine_fixture.h"

#include <signal.h>
#include <sys/resource.h>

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

// A machine whose files cannot grow past kLimit bytes (as on a full disk):
// the limit is set while the machine starts, which inherits it, and taken
// back from the test process at once.
class FullDiskProfileTest : public MachineTest {
 protected:
  static constexpr rlim_t kLimit = 256 << 10;
  void SetUp() override {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kLimit) GTEST_SKIP() << "file size limit too low";
    auto* old_handler = signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing the machine
    rlimit limited = saved;
    limited.rlim_cur = kLimit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    MachineTest::SetUp();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
  }
};

TEST_F(FullDiskProfileTest, AWriteThatRunsOutOfSpaceKeepsTheOldFile) {
  std::string old_text = "[Auto]\r\n";
  for (int i = 0; old_text.size() < 200 * 1024; ++i) old_text += std::to_string(i) + "=X:;C:\\images\\disk.img\r\n";
  old_text += "[DiskInfo]\r\n0=D:;\\Device\\HarddiskVolume2\r\n";
  WriteHost(HostC("autorun.ini"), old_text);
  const char* file = "C:\\autorun.ini";

  // Growing past the limit: refused, the file as it was.
  const std::string big(100 * 1024, 'v');
  EXPECT_FALSE(WritePrivateProfileStringA("Auto", "big", big.c_str(), file));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  EXPECT_TRUE(ReadHost(HostC("autorun.ini")) == old_text);  // (not printed: 200 KB)
  // A new file that does not fit is not left behind half written.
  EXPECT_FALSE(WritePrivateProfileStringA("Auto", "big", (big + big + big).c_str(), "C:\\fresh.ini"));
  EXPECT_FALSE(std::filesystem::exists(HostC("fresh.ini")));

  // Writes that fit still work, shrinking the file as well as growing it.
  ASSERT_TRUE(WritePrivateProfileStringA("DiskInfo", "1", "E:;\\Device\\HarddiskVolume3", file));
  char buf[64];
  GetPrivateProfileStringA("DiskInfo", "1", "", buf, sizeof buf, file);
  EXPECT_STREQ(buf, "E:;\\Device\\HarddiskVolume3");
  ASSERT_TRUE(WritePrivateProfileStringA("Auto", nullptr, nullptr, file));
  EXPECT_EQ(ReadHost(HostC("autorun.ini")),
            "[DiskInfo]\r\n0=D:;\\Device\\HarddiskVolume2\r\n1=E:;\\Device\\HarddiskVolume3\r\n");
}

}  // namespace
}  // namespace tarn::win32::test
