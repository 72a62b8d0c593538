// machine_bench: what a round trip through the machine costs. Starts its own
// machine in a temporary root and prints figures and ratios (no goals are
// checked here):
//   - small requests per second (NtQuerySystemTime, and a small
//     DeviceIoControl to the RAM-disk test driver);
//   - 1 MiB reads through the machine from a file on tmpfs and from the RAM
//     disk, against pread of the same file and memcpy of a 1 MiB buffer, in
//     the same run.
//
//   machine_bench [RAMDISK_IMAGE]   (default: the x64 RAM-disk image in ../lib)
//
// The machine is another process: with client and machine on different CPUs
// every transferred byte also crosses between their caches, which costs more
// than the copies themselves. "taskset -c 0 machine_bench" shows the figures
// with both on one CPU (the machine it starts inherits the affinity).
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

#include "nt_name.h"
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

using tarn::test_support::Name;
using tarn::test_support::Widen;

bool SetDword(const std::string& key, const std::u16string& value, ULONG data) {
  Name n(key);
  HANDLE h = nullptr;
  ULONG disposition = 0;
  if (!NT_SUCCESS(NtCreateKey(&h, KEY_ALL_ACCESS, &n.oa, 0, nullptr, 0, &disposition))) return false;
  std::u16string v = value;
  UNICODE_STRING vs{static_cast<USHORT>(v.size() * 2), static_cast<USHORT>(v.size() * 2), v.data()};
  bool ok = NT_SUCCESS(NtSetValueKey(h, &vs, 0, REG_DWORD, &data, sizeof data));
  (void)NtClose(h);
  return ok;
}

int RamDisk(const fs::path& image, double preads, double copies) {
  std::FILE* f = std::fopen(image.c_str(), "rb");
  if (f == nullptr) return 1;
  std::vector<char> bytes;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  const std::string dosPath = "C:\\Windows\\System32\\drivers\\TarnRamBench.sys";
  Name file("\\??\\" + dosPath);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  if (!NT_SUCCESS(NtCreateFile(&h, GENERIC_WRITE | SYNCHRONIZE, &file.oa, &iosb, nullptr, 0, 0, FILE_OVERWRITE_IF,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0)))
    return 1;
  LARGE_INTEGER at{};
  (void)NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, bytes.data(), static_cast<ULONG>(bytes.size()), &at, nullptr);
  (void)NtClose(h);
  if (!SetDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TarnRamBench\\Parameters", u"DiskSize",
                4 * kMiB))
    return 1;
  TARN_SC_HANDLE m = nullptr, svc = nullptr;
  std::u16string path = Widen(dosPath);
  if (TarnOpenSCManager(nullptr, nullptr, 0xF003F, &m) != 0) return 1;
  ULONG e = TarnCreateService(m, u"TarnRamBench", u"TarnRamBench", 0xF01FF, 1, 3, 1, path.c_str(), u"", nullptr,
                              nullptr, nullptr, nullptr, &svc);
  NTSTATUS nt = 0;
  if (e == 0) e = TarnStartService(svc, 0, nullptr, &nt);
  if (e != 0) return 1;

  Name dev("\\Device\\TarnRamDisk0");
  if (!NT_SUCCESS(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &dev.oa, &iosb, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0)))
    return 1;
  // IOCTL_DISK_GET_LENGTH_INFO: answered at once by the driver's dispatch.
  const ULONG getLength = 0x7U << 16 | 0x1U << 14 | 0x17U << 2;
  LONGLONG length = 0;
  double ioctls = PerSecond(20000, [&](int) {
    (void)NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, getLength, nullptr, 0, &length, sizeof length);
  });
  std::vector<char> dst(kMiB);
  double reads = PerSecond(400, [&](int i) {
    LARGE_INTEGER off;
    off.QuadPart = static_cast<LONGLONG>((i % 4) * kMiB);
    (void)NtReadFile(h, nullptr, nullptr, nullptr, &iosb, dst.data(), kMiB, &off, nullptr);
  });
  double small = PerSecond(2000, [&](int i) {
    LARGE_INTEGER off;
    off.QuadPart = 4096 * (i % 16);
    (void)NtReadFile(h, nullptr, nullptr, nullptr, &iosb, dst.data(), 4096, &off, nullptr);
  });
  (void)NtClose(h);
  TARN_SERVICE_STATUS st{};
  (void)TarnControlService(svc, 1, &st);
  (void)TarnDeleteService(svc);
  (void)TarnCloseServiceHandle(svc);
  (void)TarnCloseServiceHandle(m);
  std::printf("small DeviceIoControl round trips: %.0f /s (disk length, RAM disk)\n", ioctls);
  std::printf("4 KiB read from the RAM disk:  %8.0f /s (queued to the driver's worker)\n", small);
  std::printf("1 MiB read from the RAM disk:  %8.0f /s\n", reads);
  std::printf("ratio RAM disk/pread:  %.2f\n", preads > 0 ? reads / preads : 0.0);
  std::printf("ratio RAM disk/memcpy: %.2f\n", copies > 0 ? reads / copies : 0.0);
  return 0;
}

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

  std::u16string name = Widen("\\??\\" + file.string());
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

  // The RAM disk: installed as the front-end installs its driver.
  fs::path image = argc > 1 ? fs::path(argv[1])
                            : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" / "tarn_ramdisk64.so";
  if (RamDisk(image, preads, copies) != 0) std::printf("RAM disk: not measured (%s)\n", image.c_str());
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
