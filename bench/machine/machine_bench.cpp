// machine_bench: what a round trip through the machine costs. Starts two
// machines of its own in temporary roots, one whose waits sleep at once
// ("park": TARNVALE_WAIT_SPIN=0, for the machine and its clients) and one
// whose waits poll and spin briefly first ("spin", the default), and prints
// medians of several rounds of each, taken in turn in the same run, with
// their ratios (no goals are checked here):
//   - small requests per second (NtQuerySystemTime, and a small
//     DeviceIoControl to the RAM-disk test driver);
//   - 1 MiB reads through the machine from a file on tmpfs and from the RAM
//     disk, against pread of the same file and memcpy of a 1 MiB buffer; the
//     file by the default way (the lane's pipe on a busy host, else the
//     window's chunks), in the window's chunks (TARNVALE_PIPE_READS=0),
//     through the lane's pipe (=1) and with pipelining off
//     (TARNVALE_PIPELINED_READS=0: one read whose data the client copies
//     out after the reply);
//   - 1 MiB writes through the machine to a file on tmpfs, pipelined (the
//     default) and whole (TARNVALE_PIPELINED_WRITES=0: the client copies
//     all of it into the window before the request goes out), against
//     pwrite of the same file; and 4, 8 and 12 KiB writes of one thread;
//   - the 1 MiB RAM-disk read also whole (TARNVALE_PIPELINED_READS=0) and
//     in chunks (TARNVALE_PIPELINED_DISK_READS=1);
//   - 4 KiB reads from the RAM disk (queued to its worker): per second, the
//     median time of one, and in total from 16 and 32 client processes at
//     once;
//   - 4 KiB reads of the tmpfs file at queue depth 16: one client thread
//     keeping 16 overlapped NtReadFile requests in flight (each with its
//     event), against 16 threads calling pread, and against one synchronous
//     NtReadFile at a time, and against one overlapped read at a time (the
//     caller waits on its event); the same overlapped reads of the RAM disk,
//     and one at a time from 16 and 32 client processes at once;
//   - 4 KiB reads of the tmpfs file from one process with 1, 4 and 16
//     threads at once (each its own handle), over lanes (the default: the
//     threads' calls run at once) and over one connection
//     (TARNVALE_LANES=1: they take turns), against pread from as many
//     threads; and the overlapped reads at depth 16 over one connection;
//   - small request round trips and 4 KiB reads of the tmpfs file with the
//     doorbell (small requests through the window's slot while the
//     machine spins) and without (TARNVALE_DOORBELLS=0: on the socket), in
//     turn;
//   - the request ring's ways in turn: the default, lanes only
//     (TARNVALE_RING=0) and every call made while others run through the
//     ring (TARNVALE_RING_LANES_FIRST=0): 4 KiB RAM-disk reads and small
//     round trips from 1, 4 and 16 threads of one process, and the
//     overlapped reads of the tmpfs file at depth 16.
//   The thread figures above ("default") run with the ring, as programs do.
//
//   machine_bench [--waits | --writes | --reads | --ring] [RAMDISK_IMAGE]   (default: the x64 RAM-disk image in ../lib)
//   --waits: only the overlapped figures and the reads of 16 and 32 clients;
//   --writes: only the write figures; --reads: only the 1 MiB read figures
//   of the tmpfs file; --ring: only the ring's ways
//
// The machine is another process: with client and machine on different CPUs
// every transferred byte also crosses between their caches, which costs more
// than the copies themselves. "taskset -c 0 machine_bench" shows the figures
// with both on one CPU (the machines it starts inherit the affinity; with
// one CPU nothing spins).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "nt_name.h"
#include "ntsyscall.h"
#include "tarnclient.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr int kRounds = 3;
constexpr int kClientReads = 1000;

template <typename F>
double PerSecond(int n, F&& f) {
  for (int i = 0; i < n / 10 + 1; ++i) f(i);  // warm
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return n / s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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

// Installs and starts the RAM-disk driver as the front-end installs its own.
bool InstallRamDisk(const fs::path& image) {
  std::FILE* f = std::fopen(image.c_str(), "rb");
  if (f == nullptr) return false;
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
    return false;
  LARGE_INTEGER at{};
  (void)NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, bytes.data(), static_cast<ULONG>(bytes.size()), &at, nullptr);
  (void)NtClose(h);
  if (!SetDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TarnRamBench\\Parameters", u"DiskSize",
                4 * kMiB))
    return false;
  TARN_SC_HANDLE m = nullptr, svc = nullptr;
  std::u16string path = Widen(dosPath);
  if (TarnOpenSCManager(nullptr, nullptr, 0xF003F, &m) != 0) return false;
  ULONG e = TarnCreateService(m, u"TarnRamBench", u"TarnRamBench", 0xF01FF, 1, 3, 1, path.c_str(), u"", nullptr,
                              nullptr, nullptr, nullptr, &svc);
  NTSTATUS nt = 0;
  if (e == 0) e = TarnStartService(svc, 0, nullptr, &nt);
  if (svc != nullptr) (void)TarnCloseServiceHandle(svc);
  (void)TarnCloseServiceHandle(m);
  return e == 0;
}

