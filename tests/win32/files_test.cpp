// Files and paths through a machine: name resolution, the file pointer,
// dispositions, share modes between two processes, bad handles.
#include "machine_fixture.h"

namespace tarn::win32::test {
namespace {

using FilesTest = MachineTest;

HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileA(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string ReadAll(const std::string& name) {
  HANDLE h = Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
  std::string out;
  char buf[256];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) out.append(buf, got);
  CloseHandle(h);
  return out;
}

bool WriteAll(const std::string& name, const std::string& text) {
  HANDLE h = Open(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD wrote = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
  CloseHandle(h);
  return ok && wrote == text.size();
}

TEST_F(FilesTest, NamesResolveToTheSameFile) {
  ASSERT_TRUE(WriteAll("C:\\probe.txt", "on C"));
  EXPECT_EQ(ReadHost(HostC("probe.txt")), "on C");
  // current-directory-relative and drive-relative, after moving to C:'s root
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Windows"));
  char cwd[MAX_PATH];
  ASSERT_EQ(GetCurrentDirectoryA(sizeof cwd, cwd), 10u);
  EXPECT_STREQ(cwd, "C:\\Windows");
  EXPECT_EQ(ReadAll("..\\probe.txt"), "on C");
  EXPECT_EQ(ReadAll("\\probe.txt"), "on C");
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\"));
  ASSERT_EQ(GetCurrentDirectoryA(sizeof cwd, cwd), 3u);
  EXPECT_STREQ(cwd, "C:\\");  // a drive's root ends in a backslash
  EXPECT_EQ(ReadAll("probe.txt"), "on C");
  EXPECT_EQ(ReadAll("C:probe.txt"), "on C");
  EXPECT_EQ(ReadAll("C:\\\\probe.txt"), "on C");
  // a host path
  const std::string host = root_ + "/host.txt";
  ASSERT_TRUE(WriteAll(host, "on the host"));
  EXPECT_EQ(ReadHost(host), "on the host");
  EXPECT_EQ(ReadAll(root_ + "\\.\\sub\\..\\host.txt"), "on the host");
  // the volume of a letter
  HANDLE v = Open("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  if (v != INVALID_HANDLE_VALUE) CloseHandle(v);
}

TEST_F(FilesTest, TheProcessStartsInTheHostCurrentDirectory) {
  // A fresh process: its current directory is the host's, as a host path.
  auto r = RunProgram({WIN32_PROBE, "cwd"});
  EXPECT_EQ(r.out, std::filesystem::current_path().string() + "\n");
  // Too small a buffer: the size needed, nothing written.
  char cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
  ASSERT_GT(n, 0u);
  char small[4] = {'#', '#', '#', '#'};
  if (n + 1 > sizeof small) {
    EXPECT_EQ(GetCurrentDirectoryA(sizeof small, small), n + 1);
    EXPECT_EQ(small[0], '#');
  }
  EXPECT_EQ(GetCurrentDirectoryA(0, nullptr), n + 1);
}

TEST_F(FilesTest, PointerReadsAndWrites) {
  const std::string name = "C:\\pointer.bin";
  HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));  // a new file
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  char buf[8] = {};
  ASSERT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "234");
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 5u);  // the read moved the pointer
  LARGE_INTEGER at, now;
  at.QuadPart = -4;
  ASSERT_TRUE(SetFilePointerEx(h, at, &now, FILE_END));
  EXPECT_EQ(now.QuadPart, 6);
  ASSERT_TRUE(ReadFile(h, buf, 8, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "6789");
  ASSERT_TRUE(ReadFile(h, buf, 8, &n, nullptr));  // at the end: success, no bytes
  EXPECT_EQ(n, 0u);
  // A pointer before the start is refused and left where it was.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
  // Without a high part, a pointer beyond 32 bits is refused, not made.
  LONG high = 1;
  ASSERT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), 0u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  at.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(h, at, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, 1LL << 32);
  // 64-bit positions through the high part
  high = 1;
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  at.QuadPart = 0;
  ASSERT_TRUE(SetFilePointerEx(h, at, &now, FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, (1LL << 32) + 16);
  EXPECT_EQ(GetFileSize(h, nullptr), 10u);
  ASSERT_TRUE(CloseHandle(h));
}

TEST_F(FilesTest, DispositionsAndTheirErrors) {
  struct Case {
    DWORD disposition;
    bool exists_before;
    bool opens;
    DWORD error;
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS},        {CREATE_NEW, true, false, ERROR_FILE_EXISTS},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS},     {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND}, {OPEN_EXISTING, true, true, ERROR_SUCCESS},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS},       {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS},  {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    const std::string name = "C:\\disp.txt";
    DeleteFileA(name.c_str());
    if (c.exists_before) {
      ASSERT_TRUE(WriteAll(name, "old"));
    }
    HANDLE h = Open(name, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.disposition << " " << c.exists_before;
    EXPECT_EQ(GetLastError(), c.error) << c.disposition << " " << c.exists_before;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  EXPECT_EQ(Open("C:\\nowhere\\f.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(Open("C:\\Windows", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));  // a folder is no file
  ASSERT_TRUE(WriteAll("C:\\disp.txt", "x"));
  ASSERT_TRUE(DeleteFileA("C:\\disp.txt"));
  EXPECT_FALSE(DeleteFileA("C:\\disp.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA("C:\\disp.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(GetFileAttributesA("C:\\Windows") & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FilesTest, ShareModesHoldBetweenTwoProcesses) {
  const std::string name = "C:\\shared.txt";
  ASSERT_TRUE(WriteAll(name, "shared"));
  HeldTool holder({WIN32_PROBE, "hold", name, std::to_string(GENERIC_READ), std::to_string(FILE_SHARE_READ)});
  ASSERT_EQ(holder.ReadLine().rfind("ok ", 0), 0u);
  struct Case {
    DWORD access, share;
    bool opens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},  // the holder shares reading only
      {GENERIC_READ, FILE_SHARE_WRITE, false},                     // the holder reads, we do not share it
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  for (const auto& c : cases) {
    HANDLE h = Open(name, c.access, c.share, OPEN_EXISTING);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.access << "/" << c.share;
    if (h == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    } else {
      CloseHandle(h);
    }
  }
  EXPECT_EQ(holder.Wait(), 0);
  HANDLE h = Open(name, GENERIC_WRITE, 0, OPEN_EXISTING);  // the holder is gone: free again
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

TEST_F(FilesTest, BadHandlesAndBadInput) {
  // A handle of another process means nothing here.
  HeldTool holder({WIN32_PROBE, "hold", "C:\\other.txt", std::to_string(GENERIC_READ | GENERIC_WRITE), "0"});
  const std::string line = holder.ReadLine();
  ASSERT_EQ(line.rfind("ok ", 0), 0u) << line;
  HANDLE foreign = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(line.substr(3))));
  char buf[4];
  DWORD n = 7;
  EXPECT_FALSE(ReadFile(foreign, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(CloseHandle(foreign));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  holder.Wait();

  // A closed handle, and a handle of the wrong kind.
  HANDLE h = Open("C:\\mine.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(SetFilePointer(INVALID_HANDLE_VALUE, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(ReadFile(m, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DeviceIoControl(m, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(m);

  // Over-long names and bad parameters.
  const std::string long_name = "C:\\" + std::string(400, 'x');
  EXPECT_EQ(Open(long_name, GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(Open("C:\\x", GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Open("", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(DeleteFileA(long_name.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE));
}

// Whether the named mutex is gone (a create makes it anew) once the other
// processes that held it have ended. The machine ends a client's process
// when it sees the client's connection close, which may come a moment after
// the host process's exit was seen here: ask until the name is gone, for at
// most a minute (a hang guard, not a timing check).
bool MutexNameGoesAway(const char* name) {
  const ULONGLONG deadline = GetTickCount64() + 60000;
  for (;;) {
    HANDLE m = CreateMutexA(nullptr, FALSE, name);
    if (m == nullptr) return false;
    const DWORD error = GetLastError();
    CloseHandle(m);
    if (error == ERROR_SUCCESS) return true;
    if (error != ERROR_ALREADY_EXISTS || GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

TEST_F(FilesTest, FoldersAndMutexes) {
  char dir[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryA(dir, sizeof dir), 10u);
  EXPECT_STREQ(dir, "C:\\Windows");
  char small[5] = {'#', '#', '#', '#', '#'};
  EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), 11u);
  EXPECT_EQ(small[0], '#');

  HANDLE a = CreateMutexA(nullptr, FALSE, "Tarnvale");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  // Another process finds it existing while this one holds it...
  EXPECT_EQ(RunProgram({WIN32_PROBE, "mutex", "Tarnvale"}).out, "183\n");
  ASSERT_TRUE(CloseHandle(a));
  // ... and a mutex of a process that ended is gone with it: here the
  // probe's handle, which kept the name after this process closed its own.
  ASSERT_TRUE(MutexNameGoesAway("Tarnvale"));
  {
    HeldTool holder({WIN32_PROBE, "mutex", "Tarnvale"});
    EXPECT_EQ(holder.ReadLine(), "0");
    HANDLE b = CreateMutexA(nullptr, FALSE, "Tarnvale");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    CloseHandle(b);
  }
  EXPECT_TRUE(MutexNameGoesAway("Tarnvale"));
}

}  // namespace
}  // namespace tarn::win32::test
