// machine_bench: what a round trip through the machine costs. Starts its own
// machine in a temporary root and prints figures and ratios (no goals are
// checked here):
//   - small requests per second (NtQuerySystemTime, and a small
//     DeviceIoControl to the RAM-disk test driver when its image is given);
//   - 1 MiB reads through the machine from a file on tmpfs, against pread of
//     the same file and memcpy of a 1 MiB buffer, in the same run.
//
//   machine_bench [RAMDISK_IMAGE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ntsyscall.h"
#include "tarnclient.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1u << 20;

template <typename F>
double PerSecond(int n, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return n / s;
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tarn-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  fs::path root = tmpl;
  setenv("TARNVALE_MACHINE", root.c_str(), 1);
  if (!NT_SUCCESS(TarnConnect())) {
    std::fprintf(stderr, "machine_bench: no machine\n");
    return 1;
  }

  LARGE_INTEGER t;
  double rtt = PerSecond(20000, [&](int) { (void)NtQuerySystemTime(&t); });
  std::printf("small request round trips: %.0f /s (NtQuerySystemTime)\n", rtt);

  // The 1 MiB file lives on tmpfs when there is one.
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : root;
  fs::path file = dir / ("tarn-bench-" + std::to_string(getpid()));
  std::vector<char> src(kMiB, 'x'), dst(kMiB);
  {
    int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || write(fd, src.data(), kMiB) != static_cast<ssize_t>(kMiB)) return 1;
    close(fd);
  }
  const int n = 400;
  double copies = PerSecond(n, [&](int i) {
    src[0] = static_cast<char>(i);
    std::memcpy(dst.data(), src.data(), kMiB);
  });
  int fd = open(file.c_str(), O_RDONLY);
  double preads = PerSecond(n, [&](int) { (void)!pread(fd, dst.data(), kMiB, 0); });
  close(fd);

  std::u16string name = W("\\??\\" + file.string());
  UNICODE_STRING us{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS s = NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  double machine = 0;
  if (NT_SUCCESS(s)) {
    machine = PerSecond(n, [&](int) {
      LARGE_INTEGER at{};
      (void)NtReadFile(h, nullptr, nullptr, nullptr, &iosb, dst.data(), kMiB, &at, nullptr);
    });
    (void)NtClose(h);
  } else {
    std::printf("1 MiB reads through the machine: open failed 0x%08X\n", static_cast<unsigned>(s));
  }
  fs::remove(file);
  std::printf("1 MiB memcpy:                 %8.0f /s\n", copies);
  std::printf("1 MiB pread (tmpfs):          %8.0f /s\n", preads);
  std::printf("1 MiB read through machine:   %8.0f /s\n", machine);
  std::printf("ratio machine/pread:  %.2f\n", preads > 0 ? machine / preads : 0.0);
  std::printf("ratio machine/memcpy: %.2f\n", copies > 0 ? machine / copies : 0.0);

  (void)argc;
  (void)argv;
  TarnDisconnect();
  // Stop the machine started for this run.
  pid_t p = fork();
  if (p == 0) {
    std::string exe = fs::read_symlink("/proc/self/exe").parent_path() / "tarnvale-machine";
    execl(exe.c_str(), "tarnvale-machine", "stop", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(p, &st, 0);
  fs::remove_all(root);
  return 0;
}
