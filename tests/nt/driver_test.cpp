// Driver images through their whole life with the RAM-disk test driver:
// loaded from the file on the machine's disk, requests from two clients at
// once, unload, pool leaks; and the images the kernel refuses.
#include <thread>

#include "driver_support.h"
#include "ramdisk/ramdisk.h"

namespace tk = tarn::kernel;
using namespace nttest;

// Drives a RAM-disk driver through load, requests, unload and reload, and checks what the kernel
// reports along the way. A test installs an image as a service and loads it by name; some then
// send requests as client processes, entered with a ProcessScope because a handle belongs to the
// process that opened it. Results are read from return codes, the debug log, the namespace dump,
// the driver list and the pool counters. The hold and release requests order the threads: one
// client's call stays pending until another client releases it.
class DriverTest : public KernelTest {
 protected:
  // The argument is a log size taken earlier, so text from previous loads is left out; substr
  // throws if it lies past the end.
  std::string LogSince(size_t from) { return tk::DebugLogText().substr(from); }
};

TEST_F(DriverTest, RamDiskServesTwoClientsAndUnloadsCleanly) {
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {{u"DiskSize", 256 * 1024}});
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  EXPECT_EQ(Load(u"RamDisk"), STATUS_IMAGE_ALREADY_LOADED);
  EXPECT_NE(tk::DebugLogText().find("RAMDISK DriverEntry \\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\RamDisk"),
            std::string::npos);
  std::u16string dev = u"\\Device\\TarnRamDisk0";
  ASSERT_EQ(Define(DDD_RAW_TARGET_PATH, u"R:", &dev), STATUS_SUCCESS);
  EXPECT_EQ(tk::GetDriveType(u'R'), tk::DriveType::Fixed);

  auto a = NewClient(), b = NewClient();
  HANDLE ha = nullptr, hb = nullptr;
  {
    tk::ProcessScope s(a);
    ASSERT_EQ(Open(u"\\??\\R:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &ha), STATUS_SUCCESS);
  }
  {
    tk::ProcessScope s(b);
    ASSERT_EQ(Open(u"\\??\\R:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &hb), STATUS_SUCCESS);
  }
  // Client a's request pends on the worker while client b is answered.
  NTSTATUS held = STATUS_UNSUCCESSFUL;
  // The held call blocks its thread, so it needs one of its own; held starts as a failure, and
  // only the finished request can turn it into success.
  std::thread ta([&] {
    tk::ProcessScope s(a);
    held = Ioctl(ha, IOCTL_RAMDISK_HOLD);
  });
  {
    tk::ProcessScope s(b);
    GET_LENGTH_INFORMATION len{};
    ULONG_PTR n = 0;
    EXPECT_EQ(Ioctl(hb, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n), STATUS_SUCCESS);
    EXPECT_EQ(len.Length.QuadPart, 256 * 1024);
    EXPECT_EQ(Ioctl(hb, IOCTL_RAMDISK_RELEASE), STATUS_SUCCESS);
  }
  // Joining before the release would wait forever, and held may be read only after the join.
  ta.join();
  EXPECT_EQ(held, STATUS_SUCCESS);

  // Both write their own sectors at once and read the other's back.
  auto writer = [&](const tk::ProcessRef& p, HANDLE h, char fill, LONGLONG base) {
    tk::ProcessScope s(p);
    std::string block(4096, fill);
    // Blocks are 4096 bytes, 8192 apart, so the clients interleave without overlap: a writes at 0,
    // 8192, 16384 and b at 4096, 12288, 20480. The last b block ends at 131072, half the disk.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Write(h, block.data(), 4096, base + i * 8192), STATUS_SUCCESS);
  };
  std::thread w1(writer, a, ha, 'a', 0), w2(writer, b, hb, 'b', 4096);
  w1.join();
  w2.join();
  {
    tk::ProcessScope s(a);
    char buf[8192];
    ULONG_PTR n = 0;
    // Offset 24576 is a's block for i = 3, and b's block for the same i follows at 28672, so one
    // read covers both.
    ASSERT_EQ(Read(ha, buf, sizeof buf, 8192 * 3, &n), STATUS_SUCCESS);
    EXPECT_EQ(n, sizeof buf);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[4096], 'b');
    EXPECT_EQ(Read(ha, buf, 0, 0, &n), STATUS_SUCCESS);  // zero length completes at once
    EXPECT_EQ(Read(ha, buf, 16, 256 * 1024, &n), STATUS_INVALID_PARAMETER);
    // A request code without a routine.
    IO_STATUS_BLOCK io{};
    FILE_FS_SIZE_INFORMATION fs{};
    EXPECT_EQ(tk::NtQueryVolumeInformationFile(ha, &io, &fs, sizeof fs, FileFsVolumeInformation),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Ioctl(ha, 0x00229999), STATUS_INVALID_DEVICE_REQUEST);
  }
  EXPECT_NE(tk::DebugLogText().find("RAMDISK: unknown control code 0x229999"), std::string::npos);
  // Handle ha is still open here, so ending the process has to close it, while b closes its own.
  // Both opens are gone before the unload.
  tk::DestroyClientProcess(a);
  {
    tk::ProcessScope s(b);
    Close(hb);
  }
  auto drivers = tk::ListDrivers();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].deviceCount, 1u);

  ASSERT_EQ(Unload(u"RamDisk"), STATUS_SUCCESS);
  EXPECT_EQ(Unload(u"RamDisk"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(tk::PoolLeaksAtLastUnload(u"RamDisk"), 0u);
  std::string ns = tk::DumpNamespace();
  // The tab ends the name in the dump, so a longer name with the same start would not match.
  EXPECT_EQ(ns.find("\\Device\\TarnRamDisk0\t"), std::string::npos) << ns;
  EXPECT_EQ(ns.find("\\??\\TarnRamDisk0\t"), std::string::npos) << ns;
  EXPECT_EQ(ns.find("\\Driver\\RamDisk"), std::string::npos);
  EXPECT_NE(tk::DebugLogText().find("RAMDISK unload OK"), std::string::npos);
  // The letter stays defined, but no longer opens.
  HANDLE h = nullptr;
  EXPECT_EQ(Open(u"\\??\\R:", GENERIC_READ, FILE_SHARE_READ, &h), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(tk::GetDriveType(u'R'), tk::DriveType::NoRootDir);
  // And it loads again from the same file.
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
}

TEST_F(DriverTest, ForeignOrBrokenImagesAreRefused) {
  InstallDriver(cdir_, TARN_RAMDISK_X86, u"Ram32", {});
  size_t mark = tk::DebugLogText().size();
  EXPECT_EQ(Load(u"Ram32"), STATUS_INVALID_IMAGE_FORMAT);
  EXPECT_NE(LogSince(mark).find("built for x86, the machine is x64"), std::string::npos);
  EXPECT_EQ(LogSince(mark).find("RAMDISK DriverEntry"), std::string::npos);  // none of its code ran

  // The text begins with the MZ signature, so checking those two bytes alone would let it through.
  WriteHostFile(root_ / "text.sys", "MZ this is not an image");
  InstallDriver(cdir_, root_ / "text.sys", u"Text", {});
  EXPECT_EQ(Load(u"Text"), STATUS_INVALID_IMAGE_FORMAT);
  std::string truncated = ReadHostFile(TARN_RAMDISK_X64).substr(0, 3000);
  WriteHostFile(root_ / "cut.sys", truncated);
  InstallDriver(cdir_, root_ / "cut.sys", u"Cut", {});
  EXPECT_EQ(Load(u"Cut"), STATUS_INVALID_IMAGE_FORMAT);

  EXPECT_EQ(Load(u"NoSuchService"), STATUS_OBJECT_NAME_NOT_FOUND);
  // This service has a key but no ImagePath and no copied file, while the name above has no key at
  // all; both loads report the same status.
  ASSERT_EQ(SetDword(kServices + u"NoFile", u"Type", 1), STATUS_SUCCESS);
  EXPECT_EQ(Load(u"NoFile"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(tk::ListDrivers().empty());

  // On an x86 machine the 32-bit image is the right one.
  Reboot(tk::Architecture::x86);
  EXPECT_EQ(Load(u"Ram32"), STATUS_SUCCESS);
  EXPECT_EQ(Load(u"RamDisk64"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DriverTest, FailedDriverEntryFailsTheLoadAndLeavesNothing) {
  // FailEntry carries the status that the load is expected to return. NTSTATUS is signed, so it is
  // cast to fit the ULONG map.
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {{u"FailEntry", ULONG(STATUS_DEVICE_NOT_READY)}, {u"Devices", 2}});
  EXPECT_EQ(Load(u"RamDisk"), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(tk::DumpNamespace().find("TarnRamDisk"), std::string::npos);
  EXPECT_TRUE(tk::ListDrivers().empty());
  EXPECT_EQ(tk::PoolLeaksAtLastUnload(u"RamDisk"), 2u);  // the two disks' memory, reclaimed
  // Only this value is replaced; Devices stays 2 for the second load.
  ASSERT_EQ(SetDword(kServices + u"RamDisk\\Parameters", u"FailEntry", 0), STATUS_SUCCESS);
  EXPECT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
}

TEST_F(DriverTest, PoolLeftAtUnloadIsReportedWithItsTag) {
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {{u"LeakBlocks", 3}});
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  EXPECT_EQ(tk::PoolBlocksHeld(u"RamDisk"), 4u);  // the disk and three leaks
  ASSERT_EQ(Unload(u"RamDisk"), STATUS_SUCCESS);
  // Unload frees the disk's block, so 4 held become 3 leaked; the lower-case name shows that the
  // lookup ignores case.
  EXPECT_EQ(tk::PoolLeaksAtLastUnload(u"ramdisk"), 3u);
  std::string log = tk::DebugLogText();
  EXPECT_NE(log.find("tag 'Leak'"), std::string::npos) << log;
  EXPECT_NE(log.find("leaked 3 pool blocks"), std::string::npos);
}

TEST_F(DriverTest, ShutdownUnloadsRunningDrivers) {
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {});
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  // The test never calls Unload, so the unload message found in the log file below must come from
  // the restart.
  Reboot();
  EXPECT_TRUE(tk::ListDrivers().empty());
  std::string log = ReadHostFile(root_ / "debug.log");
  EXPECT_NE(log.find("RAMDISK unload OK"), std::string::npos);
  // The service survives the restart in the registry; the driver does not.
  EXPECT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
}

TEST_F(DriverTest, ProcessEndingWithARequestInTheDriverLosesOnlyItsOwnObjects) {
  InstallDriver(cdir_, TARN_RAMDISK_X64, u"RamDisk", {});
  ASSERT_EQ(Load(u"RamDisk"), STATUS_SUCCESS);
  auto doomed = NewClient(), other = NewClient();
  HANDLE hd = nullptr, ho = nullptr, mutant = nullptr;
  const ULONG rw = GENERIC_READ | GENERIC_WRITE, share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  Attributes name(u"\\BaseNamedObjects\\Doomed", OBJ_OPENIF);
  {
    tk::ProcessScope s(doomed);
    ASSERT_EQ(Open(u"\\Device\\TarnRamDisk0", rw, share, &hd), STATUS_SUCCESS);
    ASSERT_EQ(tk::NtCreateMutant(&mutant, MUTANT_ALL_ACCESS, name.get(), TRUE), STATUS_SUCCESS);
  }
  {
    tk::ProcessScope s(other);
    ASSERT_EQ(Open(u"\\Device\\TarnRamDisk0", rw, share, &ho), STATUS_SUCCESS);
  }
  NTSTATUS held = STATUS_UNSUCCESSFUL;
  std::thread serving([&] {
    tk::ProcessScope s(doomed);
    held = Ioctl(hd, IOCTL_RAMDISK_HOLD);
  });
  // The client goes away while its request is in the driver's worker.
  while (tk::DebugLogText().find("RAMDISK holding a request") == std::string::npos) std::this_thread::yield();
  // The log line shows that the request has reached the driver; ending the client earlier could
  // stop the request before it was sent. The release comes afterwards, so the request outlives its
  // client.
  tk::DestroyClientProcess(doomed);
  EXPECT_EQ(tk::DumpNamespace().find("Doomed"), std::string::npos);  // its mutex went with it
  {
    tk::ProcessScope s(other);
    EXPECT_EQ(Ioctl(ho, IOCTL_RAMDISK_RELEASE), STATUS_SUCCESS);
  }
  serving.join();
  EXPECT_EQ(held, STATUS_SUCCESS);  // completed into buffers that were still there
  {
    tk::ProcessScope s(doomed);
    char b;
    // The ended process can still be entered, but its old handle gives a terminating status and
    // not an invalid handle.
    EXPECT_EQ(Read(hd, &b, 1, 0), STATUS_PROCESS_IS_TERMINATING);
  }
  tk::ProcessScope s(other);
  char buf[512];
  EXPECT_EQ(Read(ho, buf, sizeof buf, 0), STATUS_SUCCESS);
  Close(ho);
}
