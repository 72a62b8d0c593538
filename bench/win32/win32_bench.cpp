// win32_bench: what the user-mode API adds to the machine's system services.
// Starts its own machine in a temporary root and prints, from the same run:
//   - 64 KiB reads with ReadFile against NtReadFile on the same handle;
//   - opens and closes with CreateFileA / CloseHandle against NtCreateFile /
//     NtClose of the same name;
//   - GetPrivateProfileStringA lookups in a 50-key settings file (each reads
//     the file through the machine, as Windows' uncached profile calls do).
// Each figure is the median of five blocks after a warm-up. No goals are
// checked here.
#include <windows.h>

#include <ntsyscall.h>
#include <nt_name.h>
#include <tarnclient.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Calls per second: the median of five blocks of n/5 calls each, after a
// warm-up block.
template <typename F>
double PerSecond(int n, F&& f) {
  const int block = n / 5 > 0 ? n / 5 : 1;
  for (int i = 0; i < block; ++i) f(i);
  std::vector<double> rates;
  for (int b = 0; b < 5; ++b) {
    const auto t0 = Clock::now();
    for (int i = 0; i < block; ++i) f(b * block + i);
    rates.push_back(block / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(rates.begin(), rates.end());
  return rates[2];
}

using tarn::test_support::Name;

}  // namespace

int main() {
  std::string root = (fs::temp_directory_path() / "tarn-w32-bench-XXXXXX").string();
  if (!mkdtemp(root.data())) return 1;
  setenv("TARNVALE_MACHINE", root.c_str(), 1);
  setenv("TARNVALE_MACHINE_EXE", MACHINE_EXE, 1);
  if (!NT_SUCCESS(TarnConnect())) {
    std::fprintf(stderr, "win32_bench: the machine does not start\n");
    return 1;
  }

  const std::string file = root + "/data.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const DWORD block = 64 * 1024;
  std::vector<char> buf(block);
  HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  const int reads = 2000;
  // Once untimed, so that neither side pays for the first touches.
  for (int i = 0; i < 256; ++i) {
    DWORD got = 0;
    ReadFile(h, buf.data(), block, &got, nullptr);
  }
  const double win32_reads = PerSecond(reads, [&](int i) {
    DWORD got = 0;
    if (i % 256 == 0) SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    ReadFile(h, buf.data(), block, &got, nullptr);
  });
  const double nt_reads = PerSecond(reads, [&](int i) {
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(i % 256) * block;
    (void)NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buf.data(), block, &at, nullptr);
  });
  CloseHandle(h);
  std::printf("64 KiB reads:   ReadFile %8.0f/s (%6.1f MiB/s)   NtReadFile %8.0f/s   ratio %.2f\n", win32_reads,
              win32_reads * block / (1 << 20), nt_reads, win32_reads / nt_reads);

  const int opens = 2000;
  const double win32_opens = PerSecond(opens, [&](int) {
    HANDLE f = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    CloseHandle(f);
  });
  Name nt_name("\\??\\" + file);
  const double nt_opens = PerSecond(opens, [&](int) {
    HANDLE f = nullptr;
    IO_STATUS_BLOCK iosb{};
    if (NT_SUCCESS(NtOpenFile(&f, GENERIC_READ | SYNCHRONIZE, &nt_name.oa, &iosb, FILE_SHARE_READ,
                              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE)))
      (void)NtClose(f);
  });
  std::printf("open + close:   CreateFileA %8.0f/s   NtOpenFile %8.0f/s   ratio %.2f\n", win32_opens, nt_opens,
              win32_opens / nt_opens);

  const std::string ini = root + "/autorun.ini";
  {
    std::ofstream out(ini, std::ios::binary);
    out << "[Auto]\r\n";
    for (int i = 0; i < 50; ++i) out << i << "=X:;C:\\images\\disk" << i << ".img\r\n";
  }
  char value[260];
  const double lookups = PerSecond(500, [&](int i) {
    GetPrivateProfileStringA("Auto", std::to_string(i % 50).c_str(), "", value, sizeof value, ini.c_str());
  });
  std::printf("profile lookup: GetPrivateProfileStringA %8.0f/s   (%.2f open+close per lookup time)\n", lookups,
              win32_opens / lookups);

  TarnDisconnect();
  const std::string stop = std::string(MACHINE_EXE) + " stop >/dev/null";
  if (std::system(stop.c_str()) != 0) std::fprintf(stderr, "win32_bench: the machine did not stop\n");
  fs::remove_all(root);
  return 0;
}