// Without `synchronous`, requests with an event overlap.
HANDLE OpenRamDisk(bool synchronous = true) {
  Name dev("\\Device\\TarnRamDisk0");
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  if (!NT_SUCCESS(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &dev.oa, &iosb, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                               synchronous ? FILE_SYNCHRONOUS_IO_NONALERT : 0, nullptr, 0)))
    return nullptr;
  return h;
}

bool Read(HANDLE h, void* buffer, ULONG length, LONGLONG offset) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER off;
  off.QuadPart = offset;
  return NT_SUCCESS(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, length, &off, nullptr));
}

// A 4 KiB read of `h` (opened for asynchronous I/O) with `event`, waited
// for as a program waits for one overlapped request.
bool OverlappedRead(HANDLE h, HANDLE event, void* buffer, LONGLONG offset) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER off;
  off.QuadPart = offset;
  NTSTATUS s = NtReadFile(h, event, nullptr, nullptr, &iosb, buffer, 4096, &off, nullptr);
  if (s == STATUS_PENDING) s = NtWaitForSingleObject(event, FALSE, nullptr) == STATUS_WAIT_0 ? iosb.Status : s;
  return NT_SUCCESS(s);
}

// 4 KiB RAM-disk reads from `clients` processes at once (each its own
// connection, so its own serving thread in the machine), synchronous or
// one overlapped read at a time: reads per second in total, 0 on a failure.
double ConcurrentReads(int clients, bool overlapped = false) {
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return 0;
  std::vector<pid_t> pids;
  for (int c = 0; c < clients; ++c) {
    pid_t p = fork();
    if (p == 0) {
      close(ready[0]);
      close(go[1]);
      HANDLE h = OpenRamDisk(!overlapped);  // a new connection: this is a process of its own
      HANDLE event = nullptr;
      std::vector<char> dst(4096);
      auto readAt = [&](LONGLONG at) {
        return overlapped ? OverlappedRead(h, event, dst.data(), at) : Read(h, dst.data(), 4096, at);
      };
      bool ok =
          h != nullptr &&
          (!overlapped || NT_SUCCESS(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE))) &&
          readAt(0);
      char byte = ok ? 1 : 0;
      (void)!write(ready[1], &byte, 1);
      (void)!read(go[0], &byte, 1);  // end of file: go
      for (int i = 0; ok && i < kClientReads; ++i) ok = readAt(4096 * ((i * 7 + c) % 1024));
      _exit(ok ? 0 : 1);
    }
    pids.push_back(p);
  }
  close(ready[1]);
  close(go[0]);
  bool ok = true;
  for (int c = 0; c < clients; ++c) {
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1 || byte != 1) ok = false;
  }
  auto t0 = Clock::now();
  close(go[1]);
  for (pid_t p : pids) {
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = false;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(ready[0]);
  return ok ? clients * kClientReads / s : 0;
}

constexpr int kDepth = 16;
constexpr int kDepthReads = 8000;

// 4 KiB reads at offsets spread over the first MiB.
LONGLONG SmallOffset(int i) { return 4096LL * ((i * 7) % 256); }

// kDepthReads 4 KiB reads of `file` from kDepth threads calling pread: per second.
double PreadAtDepth(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int d = 0; d < kDepth; ++d)
    threads.emplace_back([fd, d] {
      char buf[4096];
      for (int i = d; i < kDepthReads; i += kDepth) (void)!pread(fd, buf, sizeof buf, SmallOffset(i));
    });
  for (auto& t : threads) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return kDepthReads / s;
}

// kDepthReads 4 KiB reads of `h` (opened for asynchronous I/O), `depth` of
// them in flight at any time, from this one thread: per second, 0 on a failure.
double OverlappedAtDepth(HANDLE h, int depth = kDepth) {
  std::vector<HANDLE> events(depth);
  std::vector<IO_STATUS_BLOCK> iosb(depth);
  std::vector<LARGE_INTEGER> at(depth);
  std::vector<std::vector<char>> bufs(depth, std::vector<char>(4096));
  for (HANDLE& e : events)
    if (!NT_SUCCESS(NtCreateEvent(&e, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE))) return 0;
  int issued = 0, done = 0;
  bool ok = true;
  auto issue = [&](int slot) {
    at[slot].QuadPart = SmallOffset(issued++);
    NTSTATUS s = NtReadFile(h, events[slot], nullptr, nullptr, &iosb[slot], bufs[slot].data(), 4096, &at[slot], nullptr);
    if (s != STATUS_PENDING && !NT_SUCCESS(s)) ok = false;
  };
  auto t0 = Clock::now();
  for (int slot = 0; slot < depth; ++slot) issue(slot);
  while (ok && done < kDepthReads) {
    NTSTATUS w = NtWaitForMultipleObjects(depth, events.data(), WaitAny, FALSE, nullptr);
    if (w < STATUS_WAIT_0 || w >= STATUS_WAIT_0 + depth) break;
    const int slot = w - STATUS_WAIT_0;
    if (!NT_SUCCESS(iosb[slot].Status)) ok = false;
    ++done;
    if (issued < kDepthReads) issue(slot);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (HANDLE e : events) (void)NtClose(e);
  return ok && done == kDepthReads ? kDepthReads / s : 0;
}

// The same reads one at a time, synchronously.
double SynchronousReads(HANDLE h) {
  std::vector<char> buf(4096);
  return PerSecond(kDepthReads, [&](int i) { (void)Read(h, buf.data(), 4096, SmallOffset(i)); });
}

constexpr int kThreadCounts[] = {1, 4, 16};
constexpr int kRingThreadCounts[] = {1, 4, 16};
// Small writes made alone (one thread), in KiB.
constexpr int kSmallWriteKiB[] = {4, 8, 12};

// `threads` threads of this process calling `call(t, i)` `per` times each,
// all at once (after a tenth as many to warm up): calls per second, 0 when
// a call failed.
template <typename Call>
double ThreadedCalls(int threads, int per, Call&& call) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t) {
    all.emplace_back([&, t] {
      for (int i = 0; i < per / 10; ++i)
        if (!call(t, i)) failed = true;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per; ++i)
        if (!call(t, i)) failed = true;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& th : all) th.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return failed ? 0 : threads * per / s;
}

