// tarn_machine_test_client: a small client process for the machine's tests.
// Each command runs one or a few client calls and prints "key value" lines;
// "hold" keeps the process (and its handles) alive until standard input ends.
// "exit-in-flight" leaves with overlapped reads still running.
//
//   [--as-uid UID] [--bits 32] COMMAND ARGS...
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client_connection.h"
#include "nt_name.h"
#include "ntsyscall.h"
#include "tarnclient.h"

namespace {

using tarn::test_support::Name;
using tarn::test_support::Widen;

void PrintStatus(NTSTATUS s) { std::printf("status 0x%08X\n", static_cast<unsigned>(s)); }

void Hold() {
  std::puts("ready");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

ULONG Number(const char* s) { return static_cast<ULONG>(std::strtoul(s, nullptr, 0)); }

NTSTATUS Open(const std::string& path, ULONG access, ULONG share, ULONG disposition, HANDLE& h) {
  Name n(path);
  IO_STATUS_BLOCK iosb{};
  return NtCreateFile(&h, access | SYNCHRONIZE, &n.oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
}

// This process's sockets to the machine: its lanes (the peer of the first
// lane is the machine; every lane has the same peer).
std::vector<int> MachineSockets() {
  std::vector<int> fds;
  ucred machine{};
  socklen_t len = sizeof machine;
  if (::getsockopt(tarn::client::ConnectionFd(), SOL_SOCKET, SO_PEERCRED, &machine, &len) != 0) return fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    ucred peer{};
    len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid == machine.pid) fds.push_back(fd);
  }
  return fds;
}

// The byte at `offset` of the files lanes-mix reads: differs from one
// 4 KiB block to the next, so data of another block is seen as wrong.
char Pattern(std::uint64_t offset, unsigned seed) {
  return static_cast<char>((offset * 131 + offset / 4096 + seed * 29) & 0xFF);
}

bool HoldsPattern(const char* data, std::size_t n, std::uint64_t offset, unsigned seed) {
  for (std::size_t i = 0; i < n; ++i)
    if (data[i] != Pattern(offset + i, seed)) return false;
  return true;
}

// A registry value larger than a doorbell's slot, set and read back: the
// request and the reply both travel on the socket.
bool LargeValueRoundTrip(int thread, int round) {
  Name n("\\Registry\\Machine\\SOFTWARE\\TarnvaleLanes");
  HANDLE key = nullptr;
  ULONG disposition = 0;
  if (!NT_SUCCESS(NtCreateKey(&key, KEY_ALL_ACCESS, &n.oa, 0, nullptr, 0, &disposition))) return false;
  std::u16string name = Widen("T" + std::to_string(thread));
  UNICODE_STRING vn{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  std::string value(6000, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = Pattern(i, static_cast<unsigned>(thread * 64 + round));
  std::string back(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + value.size() + 16, '\0');
  ULONG got = 0;
  bool ok = NT_SUCCESS(NtSetValueKey(key, &vn, 0, REG_BINARY, value.data(), static_cast<ULONG>(value.size()))) &&
            NT_SUCCESS(NtQueryValueKey(key, &vn, KeyValuePartialInformation, back.data(),
                                       static_cast<ULONG>(back.size()), &got));
  (void)NtClose(key);
  if (!ok) return false;
  const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(back.data());
  return info->DataLength == value.size() && std::memcmp(info->Data, value.data(), value.size()) == 0;
}

// Threads of one process calling at once: each reads blocks of a shared
// file (4 KiB, and 1 MiB reads in pipelined chunks), writes a file of its
// own through the window and reads it back, and asks the time, checking
// every byte, and sets and reads back a registry value larger than a
// doorbell's slot. Prints how many calls went wrong and how many lanes opened.
int LanesMix(const std::string& dir, int threads, int rounds) {
  constexpr std::size_t kShared = 4u << 20;
  const std::string shared = dir + "\\lanes-shared.bin";
  HANDLE h = nullptr;
  NTSTATUS s = Open(shared, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OVERWRITE_IF, h);
  if (!NT_SUCCESS(s)) {
    PrintStatus(s);
    return 0;
  }
  {
    std::string block(1u << 20, '\0');
    for (std::size_t at = 0; at < kShared && NT_SUCCESS(s); at += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = Pattern(at + i, 0);
      IO_STATUS_BLOCK iosb{};
      LARGE_INTEGER off;
      off.QuadPart = static_cast<LONGLONG>(at);
      s = NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, block.data(), static_cast<ULONG>(block.size()), &off,
                      nullptr);
    }
  }
  (void)NtClose(h);
  PrintStatus(s);
  if (!NT_SUCCESS(s)) return 0;
  std::atomic<int> errors{0};
  std::vector<std::thread> all;
  for (int t = 0; t < threads; ++t) {
    all.emplace_back([&, t] {
      const auto seed = static_cast<unsigned>(t + 1);
      HANDLE mine = nullptr, file = nullptr;
      if (!NT_SUCCESS(Open(shared, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, file)) ||
          !NT_SUCCESS(Open(dir + "\\lanes-" + std::to_string(t) + ".bin", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ, FILE_OVERWRITE_IF, mine))) {
        ++errors;
        return;
      }
      std::string buf(1u << 20, '\0'), own(64u << 10, '\0');
      std::uint64_t state = seed;
      for (int r = 0; r < rounds; ++r) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const bool large = r % 8 == 7;
        const std::size_t n = large ? buf.size() : 4096;
        const std::uint64_t at = ((state >> 33) % ((kShared - n) / 4096 + 1)) * 4096;
        IO_STATUS_BLOCK iosb{};
        LARGE_INTEGER off;
        off.QuadPart = static_cast<LONGLONG>(at);
        if (!NT_SUCCESS(NtReadFile(file, nullptr, nullptr, nullptr, &iosb, buf.data(), static_cast<ULONG>(n), &off,
                                   nullptr)) ||
            iosb.Information != n || !HoldsPattern(buf.data(), n, at, 0))
          ++errors;
        if (r % 4 == 0) {
          const std::uint64_t where = static_cast<std::uint64_t>(r) * own.size();
          for (std::size_t i = 0; i < own.size(); ++i) own[i] = Pattern(where + i, seed);
          off.QuadPart = static_cast<LONGLONG>(where);
          std::string back(own.size(), '\0');
          if (!NT_SUCCESS(NtWriteFile(mine, nullptr, nullptr, nullptr, &iosb, own.data(),
                                      static_cast<ULONG>(own.size()), &off, nullptr)) ||
              !NT_SUCCESS(NtReadFile(mine, nullptr, nullptr, nullptr, &iosb, back.data(),
                                     static_cast<ULONG>(back.size()), &off, nullptr)) ||
              back != own)
            ++errors;
        }
        if (r % 16 == 3 && !LargeValueRoundTrip(t, r)) ++errors;
        LARGE_INTEGER now{};
        if (!NT_SUCCESS(NtQuerySystemTime(&now)) || now.QuadPart == 0) ++errors;
      }
      if (!NT_SUCCESS(NtClose(file)) || !NT_SUCCESS(NtClose(mine))) ++errors;
    });
  }
  for (auto& t : all) t.join();
  const tarn::client::RingCounts ring = tarn::client::RingCalls();
  std::printf("errors %d\nlanes %zu\nring %llu\noverflowed %llu\n", errors.load(), tarn::client::OpenLanes(),
              static_cast<unsigned long long>(ring.answered), static_cast<unsigned long long>(ring.overflowed));
  return 0;
}

// Opens PATH, sends the control code HOLD on a thread of its own (the driver
// holds it), says "ready" and waits for a line on stdin. False when the open
// failed (its status is printed either way).
bool HoldThenWait(const std::string& path, ULONG hold, HANDLE& h, NTSTATUS& held, std::thread& holder) {
  NTSTATUS s = Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, h);
  PrintStatus(s);
  if (!NT_SUCCESS(s)) return false;
  holder = std::thread([&h, &held, hold] {
    IO_STATUS_BLOCK iosb{};
    held = NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, hold, nullptr, 0, nullptr, 0);
  });
  std::puts("ready");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
  return true;
}

