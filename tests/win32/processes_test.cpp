// CreateProcessA and ShellExecuteExA start host programs with the
// arguments as a vector: the browser path maps to the URL opener.
#include "machine_fixture.h"

namespace tarn::win32::test {
namespace {

using ProcessesTest = MachineTest;

TEST_F(ProcessesTest, BrowserPathStartsTheUrlOpenerWithItsArguments) {
  const std::string args_file = root_ + "/args.txt";
  // The probe takes the place of the URL opener, so no browser starts. Both variables must be set
  // before the process is created.
  setenv("TARNVALE_URL_OPENER", WIN32_PROBE, 1);
  setenv("TARNVALE_PROBE_ARGS_FILE", args_file.c_str(), 1);
  // The command line parameter is not const, so it needs a writable array. The URL holds ; and
  // $(x), which a shell would act on.
  char line[] = "\"C:\\Program Files\\Internet Explorer\\IEXPLORE.EXE\" http://example.com/?a=1;b=$(x)";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi))
      << GetLastError();
  // The arguments file is read only after the process ends, when its text is complete.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(CloseHandle(pi.hThread));
  EXPECT_TRUE(CloseHandle(pi.hProcess));
  EXPECT_EQ(ReadHost(args_file), "http://example.com/?a=1;b=$(x)\n");  // one argument, no shell

  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  // This flag makes ShellExecuteExA hand back a process handle, which the caller must close.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = "https://example.org/x y";
  info.nShow = SW_SHOW;
  ASSERT_TRUE(ShellExecuteExA(&info)) << GetLastError();
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  // The probe appends to its file, so the first URL is still there. The space in the second does
  // not split it into two arguments.
  EXPECT_EQ(ReadHost(args_file), "http://example.com/?a=1;b=$(x)\nhttps://example.org/x y\n");
  unsetenv("TARNVALE_PROBE_ARGS_FILE");
  unsetenv("TARNVALE_URL_OPENER");
}

TEST_F(ProcessesTest, MachineSettingsMapProgramsAndDrives) {
  const std::string args_file = root_ + "/args.txt";
  WriteHost(root_ + "/programs.ini", std::string("[Programs]\r\nC:\\Tools\\Viewer.exe=") + WIN32_PROBE + "\r\n");
  setenv("TARNVALE_PROBE_ARGS_FILE", args_file.c_str(), 1);
  setenv("TARNVALE_FILE_OPENER", WIN32_PROBE, 1);
  // The program's path differs in case from its entry in programs.ini and must still match. Double
  // quotes group words and are removed, while single quotes, ; and | arrive as plain text.
  char line[] = "c:\\tools\\viewer.EXE \"two words\" 'x' ; |";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(ReadHost(args_file), "two words\n'x'\n;\n|\n");

  // A drive opens the host folder that shows it: C: is the C: volume's folder.
  std::filesystem::remove(args_file);
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = "C:\\";
  ASSERT_TRUE(ShellExecuteExA(&info)) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  const std::string shown = ReadHost(args_file);
  ASSERT_FALSE(shown.empty());
  // The last character is the newline after the argument, and the assertion above keeps the
  // subtraction from wrapping on empty text. equivalent compares the folders themselves, so
  // different spellings of one path are accepted.
  EXPECT_TRUE(std::filesystem::equivalent(shown.substr(0, shown.size() - 1), HostC(""))) << shown;
  info.lpFile = "W:";  // a letter nothing shows
  EXPECT_FALSE(ShellExecuteExA(&info));
  unsetenv("TARNVALE_FILE_OPENER");
  unsetenv("TARNVALE_PROBE_ARGS_FILE");
}

TEST_F(ProcessesTest, ProgramsThatCannotStartFailQuietly) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  char line[] = "C:\\Tools\\nothing.exe arg";
  EXPECT_FALSE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // The failed call must leave the zeroed structure without a process handle, so there is nothing
  // to close.
  EXPECT_EQ(pi.hProcess, nullptr);
  // This time the program is a host path given as the application name, with no command line at
  // all.
  const std::string missing = root_ + "/no-such-program";
  EXPECT_FALSE(CreateProcessA(missing.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  SHELLEXECUTEINFOA info{};
  // The structure's size is checked first: one byte less than the real size is a bad parameter.
  info.cbSize = sizeof info - 1;
  EXPECT_FALSE(ShellExecuteExA(&info));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace tarn::win32::test