// 4 KiB reads at spread block offsets of `file` from `threads` threads of
// this process at once, each with its own handle (through the machine) or
// descriptor (pread): reads per second in total, 0 on a failure.
double ThreadedReads(const fs::path& file, int threads, bool machine) {
  const int per = machine ? 4000 : 40000;
  std::vector<HANDLE> handles(threads, nullptr);
  std::vector<int> fds(threads, -1);
  bool ok = true;
  for (int t = 0; t < threads; ++t) {
    if (machine) {
      Name name("\\??\\" + file.string());
      IO_STATUS_BLOCK iosb{};
      ok = ok && NT_SUCCESS(NtCreateFile(&handles[t], GENERIC_READ | SYNCHRONIZE, &name.oa, &iosb, nullptr, 0,
                                         FILE_SHARE_READ, FILE_OPEN,
                                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0));
    } else {
      fds[t] = open(file.c_str(), O_RDONLY);
      ok = ok && fds[t] >= 0;
    }
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> all;
  for (int t = 0; ok && t < threads; ++t) {
    all.emplace_back([&, t] {
      std::vector<char> dst(4096);
      auto read = [&](int i) {
        const LONGLONG at = SmallOffset(i + t * 13);
        bool good = machine ? Read(handles[t], dst.data(), 4096, at) : pread(fds[t], dst.data(), 4096, at) == 4096;
        if (!good) failed = true;
      };
      for (int i = 0; i < per / 10; ++i) read(i);  // warm (and open the lanes)
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per; ++i) read(i);
    });
  }
  while (ok && ready.load() < threads) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& th : all) th.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (HANDLE h : handles)
    if (h != nullptr) (void)NtClose(h);
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return ok && !failed ? threads * per / s : 0;
}

enum Figure {
  kRoundTrips,
  kMemcpy,
  kPread,
  kMachineRead,
  kIoctls,
  kSmallReads,
  kSmallReadUs,
  kRamDiskRead,
  kClients16,
  kClients32,
  kMachineReadWhole,
  kPreadDepth,
  kOverlappedDepth,
  kSyncSmallReads,
  kOverlappedRamDisk,
  kOverlappedDepthOne,
  kDoorTrips,
  kSocketTrips,
  kDoorReads,
  kSocketReads,
  kPwrite,
  kMachineWrite,
  kMachineWriteWhole,
  kRamDiskReadWhole,
  kRamDiskReadChunks,
  kOverlappedQd1,
  kOverlappedClients16,
  kOverlappedClients32,
  kMachineReadChunks,
  kMachineReadPipe,
  kThreads,                                           // lanes, per thread count
  kThreadsOne = kThreads + std::size(kThreadCounts),  // one connection
  kThreadsPread = kThreadsOne + std::size(kThreadCounts),
  // Ring figures in three ways: the default (ring and lanes), lanes only,
  // the ring without lanes first.
  kRingDepth = kThreadsPread + std::size(kThreadCounts),  // overlapped QD 16, per way
  kRingDiskReads = kRingDepth + 3,                        // per way and ring thread count
  kRingTrips = kRingDiskReads + 3 * std::size(kRingThreadCounts),
  kSmallWrites = kRingTrips + 3 * std::size(kRingThreadCounts),  // per small write size
  kFigures = kSmallWrites + std::size(kSmallWriteKiB)
};

// One round of every figure against the machine of $TARNVALE_MACHINE, in
// this (child) process; the first round of a machine installs the RAM disk.
bool Write(HANDLE h, const void* buffer, ULONG length, LONGLONG offset) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER off;
  off.QuadPart = offset;
  return NT_SUCCESS(
      NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(buffer), length, &off, nullptr));
}