int Run(std::vector<std::string> a) {
  const std::string cmd = a.empty() ? "" : a[0];
  if (cmd == "peer") {
    NTSTATUS s = TarnConnect();
    PrintStatus(s);
    ucred cred{};
    socklen_t len = sizeof cred;
    int fd = tarn::client::ConnectionFd();
    if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) std::printf("machine %d\n", cred.pid);
    return 0;
  }
  if (cmd == "look-then-start") {  // a looking thread, then another thread of the process
    (void)TarnSetThreadAutoStart(FALSE);
    std::printf("look 0x%08X\n", static_cast<unsigned>(TarnConnect()));
    NTSTATUS other = 0;
    std::thread([&] { other = TarnConnect(); }).join();
    std::printf("other 0x%08X\n", static_cast<unsigned>(other));
    return 0;
  }
  if (cmd == "info") {
    TARN_PROCESS_INFORMATION info{};
    NTSTATUS s = TarnQueryProcessInformation(&info);
    PrintStatus(s);
    std::printf("arch %u\nbits %u\nwow64 %u\nuid %u\n", info.MachineArchitecture, info.ProcessBits, info.Wow64,
                info.UserId);
    return 0;
  }
  if (cmd == "open" && a.size() >= 4) {  // open NTPATH ACCESS SHARE [hold]
    HANDLE h = nullptr;
    NTSTATUS s = Open(a[1], Number(a[2].c_str()), Number(a[3].c_str()), FILE_OPEN, h);
    PrintStatus(s);
    if (a.size() > 4 && a[4] == "hold") Hold();
    return 0;
  }
  if (cmd == "write-file" && a.size() == 3) {  // write-file NTPATH TEXT
    HANDLE h = nullptr;
    NTSTATUS s = Open(a[1], GENERIC_WRITE, 0, FILE_OVERWRITE_IF, h);
    if (NT_SUCCESS(s)) {
      IO_STATUS_BLOCK iosb{};
      LARGE_INTEGER at{};
      s = NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, a[2].data(), static_cast<ULONG>(a[2].size()), &at, nullptr);
      (void)NtClose(h);
    }
    PrintStatus(s);
    return 0;
  }
  if (cmd == "copy-in" && a.size() == 3) {  // copy-in HOSTFILE NTPATH: as the front-end writes a driver file
    std::ifstream in(a[1], std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HANDLE h = nullptr;
    NTSTATUS s = Open(a[2], GENERIC_WRITE, 0, FILE_OVERWRITE_IF, h);
    if (NT_SUCCESS(s)) {
      IO_STATUS_BLOCK iosb{};
      LARGE_INTEGER at{};
      s = NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, data.data(), static_cast<ULONG>(data.size()), &at, nullptr);
      (void)NtClose(h);
    }
    PrintStatus(s);
    return 0;
  }
  if (cmd == "read-file" && a.size() == 2) {
    HANDLE h = nullptr;
    NTSTATUS s = Open(a[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, h);
    std::string data(65536, '\0');
    IO_STATUS_BLOCK iosb{};
    if (NT_SUCCESS(s)) {
      LARGE_INTEGER at{};
      s = NtReadFile(h, nullptr, nullptr, nullptr, &iosb, data.data(), static_cast<ULONG>(data.size()), &at, nullptr);
      (void)NtClose(h);
    }
    PrintStatus(s);
    if (NT_SUCCESS(s)) std::printf("data %s\n", data.substr(0, iosb.Information).c_str());
    return 0;
  }
  if (cmd == "read-range" && a.size() == 4) {  // read-range NTPATH OFFSET LENGTH: count, FNV-1a of the bytes, position
    HANDLE h = nullptr;
    NTSTATUS s = Open(a[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, h);
    if (!NT_SUCCESS(s)) {
      PrintStatus(s);
      return 0;
    }
    const ULONG length = Number(a[3].c_str());
    std::string data(length, '\0');
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(std::strtoull(a[2].c_str(), nullptr, 0));
    s = NtReadFile(h, nullptr, nullptr, nullptr, &iosb, data.data(), length, &at, nullptr);
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < iosb.Information && i < data.size(); ++i)
      hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    FILE_POSITION_INFORMATION pos{};
    IO_STATUS_BLOCK q{};
    (void)NtQueryInformationFile(h, &q, &pos, sizeof pos, FilePositionInformation);
    (void)NtClose(h);
    PrintStatus(s);
    std::printf("iosb 0x%08X\ncount %lu\nhash %016llx\nposition %lld\n", static_cast<unsigned>(iosb.Status),
                static_cast<unsigned long>(iosb.Information), static_cast<unsigned long long>(hash),
                static_cast<long long>(pos.CurrentByteOffset.QuadPart));
    return 0;
  }
  // write-range NTPATH AT LENGTH [read-only]: writes LENGTH bytes of the
  // pattern (byte i: i * 13 + i / 4096 + 1) at AT: a number, "end" (to the
  // end of the file) or "pos:N" (at the file position, set to N first);
  // prints the status, the count and the position after it.
  if (cmd == "write-range" && (a.size() == 4 || (a.size() == 5 && a[4] == "read-only"))) {
    HANDLE h = nullptr;
    NTSTATUS s = Open(a[1], a.size() == 5 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, h);
    if (!NT_SUCCESS(s)) {
      PrintStatus(s);
      return 0;
    }
    const ULONG length = Number(a[3].c_str());
    std::string data(length, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + i / 4096 + 1) & 0xFF);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at{};
    PLARGE_INTEGER where = &at;
    if (a[2] == "end") {
      at.HighPart = -1;
      at.LowPart = 0xFFFFFFFF;  // FILE_WRITE_TO_END_OF_FILE
    } else if (a[2].rfind("pos:", 0) == 0) {
      FILE_POSITION_INFORMATION pos{};
      pos.CurrentByteOffset.QuadPart = static_cast<LONGLONG>(std::strtoull(a[2].c_str() + 4, nullptr, 0));
      IO_STATUS_BLOCK q{};
      (void)NtSetInformationFile(h, &q, &pos, sizeof pos, FilePositionInformation);
      where = nullptr;
    } else {
      at.QuadPart = static_cast<LONGLONG>(std::strtoull(a[2].c_str(), nullptr, 0));
    }
    s = NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, data.data(), length, where, nullptr);
    FILE_POSITION_INFORMATION pos{};
    IO_STATUS_BLOCK q{};
    (void)NtQueryInformationFile(h, &q, &pos, sizeof pos, FilePositionInformation);
    (void)NtClose(h);
    PrintStatus(s);
    std::printf("iosb 0x%08X\ncount %lu\nposition %lld\n", static_cast<unsigned>(iosb.Status),
                static_cast<unsigned long>(iosb.Information), static_cast<long long>(pos.CurrentByteOffset.QuadPart));
    return 0;
  }
  if (cmd == "mutex" && a.size() >= 2) {  // mutex NAME [hold]: as CreateMutex, opening an existing one
    Name n("\\BaseNamedObjects\\" + a[1]);
    n.oa.Attributes |= OBJ_OPENIF;
    HANDLE h = nullptr;
    PrintStatus(NtCreateMutant(&h, MUTANT_ALL_ACCESS, &n.oa, TRUE));
    if (a.size() > 2 && a[2] == "hold") Hold();
    return 0;
  }
  if (cmd == "fork-child" && a.size() == 2) {  // fork-child NAME: the child is a process of its own
    Name n("\\BaseNamedObjects\\" + a[1]);
    n.oa.Attributes |= OBJ_OPENIF;
    HANDLE m = nullptr;
    PrintStatus(NtCreateMutant(&m, MUTANT_ALL_ACCESS, &n.oa, TRUE));
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
      HANDLE again = nullptr;
      NTSTATUS s1 = NtCreateMutant(&again, MUTANT_ALL_ACCESS, &n.oa, FALSE);
      (void)NtClose(again);
      NTSTATUS s2 = NtClose(m);  // the parent's handle means nothing here
      std::printf("child-create 0x%08X\nchild-close 0x%08X\n", static_cast<unsigned>(s1), static_cast<unsigned>(s2));
      std::fflush(stdout);
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    std::printf("parent-close 0x%08X\n", static_cast<unsigned>(NtClose(m)));
    return 0;
  }
  if (cmd == "mutex-then-ioctl" && a.size() == 4) {  // mutex-then-ioctl NAME NTPATH CODE: a request that may block
    Name n("\\BaseNamedObjects\\" + a[1]);
    n.oa.Attributes |= OBJ_OPENIF;
    HANDLE m = nullptr, h = nullptr;
    PrintStatus(NtCreateMutant(&m, MUTANT_ALL_ACCESS, &n.oa, TRUE));
    NTSTATUS s = Open(a[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, h);
    std::puts(NT_SUCCESS(s) ? "ready" : "not opened");
    std::fflush(stdout);
    IO_STATUS_BLOCK iosb{};
    if (NT_SUCCESS(s))
      s = NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Number(a[3].c_str()), nullptr, 0, nullptr, 0);
    PrintStatus(s);
    return 0;
  }
  if (cmd == "reg-set" && a.size() == 4) {  // reg-set KEY NAME DWORD
    Name n(a[1]);
    HANDLE h = nullptr;
    ULONG disposition = 0;
    NTSTATUS s = NtCreateKey(&h, KEY_ALL_ACCESS, &n.oa, 0, nullptr, 0, &disposition);
    if (NT_SUCCESS(s)) {
      std::u16string vn = Widen(a[2]);
      UNICODE_STRING v{static_cast<USHORT>(vn.size() * 2), static_cast<USHORT>(vn.size() * 2), vn.data()};
      ULONG value = Number(a[3].c_str());
      s = NtSetValueKey(h, &v, 0, REG_DWORD, &value, sizeof value);
      (void)NtClose(h);
    }
    PrintStatus(s);
    return 0;
  }
  if (cmd == "reg-get" && a.size() == 3) {
    Name n(a[1]);
    HANDLE h = nullptr;
    NTSTATUS s = NtOpenKey(&h, KEY_READ, &n.oa);
    unsigned char buf[64] = {};
    if (NT_SUCCESS(s)) {
      std::u16string vn = Widen(a[2]);
      UNICODE_STRING v{static_cast<USHORT>(vn.size() * 2), static_cast<USHORT>(vn.size() * 2), vn.data()};
      ULONG result = 0;
      s = NtQueryValueKey(h, &v, KeyValuePartialInformation, buf, sizeof buf, &result);
      (void)NtClose(h);
    }
    PrintStatus(s);
    if (NT_SUCCESS(s)) {
      KEY_VALUE_PARTIAL_INFORMATION info;
      std::memcpy(&info, buf, sizeof info);
      ULONG value = 0;
      std::memcpy(&value, buf + offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), 4);
      std::printf("value %u\n", value);
    }
    return 0;
  }
  if (cmd == "dos-define" && a.size() == 3) {
    std::u16string n = Widen(a[1]), t = Widen(a[2]);
    PrintStatus(TarnDefineDosDevice(DDD_RAW_TARGET_PATH, n.c_str(), t.c_str()));
    return 0;
  }
  if (cmd == "dos-query" && a.size() == 2) {
    std::u16string n = Widen(a[1]);
    WCHAR buf[1024];
    ULONG got = 0;
    NTSTATUS s = TarnQueryDosDevice(n.c_str(), buf, 1024, &got);
    PrintStatus(s);
    if (NT_SUCCESS(s) && got > 0) {
      std::string first;
      for (ULONG i = 0; i < got && buf[i] != 0; ++i) first.push_back(static_cast<char>(buf[i]));
      std::printf("target %s\n", first.c_str());
    }
    return 0;
  }
  if (cmd.rfind("sc-", 0) == 0 && a.size() >= 2) {  // sc-create NAME PATH | sc-start/stop/query/delete NAME
    TARN_SC_HANDLE m = nullptr, sv = nullptr;
    ULONG e = TarnOpenSCManager(nullptr, nullptr, 0xF003F, &m);
    std::u16string name = Widen(a[1]);
    if (e == 0 && cmd == "sc-create" && a.size() >= 3) {  // sc-create NAME PATH [START-TYPE]
      std::u16string path = Widen(a[2]);
      ULONG start = a.size() > 3 ? Number(a[3].c_str()) : 3;
      e = TarnCreateService(m, name.c_str(), name.c_str(), 0xF01FF, 1, start, 1, path.c_str(), u"", nullptr, nullptr,
                            nullptr, nullptr, &sv);
    } else if (e == 0) {
      e = TarnOpenService(m, name.c_str(), 0xF01FF, &sv);
      TARN_SERVICE_STATUS st{};
      NTSTATUS nt = 0;
      if (e == 0 && cmd == "sc-start") e = TarnStartService(sv, 0, nullptr, &nt);
      if (e == 0 && cmd == "sc-stop") e = TarnControlService(sv, 1, &st);
      if (e == 0 && cmd == "sc-query") e = TarnQueryServiceStatus(sv, &st);
      if (e == 0 && cmd == "sc-delete") e = TarnDeleteService(sv);
      if (cmd == "sc-start") std::printf("nt 0x%08X\n", static_cast<unsigned>(nt));
      if (cmd == "sc-query" || cmd == "sc-stop") std::printf("state %u\n", st.dwCurrentState);
    }
    std::printf("error %u\n", e);
    if (sv != nullptr) (void)TarnCloseServiceHandle(sv);
    if (m != nullptr) (void)TarnCloseServiceHandle(m);
    return 0;
  }
  if (cmd == "ioctl" && a.size() == 3) {  // ioctl NTPATH CODE: a buffered control request without buffers
    HANDLE h = nullptr;
    NTSTATUS s = Open(a[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, h);
    if (NT_SUCCESS(s)) {
      std::puts("opened");
      std::fflush(stdout);
      IO_STATUS_BLOCK iosb{};
      s = NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Number(a[2].c_str()), nullptr, 0, nullptr, 0);
      (void)NtClose(h);
    }
    PrintStatus(s);
    return 0;
  }
  if (cmd == "exit-in-flight" && a.size() == 3) {  // exit-in-flight NTPATH COUNT: overlapped reads, then exit
    Name n(a[1]);
    IO_STATUS_BLOCK iosb{};
    HANDLE h = nullptr;
    NTSTATUS s = NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &n.oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                              FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (!NT_SUCCESS(s)) {
      PrintStatus(s);
      return 1;
    }
    // The buffers live until the process ends, as a program's do when it
    // exits with requests outstanding; held by statics so that the leak
    // checker sees them reachable whether or not the reads have ended.
    const ULONG count = Number(a[2].c_str());
    static IO_STATUS_BLOCK* blocks = nullptr;
    static char* data = nullptr;
    blocks = new IO_STATUS_BLOCK[count];
    data = new char[count * 65536ul];
    ULONG started = 0;
    for (ULONG i = 0; i < count; ++i) {
      HANDLE e = nullptr;
      if (!NT_SUCCESS(NtCreateEvent(&e, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE))) break;
      LARGE_INTEGER at;
      at.QuadPart = (i % 16) * 65536;
      if (NtReadFile(h, e, nullptr, nullptr, &blocks[i], data + i * 65536ul, 65536, &at, nullptr) == STATUS_PENDING)
        ++started;
    }
    std::printf("started %u\n", started);
    return 0;
  }
  if (cmd == "lanes-mix" && a.size() == 4) {  // lanes-mix NTDIR THREADS ROUNDS: calls of many threads at once
    return LanesMix(a[1], static_cast<int>(Number(a[2].c_str())), static_cast<int>(Number(a[3].c_str())));
  }
  if (cmd == "read-many" && a.size() == 4) {  // read-many NTPATH THREADS ROUNDS: opens from many threads at once
    std::atomic<int> opened{0}, denied{0}, other{0};
    std::vector<std::thread> all;
    for (ULONG t = 0; t < Number(a[2].c_str()); ++t) {
      all.emplace_back([&] {
        for (ULONG r = 0; r < Number(a[3].c_str()); ++r) {
          HANDLE h = nullptr;
          NTSTATUS s = Open(a[1], GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, h);
          if (NT_SUCCESS(s)) {
            ++opened;
            (void)NtClose(h);
          } else {
            ++(s == STATUS_ACCESS_DENIED ? denied : other);
          }
        }
      });
    }
    for (auto& t : all) t.join();
    std::printf("opened %d\ndenied %d\nother %d\nlanes %zu\n", opened.load(), denied.load(), other.load(),
                tarn::client::OpenLanes());
    return 0;
  }
  if (cmd == "lanes-lost" && a.size() == 4) {  // lanes-lost NTPATH HOLD RELEASE: a lane lost while another holds
    HANDLE h = nullptr;
    NTSTATUS held = -1;
    std::thread holder;
    if (!HoldThenWait(a[1], Number(a[2].c_str()), h, held, holder)) return 0;
    // The held request keeps the first lane: these calls take a second one.
    LARGE_INTEGER now{};
    const NTSTATUS first = NtQuerySystemTime(&now);
    int ended = 0;
    for (int fd : MachineSockets())
      if (fd != tarn::client::ConnectionFd() && ::shutdown(fd, SHUT_RDWR) == 0) ++ended;
    const NTSTATUS lost = NtQuerySystemTime(&now);
    const NTSTATUS after = NtQuerySystemTime(&now);
    IO_STATUS_BLOCK iosb{};
    NTSTATUS released =
        NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Number(a[3].c_str()), nullptr, 0, nullptr, 0);
    holder.join();
    std::printf("first 0x%08X\nended %d\nlost 0x%08X\nafter 0x%08X\nrelease 0x%08X\nhold 0x%08X\n",
                static_cast<unsigned>(first), ended, static_cast<unsigned>(lost), static_cast<unsigned>(after),
                static_cast<unsigned>(released), static_cast<unsigned>(held));
    (void)NtClose(h);
    return 0;
  }
  if (cmd == "lanes-hold" && a.size() == 4) {  // lanes-hold NTPATH HOLD RELEASE: a release while a request is held
    // Told to go on once the driver holds the request: the release then
    // needs a lane of its own, as the held request keeps the first busy.
    HANDLE h = nullptr;
    NTSTATUS held = -1;
    std::thread holder;
    if (!HoldThenWait(a[1], Number(a[2].c_str()), h, held, holder)) return 0;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS released =
        NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &iosb, Number(a[3].c_str()), nullptr, 0, nullptr, 0);
    holder.join();
    const tarn::client::RingCounts ring = tarn::client::RingCalls();
    std::printf("release 0x%08X\nhold 0x%08X\nlanes %zu\nring %llu\noverflowed %llu\n",
                static_cast<unsigned>(released), static_cast<unsigned>(held), tarn::client::OpenLanes(),
                static_cast<unsigned long long>(ring.answered), static_cast<unsigned long long>(ring.overflowed));
    (void)NtClose(h);
    return 0;
  }
  if (cmd == "volume-io" && a.size() >= 3) {  // volume-io NTPATH OFFSET [TEXT]: write TEXT (if given), read it back
    HANDLE h = nullptr;
    NTSTATUS s = Open(a[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, h);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(std::strtoull(a[2].c_str(), nullptr, 0));
    std::string text = a.size() > 3 ? a[3] : std::string(16, '\0');
    IO_STATUS_BLOCK iosb{};
    if (NT_SUCCESS(s) && a.size() > 3)
      s = NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, text.data(), static_cast<ULONG>(text.size()), &at, nullptr);
    std::string back(text.size(), '\0');
    if (NT_SUCCESS(s))
      s = NtReadFile(h, nullptr, nullptr, nullptr, &iosb, back.data(), static_cast<ULONG>(back.size()), &at, nullptr);
    PrintStatus(s);
    if (NT_SUCCESS(s)) std::printf("data %s\n", back.c_str());
    if (h != nullptr) (void)NtClose(h);
    return 0;
  }
  std::fprintf(stderr, "tarn_machine_test_client: unknown command\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  while (!a.empty() && a[0].rfind("--", 0) == 0 && a.size() >= 2) {
    if (a[0] == "--as-uid") {
      // Become another host user before the first call: the machine sees
      // this identity through the socket's peer credentials.
      auto uid = static_cast<uid_t>(Number(a[1].c_str()));
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
        std::perror("setuid");
        return 3;
      }
    } else if (a[0] == "--bits") {
      if (!TarnSetProcessBits(Number(a[1].c_str()))) return 3;
    } else if (a[0] == "--ring" && a[1] == "always") {
      // Calls made while no other runs take the ring too (by default a lane).
      tarn::client::SetRingForLoneCalls(true);
    } else {
      return 2;
    }
    a.erase(a.begin(), a.begin() + 2);
  }
  int rc = Run(a);
  std::fflush(stdout);
  return rc;
}
