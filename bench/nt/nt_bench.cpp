// Figures of the kernel's request path in one process: how a 1 MiB read
// through the I/O manager and a driver's worker compares with memcpy and
// with pread of a tmpfs file, and how many small requests go through per
// second. Prints ratios measured in the same run, medians of five blocks
// after a warm-up.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ntddk.h"
#include "ntsyscall.h"
#include "ramdisk/ramdisk.h"
#include "tarn/kernel.h"

namespace tk = tarn::kernel;

namespace {

// Seconds for `rounds` calls: the median of five blocks of a fifth of them
// each, after a warm-up.
double SecondsFor(int rounds, const std::function<void()>& fn) {
  // Fewer than five rounds still give blocks of one call. With 400 rounds a block is 80 calls: 80
  // to warm up, then five timed blocks of 80.
  const int block = rounds / 5 > 0 ? rounds / 5 : 1;
  for (int i = 0; i < block; ++i) fn();  // warm
  std::vector<double> blocks;
  for (int b = 0; b < 5; ++b) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < block; ++i) fn();
    blocks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(blocks.begin(), blocks.end());
  // blocks[2] is the median after the sort, scaled from one block back to the full count: for 400
  // rounds, 80-call block time times 400 / 80. Callers can therefore divide by their own rounds.
  return blocks[2] * rounds / block;
}

// Lengths are in bytes, two per UTF-16 unit, without the terminator. The result points into s, so
// s must outlive it and must not be resized meanwhile.
UNICODE_STRING Us(std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2), s.data()};
}

bool SetValue(const std::u16string& key, const std::u16string& name, ULONG value) {
  // Us needs a mutable string, so the const arguments are copied into locals that live until the
  // calls are done.
  std::u16string k = key, n = name;
  UNICODE_STRING ku = Us(k), nu = Us(n);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &ku, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE h = nullptr;
  if (!NT_SUCCESS(tk::NtCreateKey(&h, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, nullptr))) return false;
  bool ok = NT_SUCCESS(tk::NtSetValueKey(h, &nu, 0, REG_DWORD, &value, sizeof value));
  (void)tk::NtClose(h);
  return ok;
}

}  // namespace

int main() {
  std::string templ = (std::filesystem::temp_directory_path() / "tarn-nt-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so root may be taken from templ only afterwards.
  if (!mkdtemp(templ.data())) return 1;
  std::filesystem::path root = templ;
  tk::BootConfig cfg;
  cfg.machineRoot = root;
  cfg.systemVolumeDir = root / "drive_c";
  if (tk::Boot(cfg) != STATUS_SUCCESS) return 1;
  // copy_file creates no directories, and nothing here makes the drivers folder, so the copy has
  // to follow Boot.
  std::filesystem::copy_file(TARN_RAMDISK_X64, cfg.systemVolumeDir / "Windows/System32/drivers/RamDisk.sys");
  const std::u16string key = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\RamDisk";
  // Type goes first so that the service key exists before its Parameters subkey is created.
  // DiskSize is 8 MiB, the span the read loop below wraps at.
  if (!SetValue(key, u"Type", 1) || !SetValue(key + u"\\Parameters", u"DiskSize", 8u << 20)) return 1;
  std::u16string k = key;
  UNICODE_STRING ku = Us(k);
  if (tk::NtLoadDriver(&ku) != STATUS_SUCCESS) {
    fprintf(stderr, "load failed\n%s", tk::DebugLogText().c_str());
    return 1;
  }
  std::u16string dev = u"\\Device\\TarnRamDisk0";
  UNICODE_STRING du = Us(dev);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &du, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE h = nullptr;
  IO_STATUS_BLOCK io{};
  // Synchronous I/O makes each request finish before its call returns, so the loops can share io
  // and dst.
  if (tk::NtCreateFile(&h, GENERIC_READ | GENERIC_WRITE, &oa, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0) != STATUS_SUCCESS)
    return 1;

  const size_t mib = 1 << 20;
  std::vector<char> src(mib, 'x'), dst(mib);
  std::string shm = std::filesystem::exists("/dev/shm") ? "/dev/shm/tarn-nt-bench" : (root / "pread.bin").string();
  { std::ofstream(shm, std::ios::binary).write(src.data(), mib); }
  int fd = open(shm.c_str(), O_RDONLY);
  const int rounds = 400;

  double tMemcpy = SecondsFor(rounds, [&] {
    memcpy(dst.data(), src.data(), mib);
    // Tells the compiler that dst may be read here, so it cannot drop the memcpy as a dead store.
    asm volatile("" : : "r"(dst.data()) : "memory");
  });
  double tPread = SecondsFor(rounds, [&] {
    if (pread(fd, dst.data(), mib, 0) != static_cast<ssize_t>(mib)) abort();
  });
  LONGLONG off = 0;
  double tDisk = SecondsFor(rounds, [&] {
    LARGE_INTEGER o;
    o.QuadPart = off;
    // Walks the whole disk in 1 MiB steps: after the read at 7 MiB, (7 + 1) mod 8 returns to 0, so
    // no read passes the end.
    off = (off + mib) % (8 << 20);
    if (tk::NtReadFile(h, nullptr, nullptr, nullptr, &io, dst.data(), mib, &o, nullptr) != STATUS_SUCCESS) abort();
  });
  const int small = 20000;
  double tIoctl = SecondsFor(small, [&] {
    GET_LENGTH_INFORMATION len;
    if (tk::NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len,
                                  sizeof len) != STATUS_SUCCESS)
      abort();
  });
  double tSmallRead = SecondsFor(small, [&] {
    LARGE_INTEGER o{};
    if (tk::NtReadFile(h, nullptr, nullptr, nullptr, &io, dst.data(), 512, &o, nullptr) != STATUS_SUCCESS) abort();
  });

  // Decimal gigabytes, valid only for timings of `rounds` transfers of 1 MiB: 400 in 0.05 s give
  // about 8.39.
  auto gbps = [&](double t) { return rounds * double(mib) / t / 1e9; };
  printf("1 MiB memcpy:                 %8.2f GB/s\n", gbps(tMemcpy));
  printf("1 MiB pread (tmpfs):          %8.2f GB/s\n", gbps(tPread));
  printf("1 MiB RAM-disk read (kernel): %8.2f GB/s\n", gbps(tDisk));
  // Both sides move the same bytes, so memcpy time over disk time is relative speed: 0.50 means
  // half as fast as memcpy.
  printf("  ratio to memcpy:            %8.2f\n", tMemcpy / tDisk);
  printf("  ratio to pread:             %8.2f\n", tPread / tDisk);
  printf("small DeviceIoControl (answered at once): %10.0f /s\n", small / tIoctl);
  printf("512-byte read (through the worker):       %10.0f /s\n", small / tSmallRead);

  close(fd);
  // In /dev/shm the file lies outside root, where remove_all would not reach it.
  unlink(shm.c_str());
  (void)tk::NtClose(h);
  // The kernel's machine root lies under root, so it shuts down before the tree is deleted.
  tk::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
