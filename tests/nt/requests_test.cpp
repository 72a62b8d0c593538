// The I/O manager's requests with the RAM-disk test driver: many threads on
// several devices at once, in two generations (the second reuses the IRPs
// the first left behind), each request answered with its own data and
// status; and a driver that misuses its requests.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "driver_support.h"
#include "ramdisk/ramdisk.h"

namespace tk = tarn::kernel;
using namespace nttest;

namespace {

constexpr ULONG kDevices = 3;
constexpr ULONG kDiskBytes = 256 * 1024;
constexpr ULONG kBlock = 4096;
constexpr int kThreadsPerDevice = 4;
constexpr int kOpsPerThread = 300;

// What block `block` of device `device` holds after its `writes`-th write.
void Fill(unsigned char* out, ULONG device, ULONG block, uint32_t writes) {
  for (ULONG i = 0; i < kBlock; i += 4) {
    const uint32_t word = (device << 28) ^ (block << 16) ^ (writes * 2654435761u) ^ i;
    std::memcpy(out + i, &word, 4);
  }
}

}  // namespace

class RequestsTest : public KernelTest {
 protected:
  void LoadRamDisks() {
    InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {{u"DiskSize", kDiskBytes}, {u"Devices", kDevices}});
    ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  }
  HANDLE OpenDisk(ULONG n) {
    HANDLE h = nullptr;
    EXPECT_EQ(Open(u"\\Device\\TarnRamDisk" + U(std::to_string(n)), GENERIC_READ | GENERIC_WRITE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, &h),
              STATUS_SUCCESS);
    return h;
  }
};

TEST_F(RequestsTest, ManyThreadsOnSeveralDevicesGetTheirOwnDataAndStatus) {
  LoadRamDisks();
  auto client = NewClient();
  std::vector<HANDLE> disks;
  {
    tk::ProcessScope s(client);
    for (ULONG n = 0; n < kDevices; ++n) disks.push_back(OpenDisk(n));
  }
  // Thread t of a device owns the blocks b with b % kThreadsPerDevice == t.
  const ULONG blocks = kDiskBytes / kBlock;
  std::vector<uint32_t> writes(kDevices * blocks, 0);  // per block, only its owner touches it
  std::atomic<int> failures{0};
  auto run = [&](ULONG device, int owner, unsigned seed) {
    tk::ProcessScope s(client);
    HANDLE h = disks[device];
    std::mt19937 random(seed);
    std::vector<unsigned char> buffer(kBlock), expected(kBlock);
    for (int op = 0; op < kOpsPerThread; ++op) {
      const ULONG block = (random() % (blocks / kThreadsPerDevice)) * kThreadsPerDevice + static_cast<ULONG>(owner);
      uint32_t& written = writes[device * blocks + block];
      ULONG_PTR done = 0xDEAD;
      bool ok = true;
      switch (random() % 6) {
        case 0:
        case 1:  // write the block anew
          Fill(buffer.data(), device, block, written + 1);
          ok = Write(h, buffer.data(), kBlock, LONGLONG{block} * kBlock, &done) == STATUS_SUCCESS && done == kBlock;
          if (ok) ++written;
          break;
        case 2:
        case 3:  // read it back
          Fill(expected.data(), device, block, written);
          if (written == 0) std::fill(expected.begin(), expected.end(), 0);
          ok = Read(h, buffer.data(), kBlock, LONGLONG{block} * kBlock, &done) == STATUS_SUCCESS && done == kBlock &&
               buffer == expected;
          break;
        case 4: {  // answered in the caller's thread, output through the system buffer
          GET_LENGTH_INFORMATION length{};
          ok = Ioctl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &done) == STATUS_SUCCESS &&
               done == sizeof length && length.Length.QuadPart == kDiskBytes &&
               Ioctl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, 4, &done) == STATUS_BUFFER_TOO_SMALL;
          break;
        }
        default:  // refused at once: past the end of the disk
          ok = Read(h, buffer.data(), kBlock, kDiskBytes, &done) == STATUS_INVALID_PARAMETER;
          break;
      }
      if (!ok) ++failures;
    }
  };
  for (int generation = 0; generation < 2; ++generation) {
    std::vector<std::thread> threads;
    for (ULONG d = 0; d < kDevices; ++d)
      for (int t = 0; t < kThreadsPerDevice; ++t)
        threads.emplace_back(run, d, t, static_cast<unsigned>(generation * 1000 + d * 10 + t));
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failures.load(), 0);

  // Every block holds its last write, read in one piece per device.
  tk::ProcessScope s(client);
  std::vector<unsigned char> disk(kDiskBytes), expected(kBlock);
  for (ULONG d = 0; d < kDevices; ++d) {
    ULONG_PTR done = 0;
    ASSERT_EQ(Read(disks[d], disk.data(), kDiskBytes, 0, &done), STATUS_SUCCESS);
    ASSERT_EQ(done, kDiskBytes);
    for (ULONG b = 0; b < blocks; ++b) {
      const uint32_t w = writes[d * blocks + b];
      Fill(expected.data(), d, b, w);
      if (w == 0) std::fill(expected.begin(), expected.end(), 0);
      EXPECT_EQ(std::memcmp(disk.data() + b * kBlock, expected.data(), kBlock), 0) << "device " << d << " block " << b;
    }
    Close(disks[d]);
  }
}

TEST_F(RequestsTest, MisusedRequestsAreReportedAndTheCallerGetsAnAnswer) {
  LoadRamDisks();
  HANDLE h = OpenDisk(0);
  const size_t from = tk::DebugLogText().size();
  struct Case {
    ULONG kind;
    NTSTATUS status;
    const char* logged;
  };
  const Case cases[] = {
      {RAMDISK_MISUSE_NO_COMPLETION, STATUS_DEVICE_BUSY, "returned 80000011 without completing the request"},
      {RAMDISK_MISUSE_COMPLETE_TWICE, STATUS_SUCCESS, "completed twice"},
      {RAMDISK_MISUSE_FOREIGN_IRP, STATUS_SUCCESS, "is not a request in progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ULONG kind = c.kind;
    EXPECT_EQ(Ioctl(h, IOCTL_RAMDISK_MISUSE, &kind, sizeof kind), c.status);
    EXPECT_NE(tk::DebugLogText().find(c.logged, from), std::string::npos) << tk::DebugLogText().substr(from);
    // The next request is served as ever.
    char block[512] = {1};
    ULONG_PTR done = 0;
    EXPECT_EQ(Read(h, block, sizeof block, 0, &done), STATUS_SUCCESS);
    EXPECT_EQ(done, sizeof block);
  }
  Close(h);
}
