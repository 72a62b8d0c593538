// win32_probe: a small Win32 program the tests run as a real process. Each
// command prints its results on standard output, one value per line.
//
//   msgbox <type> <caption|-> <text> [n]  MessageBoxA n times; prints each answer id
//   resource <type> <name>                FindResourceA..SizeofResource; prints size and bytes
//   version <file> <query>                GetFileVersionInfo + VerQueryValueA
//   module                                GetModuleFileNameA of the program
//   cwd                                   GetCurrentDirectoryA
//   rights                                what a process may do: an HKLM value write, an HKLM read,
//                                         the service manager for connecting and for all access
//   as-user <uid> <command> ...           runs the command as that host user (needs root)
//   hold <file> <access> <share>          opens the file (OPEN_ALWAYS), prints "ok <handle>"
//                                         or "error <code>", keeps it open until stdin ends
//   mutex <name>                          CreateMutexA; prints the last error; holds like hold
//   wow64 <file> <on|off>                 IsWow64Process and the redirection switch, looked up
//                                         by name in kernel32, then writes the file
// With TARNVALE_PROBE_ARGS_FILE set, the probe only appends its arguments to
// that file, one per line (it then stands in for a host program).
#include <windows.h>

#include <grp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int Dispatch(int argc, char** argv);

namespace {

int MsgBox(int argc, char** argv) {
  if (argc < 5) return 2;
  const UINT type = static_cast<UINT>(std::strtoul(argv[2], nullptr, 0));
  const char* caption = std::strcmp(argv[3], "-") == 0 ? nullptr : argv[3];
  const int count = argc > 5 ? std::atoi(argv[5]) : 1;
  for (int i = 0; i < count; ++i) std::printf("%d\n", MessageBoxA(nullptr, argv[4], caption, type));
  return 0;
}

int Resource(int argc, char** argv) {
  if (argc < 4) return 2;
  HRSRC r = FindResourceA(nullptr, argv[3], argv[2]);
  if (!r) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  HGLOBAL g = LoadResource(nullptr, r);
  const void* p = LockResource(g);
  const DWORD size = SizeofResource(nullptr, r);
  std::printf("%lu\n", static_cast<unsigned long>(size));
  std::fwrite(p, 1, size, stdout);
  FreeResource(g);
  return 0;
}

int Version(int argc, char** argv) {
  if (argc < 4) return 2;
  DWORD handle = 1;
  const DWORD size = GetFileVersionInfoSizeA(argv[2], &handle);
  if (size == 0) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(argv[2], handle, size, block.data())) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  void* value = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(block.data(), argv[3], &value, &len)) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  if (std::strcmp(argv[3], "\\VarFileInfo\\Translation") == 0) {
    const WORD* t = static_cast<const WORD*>(value);
    std::printf("%04x%04x\n", t[0], t[1]);
  } else if (std::strcmp(argv[3], "\\") == 0) {
    const auto* f = static_cast<const VS_FIXEDFILEINFO*>(value);
    std::printf("%08lx %08lx\n", static_cast<unsigned long>(f->dwFileVersionMS),
                static_cast<unsigned long>(f->dwFileVersionLS));
  } else {
    std::printf("%s\n", static_cast<const char*>(value));
  }
  return 0;
}

int Module() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return 1;
  std::printf("%s\n", path);
  return 0;
}

void WaitForStdinEnd() {
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

int Hold(int argc, char** argv) {
  if (argc < 5) return 2;
  const DWORD access = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0));
  const DWORD share = static_cast<DWORD>(std::strtoul(argv[4], nullptr, 0));
  HANDLE h = CreateFileA(argv[2], access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
    return 1;
  }
  std::printf("ok %llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
  std::fflush(stdout);
  WaitForStdinEnd();
  CloseHandle(h);
  return 0;
}

int Mutex(int argc, char** argv) {
  if (argc < 3) return 2;
  HANDLE h = CreateMutexA(nullptr, FALSE, argv[2]);
  std::printf("%lu\n", h ? static_cast<unsigned long>(GetLastError()) : 99999ul);
  std::fflush(stdout);
  WaitForStdinEnd();
  return 0;
}

typedef BOOL(WINAPI* IsWow64ProcessFn)(HANDLE, PBOOL);
typedef BOOLEAN(WINAPI* EnableRedirectionFn)(BOOLEAN);

int Wow64(int argc, char** argv) {
  if (argc < 4) return 2;
  HMODULE k = GetModuleHandleA("kernel32");
  auto is_wow64 = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(k, "IsWow64Process"));
  auto enable = reinterpret_cast<EnableRedirectionFn>(GetProcAddress(k, "Wow64EnableWow64FsRedirection"));
  BOOL wow64 = FALSE;
  if (!is_wow64 || !enable || !is_wow64(GetCurrentProcess(), &wow64)) return 3;
  std::printf("wow64 %d\n", wow64);
  if (std::strcmp(argv[3], "off") == 0) std::printf("switch %d\n", enable(FALSE));
  HANDLE h = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  DWORD wrote = 0;
  WriteFile(h, "data", 4, &wrote, nullptr);
  CloseHandle(h);
  if (std::strcmp(argv[3], "off") == 0) enable(TRUE);
  std::printf("written %lu\n", static_cast<unsigned long>(wrote));
  return 0;
}

int Rights() {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG write = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TarnvaleProbe", 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_WRITE, nullptr, &key, &disposition);
  if (write == ERROR_SUCCESS) {
    const DWORD one = 1;
    write = RegSetValueExA(key, "Probe", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
  }
  const LONG read = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &key);
  if (read == ERROR_SUCCESS) RegCloseKey(key);
  SC_HANDLE connect = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  const DWORD connect_error = connect ? 0 : GetLastError();
  if (connect) CloseServiceHandle(connect);
  SC_HANDLE all = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  const DWORD all_error = all ? 0 : GetLastError();
  if (all) CloseServiceHandle(all);
  std::printf("%ld %ld %lu %lu\n", static_cast<long>(write), static_cast<long>(read),
              static_cast<unsigned long>(connect_error), static_cast<unsigned long>(all_error));
  return 0;
}

int AsUser(int argc, char** argv) {
  if (argc < 4) return 2;
  const uid_t uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 4;
  return Dispatch(argc - 2, argv + 2);
}

int RecordArguments(const char* file, int argc, char** argv) {
  FILE* f = std::fopen(file, "a");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}

}  // namespace

int Dispatch(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "msgbox") return MsgBox(argc, argv);
  if (cmd == "resource") return Resource(argc, argv);
  if (cmd == "version") return Version(argc, argv);
  if (cmd == "module") return Module();
  if (cmd == "cwd") {
    char dir[MAX_PATH];
    if (GetCurrentDirectoryA(sizeof dir, dir) == 0) return 1;
    std::printf("%s\n", dir);
    return 0;
  }
  if (cmd == "hold") return Hold(argc, argv);
  if (cmd == "mutex") return Mutex(argc, argv);
  if (cmd == "wow64") return Wow64(argc, argv);
  if (cmd == "rights") return Rights();
  if (cmd == "as-user") return AsUser(argc, argv);
  return 2;
}

int main(int argc, char** argv) {
  if (const char* args_file = std::getenv("TARNVALE_PROBE_ARGS_FILE")) return RecordArguments(args_file, argc, argv);
  return Dispatch(argc, argv);
}
