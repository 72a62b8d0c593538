// Version blocks read from executable files on disk, and WOW64: a 32-bit
// process sees System32 redirected to SysWOW64 until it switches that off.
#include "machine_fixture.h"

namespace tarn::win32::test {
namespace {

using VersionTest = MachineTest;
using Wow64Test = MachineTest;

TEST_F(VersionTest, BlockOfAnExecutableOnDisk) {
  struct Case {
    const char* query;
    const char* answer;
  } cases[] = {
      {"\\StringFileInfo\\080404b0\\FileVersion", "1.2.2013.1015"},
      {"\\StringFileInfo\\080404b0\\CompanyName", "Tarnvale tests"},
      {"\\VarFileInfo\\Translation", "080404b0"},
      {"\\", "00010002 07dd03f7"},
      {"\\StringFileInfo\\080404b0\\Missing", "error 1813"},
  };
  for (const auto& c : cases) {
    auto r = RunProgram({WIN32_PROBE, "version", WIN32_PROBE, c.query}, {{"TARNVALE_MACHINE", root_}});
    EXPECT_EQ(r.out, std::string(c.answer) + "\n") << c.query;
  }
  // The same file through the machine's own call in this process.
  DWORD handle = 5;
  const DWORD size = GetFileVersionInfoSizeA(WIN32_PROBE, &handle);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(handle, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(WIN32_PROBE, 0, size, block.data()));
  // A cut copy answers only from what it holds.
  std::vector<char> cut(64);
  ASSERT_TRUE(GetFileVersionInfoA(WIN32_PROBE, 0, static_cast<DWORD>(cut.size()), cut.data()));
  void* value = nullptr;
  UINT len = 0;
  EXPECT_FALSE(VerQueryValueA(cut.data(), "\\StringFileInfo\\080404b0\\CompanyName", &value, &len));

  // Files without a version block.
  const std::string text = root_ + "/plain.txt";
  WriteHost(text, "not a program");
  EXPECT_EQ(GetFileVersionInfoSizeA(text.c_str(), &handle), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_EXE_FORMAT));
  char self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);  // this test program has no resources
  EXPECT_EQ(GetFileVersionInfoSizeA(self, &handle), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
  EXPECT_EQ(GetFileVersionInfoSizeA((root_ + "/missing.exe").c_str(), &handle), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Wow64Test, RedirectionOnAndOff) {
  const std::vector<std::pair<std::string, std::string>> bits32 = {{"TARNVALE_PROCESS_BITS", "32"}};
  std::filesystem::create_directories(HostC("Windows/SysWOW64/drivers"));  // present on x64 Windows
  auto on = RunProgram({WIN32_PROBE, "wow64", "C:\\Windows\\System32\\drivers\\on.sys", "on"}, bits32);
  EXPECT_EQ(on.out, "wow64 1\nwritten 4\n");
  EXPECT_TRUE(std::filesystem::exists(HostC("Windows/SysWOW64/drivers/on.sys")));
  EXPECT_FALSE(std::filesystem::exists(HostC("Windows/System32/drivers/on.sys")));

  auto off = RunProgram({WIN32_PROBE, "wow64", "C:\\Windows\\System32\\drivers\\off.sys", "off"}, bits32);
  EXPECT_EQ(off.out, "wow64 1\nswitch 1\nwritten 4\n");
  EXPECT_TRUE(std::filesystem::exists(HostC("Windows/System32/drivers/off.sys")));
  EXPECT_FALSE(std::filesystem::exists(HostC("Windows/SysWOW64/drivers/off.sys")));

  // The redirection works on the kernel's name: the "\\?\" and "\??\" forms are redirected too.
  for (const char* name :
       {"\\\\?\\C:\\Windows\\System32\\drivers\\q.sys", "\\??\\c:\\windows\\system32\\drivers\\k.sys"}) {
    EXPECT_EQ(RunProgram({WIN32_PROBE, "wow64", name, "on"}, bits32).out, "wow64 1\nwritten 4\n") << name;
  }
  EXPECT_TRUE(std::filesystem::exists(HostC("Windows/SysWOW64/drivers/q.sys")));
  EXPECT_TRUE(std::filesystem::exists(HostC("Windows/SysWOW64/drivers/k.sys")));
  EXPECT_FALSE(std::filesystem::exists(HostC("Windows/System32/drivers/q.sys")));

  // A 64-bit process is not under WOW64: no redirection, and no switch.
  auto native = RunProgram({WIN32_PROBE, "wow64", "C:\\Windows\\System32\\drivers\\n.sys", "off"});
  EXPECT_EQ(native.out, "wow64 0\nswitch 0\nwritten 4\n");
  EXPECT_TRUE(std::filesystem::exists(HostC("Windows/System32/drivers/n.sys")));
}

}  // namespace
}  // namespace tarn::win32::test
