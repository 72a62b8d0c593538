// win32_probe: a small Win32 program the tests run as a real process. Each
// command prints its results on standard output, one value per line.
//
//   msgbox <type> <caption|-> <text> [n]  MessageBoxA n times; prints each answer id
//   resource <type> <name>                FindResourceA..SizeofResource; prints size and bytes
//   version <file> <query>                GetFileVersionInfo + VerQueryValueA
//   module                                GetModuleFileNameA of the program
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "msgbox") return MsgBox(argc, argv);
  if (cmd == "resource") return Resource(argc, argv);
  if (cmd == "version") return Version(argc, argv);
  if (cmd == "module") return Module();
  return 2;
}