// The write figures: 1 MiB pwrite of the file, then 1 MiB through the
// machine, pipelined and whole in turn, twice each (the better of each
// pair); then small writes of one thread (a call made while no other runs).
void WriteFigures(const fs::path& file, std::vector<double>& out) {
  std::vector<char> src(kMiB, 'w');
  const int n = 400;
  int fd = open(file.c_str(), O_WRONLY);
  out[kPwrite] = PerSecond(n, [&](int i) {
    src[0] = static_cast<char>(i);
    (void)!pwrite(fd, src.data(), kMiB, 0);
  });
  close(fd);
  Name name("\\??\\" + file.string());
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  if (!NT_SUCCESS(NtCreateFile(&h, GENERIC_WRITE | SYNCHRONIZE, &name.oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0)))
    return;
  for (int turn = 0; turn < 4; ++turn) {
    const bool whole = turn % 2 == 1;
    if (whole) setenv("TARNVALE_PIPELINED_WRITES", "0", 1);
    double v = PerSecond(n, [&](int i) {
      src[0] = static_cast<char>(i);
      (void)Write(h, src.data(), kMiB, 0);
    });
    unsetenv("TARNVALE_PIPELINED_WRITES");
    double& f = out[whole ? kMachineWriteWhole : kMachineWrite];
    f = std::max(f, v);
  }
  for (std::size_t k = 0; k < std::size(kSmallWriteKiB); ++k) {
    const ULONG length = static_cast<ULONG>(kSmallWriteKiB[k]) << 10;
    out[kSmallWrites + k] = PerSecond(10000, [&](int i) {
      src[0] = static_cast<char>(i);
      (void)Write(h, src.data(), length, static_cast<LONGLONG>(i % 64) * length);
    });
  }
  (void)NtClose(h);
}

// The ring's three ways in turn, taken when the process connects: the
// default, lanes only (TARNVALE_RING=0), and the ring without lanes first
// (TARNVALE_RING_LANES_FIRST=0: every call made while others run goes
// through the ring); twice each, the better of each pair.
void RingFigures(const fs::path& file, std::vector<double>& out) {
  Name name("\\??\\" + file.string());
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  for (int turn = 0; turn < 6; ++turn) {
    const int way = turn % 3;
    TarnDisconnect();
    if (way == 1) setenv("TARNVALE_RING", "0", 1);
    if (way == 2) setenv("TARNVALE_RING_LANES_FIRST", "0", 1);
    if (NT_SUCCESS(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &name.oa, &iosb, nullptr, 0, FILE_SHARE_READ,
                                FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, 0))) {
      (void)OverlappedAtDepth(h);
      double& f = out[kRingDepth + way];
      f = std::max(f, OverlappedAtDepth(h));
      (void)NtClose(h);
    }
    for (std::size_t k = 0; k < std::size(kRingThreadCounts); ++k) {
      const int threads = kRingThreadCounts[k];
      std::vector<HANDLE> disks(threads, nullptr);
      bool opened = true;
      for (HANDLE& d : disks) opened = opened && (d = OpenRamDisk()) != nullptr;
      std::vector<std::vector<char>> bufs(threads, std::vector<char>(4096));
      double reads = !opened ? 0 : ThreadedCalls(threads, 2000, [&](int th, int i) {
        return Read(disks[th], bufs[th].data(), 4096, 4096 * ((i * 7 + th * 13) % 256));
      });
      for (HANDLE d : disks)
        if (d != nullptr) (void)NtClose(d);
      double trips = ThreadedCalls(threads, 4000, [&](int, int) {
        LARGE_INTEGER now;
        return NT_SUCCESS(NtQuerySystemTime(&now));
      });
      double& r = out[kRingDiskReads + 3 * k + way];
      double& q = out[kRingTrips + 3 * k + way];
      r = std::max(r, reads);
      q = std::max(q, trips);
    }
    unsetenv("TARNVALE_RING");
    unsetenv("TARNVALE_RING_LANES_FIRST");
  }
}

// --waits: only the figures of the client's own waits (the overlapped reads
// and the reads of 16 and 32 clients), for A/B runs of two builds in turn.
bool g_waitsOnly = false;
// --writes: only the write figures.
bool g_writesOnly = false;
// --ring: only the ring's ways.
bool g_ringOnly = false;
// --reads: only the 1 MiB read figures of the tmpfs file (pread, through the
// machine, whole).
bool g_readsOnly = false;

std::vector<double> Round(const fs::path& file, const fs::path& writeFile, const fs::path& ramDiskImage, bool install) {
  std::vector<double> out(kFigures, 0);
  if (!NT_SUCCESS(TarnConnect())) return out;
  if (g_writesOnly) {
    WriteFigures(writeFile, out);
    TarnDisconnect();
    return out;
  }
  if (g_ringOnly) {
    if (!install || InstallRamDisk(ramDiskImage)) RingFigures(file, out);
    TarnDisconnect();
    return out;
  }
  const bool all = !g_waitsOnly;
  const bool reads = all || g_readsOnly;
  LARGE_INTEGER t;
  if (all && !g_readsOnly) out[kRoundTrips] = PerSecond(20000, [&](int) { (void)NtQuerySystemTime(&t); });

  std::vector<char> src(kMiB, 'x'), dst(kMiB);
  const int n = 400;
  if (reads) {
    out[kMemcpy] = PerSecond(n, [&](int i) {
      src[0] = static_cast<char>(i);
      std::memcpy(dst.data(), src.data(), kMiB);
    });
    int fd = open(file.c_str(), O_RDONLY);
    out[kPread] = PerSecond(n, [&](int) { (void)!pread(fd, dst.data(), kMiB, 0); });
    close(fd);
  }

  Name name("\\??\\" + file.string());
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  if (reads && NT_SUCCESS(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &name.oa, &iosb, nullptr, 0, FILE_SHARE_READ,
                                     FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0))) {
    // The default (the pipe or the window's chunks by the host's load), in
    // the window's chunks (TARNVALE_PIPE_READS=0), through the lane's pipe
    // (=1) and whole, in turn, twice each; the better of each pair.
    for (int turn = 0; turn < 8; ++turn) {
      const int way = turn % 4;
      if (way == 1) setenv("TARNVALE_PIPE_READS", "0", 1);
      if (way == 2) setenv("TARNVALE_PIPE_READS", "1", 1);
      if (way == 3) setenv("TARNVALE_PIPELINED_READS", "0", 1);
      double v = PerSecond(n, [&](int) { (void)Read(h, dst.data(), kMiB, 0); });
      unsetenv("TARNVALE_PIPE_READS");
      unsetenv("TARNVALE_PIPELINED_READS");
      double& f = out[way == 0   ? kMachineRead
                      : way == 1 ? kMachineReadChunks
                      : way == 2 ? kMachineReadPipe
                                 : kMachineReadWhole];
      f = std::max(f, v);
    }
    (void)NtClose(h);
  }
  if (g_readsOnly) {
    TarnDisconnect();
    return out;
  }
  if (all) out[kPreadDepth] = PreadAtDepth(file);
  // Opened without FILE_SYNCHRONOUS_IO_*: requests with an event overlap.
  if (NT_SUCCESS(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &name.oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                              FILE_NON_DIRECTORY_FILE, nullptr, 0))) {
    (void)OverlappedAtDepth(h);  // warm: the I/O threads start
    out[kOverlappedDepth] = OverlappedAtDepth(h);
    out[kSyncSmallReads] = SynchronousReads(h);
    out[kOverlappedQd1] = OverlappedAtDepth(h, 1);
    (void)NtClose(h);
  }
  if (all) WriteFigures(writeFile, out);

  if (install && !InstallRamDisk(ramDiskImage)) return out;
  HANDLE disk = OpenRamDisk();
  if (disk == nullptr) return out;
  if (all) {
    // IOCTL_DISK_GET_LENGTH_INFO: answered at once by the driver's dispatch.
    const ULONG getLength = 0x7U << 16 | 0x1U << 14 | 0x17U << 2;
    LONGLONG length = 0;
    out[kIoctls] = PerSecond(20000, [&](int) {
      (void)NtDeviceIoControlFile(disk, nullptr, nullptr, nullptr, &iosb, getLength, nullptr, 0, &length,
                                  sizeof length);
    });
    // The default (the client follows, the machine reads a disk whole),
    // whole (pipelining off) and in chunks (TARNVALE_PIPELINED_DISK_READS=1),
    // in turn, twice each; the better of each pair.
    for (int turn = 0; turn < 6; ++turn) {
      const int how = turn % 3;
      if (how == 1) setenv("TARNVALE_PIPELINED_READS", "0", 1);
      if (how == 2) setenv("TARNVALE_PIPELINED_DISK_READS", "1", 1);
      double v =
          PerSecond(n, [&](int i) { (void)Read(disk, dst.data(), kMiB, static_cast<LONGLONG>((i % 4) * kMiB)); });
      unsetenv("TARNVALE_PIPELINED_READS");
      unsetenv("TARNVALE_PIPELINED_DISK_READS");
      double& f = out[how == 0 ? kRamDiskRead : how == 1 ? kRamDiskReadWhole : kRamDiskReadChunks];
      f = std::max(f, v);
    }
    std::vector<double> us;
    out[kSmallReads] = PerSecond(4000, [&](int i) {
      auto t0 = Clock::now();
      (void)Read(disk, dst.data(), 4096, 4096 * (i % 16));
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    });
    out[kSmallReadUs] = Median(us);
  }
  (void)NtClose(disk);
  {
    Name dev("\\Device\\TarnRamDisk0");
    HANDLE async = nullptr;
    if (NT_SUCCESS(NtCreateFile(&async, GENERIC_READ | SYNCHRONIZE, &dev.oa, &iosb, nullptr, 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0))) {
      out[kOverlappedRamDisk] = OverlappedAtDepth(async);
      (void)NtClose(async);
    }
  }
  out[kClients16] = ConcurrentReads(16);
  out[kClients32] = ConcurrentReads(32);
  out[kOverlappedClients16] = ConcurrentReads(16, true);
  out[kOverlappedClients32] = ConcurrentReads(32, true);
  if (!all) {
    TarnDisconnect();
    return out;
  }
  // Lanes and one connection in turn: the lane limit is taken when the
  // process connects.
  // Twice each, in turn; the better of each pair.
  for (std::size_t k = 0; k < std::size(kThreadCounts); ++k) {
    const int threads = kThreadCounts[k];
    for (int turn = 0; turn < 4; ++turn) {
      const bool one = turn % 2 == 1;
      TarnDisconnect();
      if (one) setenv("TARNVALE_LANES", "1", 1);
      double& f = out[(one ? kThreadsOne : kThreads) + k];
      f = std::max(f, ThreadedReads(file, threads, true));
      unsetenv("TARNVALE_LANES");
    }
    out[kThreadsPread + k] = std::max(ThreadedReads(file, threads, false), ThreadedReads(file, threads, false));
  }
  TarnDisconnect();
  setenv("TARNVALE_LANES", "1", 1);
  if (NT_SUCCESS(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &name.oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                              FILE_NON_DIRECTORY_FILE, nullptr, 0))) {
    (void)OverlappedAtDepth(h);
    out[kOverlappedDepthOne] = OverlappedAtDepth(h);
    (void)NtClose(h);
  }
  unsetenv("TARNVALE_LANES");
  // Doorbells on and off in turn (taken when a lane opens), twice each;
  // the better of each pair.
  for (int turn = 0; turn < 4; ++turn) {
    const bool socket = turn % 2 == 1;
    TarnDisconnect();
    if (socket) setenv("TARNVALE_DOORBELLS", "0", 1);
    double trips = PerSecond(20000, [&](int) { (void)NtQuerySystemTime(&t); });
    double reads = 0;
    if (NT_SUCCESS(NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &name.oa, &iosb, nullptr, 0, FILE_SHARE_READ,
                                FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0))) {
      reads = PerSecond(10000, [&](int i) { (void)Read(h, dst.data(), 4096, SmallOffset(i)); });
      (void)NtClose(h);
    }
    unsetenv("TARNVALE_DOORBELLS");
    out[socket ? kSocketTrips : kDoorTrips] = std::max(out[socket ? kSocketTrips : kDoorTrips], trips);
    out[socket ? kSocketReads : kDoorReads] = std::max(out[socket ? kSocketReads : kDoorReads], reads);
  }
  RingFigures(file, out);
  TarnDisconnect();
  return out;
}

// Runs Round in a child with the machine root and the wait mode given.
std::vector<double> RoundInChild(const fs::path& root, bool spin, const fs::path& file, const fs::path& writeFile,
                                 const fs::path& image, bool install) {
  int fds[2];
  std::vector<double> out(kFigures, 0);
  if (pipe(fds) != 0) return out;
  pid_t p = fork();
  if (p == 0) {
    close(fds[0]);
    setenv("TARNVALE_MACHINE", root.c_str(), 1);
    setenv("TARNVALE_WAIT_SPIN", spin ? "1" : "0", 1);
    std::vector<double> r = Round(file, writeFile, image, install);
    (void)!write(fds[1], r.data(), r.size() * sizeof(double));
    _exit(0);
  }
  close(fds[1]);
  (void)!read(fds[0], out.data(), out.size() * sizeof(double));
  close(fds[0]);
  int st = 0;
  waitpid(p, &st, 0);
  return out;
}

void StopMachine(const fs::path& root) {
  pid_t p = fork();
  if (p == 0) {
    setenv("TARNVALE_MACHINE", root.c_str(), 1);
    std::string exe = fs::read_symlink("/proc/self/exe").parent_path() / "tarnvale-machine";
    execl(exe.c_str(), "tarnvale-machine", "stop", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(p, &st, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "tarn-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path base = tmpl;
  const fs::path roots[2] = {base / "park", base / "spin"};
  for (const fs::path& r : roots) fs::create_directory(r);
  fs::permissions(base, fs::perms::owner_all);

  // The 1 MiB file lives on tmpfs when there is one.
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : base;
  fs::path file = dir / ("tarn-bench-" + std::to_string(getpid()));
  {
    std::vector<char> src(kMiB, 'x');
    int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || write(fd, src.data(), kMiB) != static_cast<ssize_t>(kMiB)) return 1;
    close(fd);
  }
  fs::path writeFile = dir / ("tarn-bench-w-" + std::to_string(getpid()));
  {
    int fd = open(writeFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0) return 1;
    close(fd);
  }
  if (argc > 1 && std::strcmp(argv[1], "--waits") == 0) {
    g_waitsOnly = true;
    --argc;
    ++argv;
  } else if (argc > 1 && std::strcmp(argv[1], "--writes") == 0) {
    g_writesOnly = true;
    --argc;
    ++argv;
  } else if (argc > 1 && std::strcmp(argv[1], "--reads") == 0) {
    g_readsOnly = true;
    --argc;
    ++argv;
  } else if (argc > 1 && std::strcmp(argv[1], "--ring") == 0) {
    g_ringOnly = true;
    --argc;
    ++argv;
  }
  fs::path image = argc > 1 ? fs::path(argv[1])
                            : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" / "tarn_ramdisk64.so";

  std::vector<double> figures[2][kFigures];
  // The read figures alone are quick: more rounds steady their medians.
  const int rounds = g_readsOnly ? 3 * kRounds : kRounds;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int mode = (r + k) % 2;
      std::vector<double> v = RoundInChild(roots[mode], mode == 1, file, writeFile, image, r == 0);
      for (int f = 0; f < kFigures; ++f) figures[mode][f].push_back(v[f]);
    }
  }
  fs::remove(file);
  fs::remove(writeFile);
  for (const fs::path& r : roots) StopMachine(r);
  fs::remove_all(base);

  double m[2][kFigures];
  for (int mode = 0; mode < 2; ++mode)
    for (int f = 0; f < kFigures; ++f) m[mode][f] = Median(figures[mode][f]);
  std::printf("machine round trips, medians of %d rounds (park: waits sleep at once; spin: poll and spin first)\n",
              rounds);
  std::printf("%-50s %10s %10s %10s\n", "figure", "park", "spin", "spin/park");
  std::string names[kFigures] = {
      "small request round trips /s (NtQuerySystemTime)",
      "1 MiB memcpy /s",
      "1 MiB pread (tmpfs) /s",
      "1 MiB read through machine /s",
      "small DeviceIoControl round trips /s (RAM disk)",
      "4 KiB read from the RAM disk /s",
      "4 KiB read from the RAM disk, median us",
      "1 MiB read from the RAM disk /s",
      "4 KiB reads /s, 16 clients at once",
      "4 KiB reads /s, 32 clients at once",
      "1 MiB read through machine, whole /s",
      "4 KiB pread (tmpfs), 16 threads /s",
      "4 KiB overlapped reads, QD 16 /s",
      "4 KiB synchronous reads, QD 1 /s",
      "4 KiB overlapped RAM-disk reads, QD 16 /s",
      "4 KiB overlapped reads, QD 16, one conn /s",
      "small request round trips /s, doorbell",
      "small request round trips /s, socket",
      "4 KiB reads (tmpfs) /s, doorbell",
      "4 KiB reads (tmpfs) /s, socket",
      "1 MiB pwrite (tmpfs) /s",
      "1 MiB write through machine /s",
      "1 MiB write through machine, whole /s",
      "1 MiB read from the RAM disk, whole /s",
      "1 MiB read from the RAM disk, in chunks /s",
      "4 KiB overlapped reads, QD 1 /s",
      "4 KiB overlapped reads /s, 16 clients (QD 1 each)",
      "4 KiB overlapped reads /s, 32 clients (QD 1 each)",
      "1 MiB read through machine, window chunks /s",
      "1 MiB read through machine, pipe /s",
  };
  for (std::size_t k = 0; k < std::size(kThreadCounts); ++k) {
    const std::string t = std::to_string(kThreadCounts[k]);
    names[kThreads + k] = "4 KiB reads /s, 1 process, " + t + " threads, default";
    names[kThreadsOne + k] = "4 KiB reads /s, 1 process, " + t + " threads, one conn";
    names[kThreadsPread + k] = "4 KiB pread /s, " + t + " threads";
  }
  const char* ways[3] = {"default", "lanes only", "ring first"};
  for (std::size_t w = 0; w < 3; ++w) {
    names[kRingDepth + w] = std::string("4 KiB overlapped reads, QD 16, ") + ways[w] + " /s";
    for (std::size_t k = 0; k < std::size(kRingThreadCounts); ++k) {
      const std::string t = std::to_string(kRingThreadCounts[k]);
      names[kRingDiskReads + 3 * k + w] = "4 KiB RAM-disk reads /s, " + t + " threads, " + ways[w];
      names[kRingTrips + 3 * k + w] = "small round trips /s, " + t + " threads, " + ways[w];
    }
  }
  for (std::size_t k = 0; k < std::size(kSmallWriteKiB); ++k)
    names[kSmallWrites + k] = std::to_string(kSmallWriteKiB[k]) + " KiB writes /s, one thread";
  for (int f = 0; f < kFigures; ++f)
    if (!(g_waitsOnly || g_writesOnly || g_ringOnly || g_readsOnly) || m[0][f] > 0 || m[1][f] > 0)
      std::printf("%-50s %10.1f %10.1f %10.2f\n", names[f].c_str(), m[0][f], m[1][f],
                  m[0][f] > 0 ? m[1][f] / m[0][f] : 0.0);
  auto ratio = [&](int mode, int a, int b) { return m[mode][b] > 0 ? m[mode][a] / m[mode][b] : 0.0; };
  auto ringRatios = [&] {
    for (int other : {1, 2}) {
      const char* of = other == 1 ? "lanes only" : "ring first";
      std::printf("ratio default/%s: overlapped QD 16 park %.2f spin %.2f\n", of,
                  ratio(0, kRingDepth, kRingDepth + other), ratio(1, kRingDepth, kRingDepth + other));
      for (std::size_t k = 0; k < std::size(kRingThreadCounts); ++k) {
        const int r = kRingDiskReads + 3 * static_cast<int>(k), t = kRingTrips + 3 * static_cast<int>(k);
        std::printf("ratio default/%s, %2d threads: RAM-disk 4 KiB reads park %.2f spin %.2f; round trips park %.2f "
                    "spin %.2f\n",
                    of, kRingThreadCounts[k], ratio(0, r, r + other), ratio(1, r, r + other), ratio(0, t, t + other),
                    ratio(1, t, t + other));
      }
    }
  };
  if (g_ringOnly) {
    ringRatios();
    return 0;
  }
  auto readRatios = [&] {
    std::printf("ratio machine/pread:   park %.2f  spin %.2f\n", ratio(0, kMachineRead, kPread),
                ratio(1, kMachineRead, kPread));
    std::printf("ratio machine window chunks/pread (no pipe):   park %.2f  spin %.2f\n",
                ratio(0, kMachineReadChunks, kPread), ratio(1, kMachineReadChunks, kPread));
    std::printf("ratio machine whole/pread (one read, no chunks):   park %.2f  spin %.2f\n",
                ratio(0, kMachineReadWhole, kPread), ratio(1, kMachineReadWhole, kPread));
    std::printf("ratio machine pipe/pread:   park %.2f  spin %.2f\n", ratio(0, kMachineReadPipe, kPread),
                ratio(1, kMachineReadPipe, kPread));
    std::printf("ratio machine pipe/window chunks:  park %.2f  spin %.2f\n",
                ratio(0, kMachineReadPipe, kMachineReadChunks), ratio(1, kMachineReadPipe, kMachineReadChunks));
  };
  if (g_readsOnly) {
    readRatios();
    return 0;
  }
  if (g_writesOnly) {
    std::printf("ratio machine write/pwrite:   park %.2f  spin %.2f\n", ratio(0, kMachineWrite, kPwrite),
                ratio(1, kMachineWrite, kPwrite));
    std::printf("ratio machine write pipelined/whole:  park %.2f  spin %.2f\n",
                ratio(0, kMachineWrite, kMachineWriteWhole), ratio(1, kMachineWrite, kMachineWriteWhole));
    return 0;
  }
  if (g_waitsOnly) {
    std::printf("ratio overlapped QD 1/synchronous QD 1:   park %.2f  spin %.2f\n",
                ratio(0, kOverlappedQd1, kSyncSmallReads), ratio(1, kOverlappedQd1, kSyncSmallReads));
    std::printf("ratio overlapped QD 16/synchronous QD 1:   park %.2f  spin %.2f\n",
                ratio(0, kOverlappedDepth, kSyncSmallReads), ratio(1, kOverlappedDepth, kSyncSmallReads));
    return 0;
  }
  readRatios();
  std::printf("ratio machine window chunks/whole:  park %.2f  spin %.2f\n",
              ratio(0, kMachineReadChunks, kMachineReadWhole), ratio(1, kMachineReadChunks, kMachineReadWhole));
  std::printf("ratio machine write/pwrite:   park %.2f  spin %.2f\n", ratio(0, kMachineWrite, kPwrite),
              ratio(1, kMachineWrite, kPwrite));
  std::printf("ratio machine write whole/pwrite (no chunks):   park %.2f  spin %.2f\n",
              ratio(0, kMachineWriteWhole, kPwrite), ratio(1, kMachineWriteWhole, kPwrite));
  std::printf("ratio machine write pipelined/whole:  park %.2f  spin %.2f\n", ratio(0, kMachineWrite, kMachineWriteWhole),
              ratio(1, kMachineWrite, kMachineWriteWhole));
  std::printf("ratio machine/memcpy:  park %.2f  spin %.2f\n", ratio(0, kMachineRead, kMemcpy), ratio(1, kMachineRead, kMemcpy));
  std::printf("ratio RAM disk/pread:  park %.2f  spin %.2f\n", ratio(0, kRamDiskRead, kPread), ratio(1, kRamDiskRead, kPread));
  std::printf("ratio overlapped QD 16/pread QD 16:   park %.2f  spin %.2f\n", ratio(0, kOverlappedDepth, kPreadDepth),
              ratio(1, kOverlappedDepth, kPreadDepth));
  std::printf("ratio overlapped QD 16/synchronous QD 1:   park %.2f  spin %.2f\n",
              ratio(0, kOverlappedDepth, kSyncSmallReads), ratio(1, kOverlappedDepth, kSyncSmallReads));
  std::printf("ratio overlapped QD 1/synchronous QD 1:   park %.2f  spin %.2f\n",
              ratio(0, kOverlappedQd1, kSyncSmallReads), ratio(1, kOverlappedQd1, kSyncSmallReads));
  std::printf("ratio RAM disk whole/pread (no chunks):  park %.2f  spin %.2f\n", ratio(0, kRamDiskReadWhole, kPread),
              ratio(1, kRamDiskReadWhole, kPread));
  std::printf("ratio RAM disk in chunks/whole (TARNVALE_PIPELINED_DISK_READS=1):  park %.2f  spin %.2f\n",
              ratio(0, kRamDiskReadChunks, kRamDiskReadWhole), ratio(1, kRamDiskReadChunks, kRamDiskReadWhole));
  std::printf("ratio overlapped QD 16, lanes/one conn:   park %.2f  spin %.2f\n",
              ratio(0, kOverlappedDepth, kOverlappedDepthOne), ratio(1, kOverlappedDepth, kOverlappedDepthOne));
  std::printf("ratio doorbell/socket: round trips park %.2f spin %.2f; 4 KiB reads park %.2f spin %.2f\n",
              ratio(0, kDoorTrips, kSocketTrips), ratio(1, kDoorTrips, kSocketTrips), ratio(0, kDoorReads, kSocketReads),
              ratio(1, kDoorReads, kSocketReads));
  for (std::size_t k = 0; k < std::size(kThreadCounts); ++k) {
    const int a = kThreads + static_cast<int>(k), o = kThreadsOne + static_cast<int>(k),
              p = kThreadsPread + static_cast<int>(k);
    std::printf("ratio 4 KiB reads, %2d threads: lanes/pread park %.3f spin %.3f; one/pread park %.3f spin %.3f; "
                "lanes/one park %.2f spin %.2f\n",
                kThreadCounts[k], ratio(0, a, p), ratio(1, a, p), ratio(0, o, p), ratio(1, o, p), ratio(0, a, o),
                ratio(1, a, o));
  }
  ringRatios();
  std::printf("aims: 1 MiB machine/pread >= 0.70; 4 KiB read median < 34 us; spin/park >= 1.00 with 16 and 32 clients\n");
  return 0;
}
