// Volumes: the lock rules, a file volume's bytes, free space.
#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

// Runs the volume services against two volumes that SetUp adds: V:, whose bytes are a 1 MiB host
// file, and W:, a removable volume over the test's temporary directory. The tests open them by NT
// path and send control codes, reads, writes and queries through the handles. Lock tests also use
// a second client process, since a handle in another process decides whether a lock is granted.
class VolumesTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    image_ = tmp_ / "vol.img";
    std::string bytes(1 << 20, '\0');
    // Each byte is the low byte of seven times its offset, so an expected value can be computed
    // from the offset alone.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    WriteHostFile(image_, bytes);
    ASSERT_EQ(tk::AddFileVolume(u'V', image_, tk::DriveKind::Fixed), STATUS_SUCCESS);
    ASSERT_EQ(tk::AddDirectoryVolume(u'W', tmp_, tk::DriveKind::Removable), STATUS_SUCCESS);
  }
  std::filesystem::path image_;
  static constexpr ULONG kRw = GENERIC_READ | GENERIC_WRITE;
  static constexpr ULONG kShareRw = FILE_SHARE_READ | FILE_SHARE_WRITE;
};

TEST_F(VolumesTest, LockNeedsTheOnlyHandleAndNeverTheSystemVolume) {
  auto other = NewClient();
  HANDLE c = nullptr;
  ASSERT_EQ(Open(u"\\??\\C:", kRw, kShareRw, &c), STATUS_SUCCESS);
  // The system volume refuses the lock even though the handle was opened for reading and writing.
  EXPECT_EQ(Fsctl(c, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  Close(c);

  for (const char16_t* vol : {u"\\??\\V:", u"\\??\\W:"}) {
    HANDLE h = nullptr, h2 = nullptr;
    ASSERT_EQ(Open(vol, kRw, kShareRw, &h), STATUS_SUCCESS);
    {
      tk::ProcessScope s(other);
      ASSERT_EQ(Open(vol, GENERIC_READ, kShareRw, &h2), STATUS_SUCCESS);
    }
    EXPECT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);  // the other process's handle counts
    {
      tk::ProcessScope s(other);
      Close(h2);
    }
    // The refused lock above left nothing behind, so there is no lock to release.
    EXPECT_EQ(Fsctl(h, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    ASSERT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    // Locks do not nest: even the handle that holds the lock is refused a second one.
    EXPECT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
    {
      tk::ProcessScope s(other);
      EXPECT_EQ(Open(vol, GENERIC_READ, kShareRw, &h2), STATUS_ACCESS_DENIED);  // locked
      // The lock refuses data, not a query of the device type.
      HANDLE q = nullptr;
      // An open that asks only for attributes passes the lock, but the handle it yields can
      // neither read, dismount nor release the other handle's lock.
      ASSERT_EQ(Open(vol, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareRw, &q), STATUS_SUCCESS);
      FILE_FS_DEVICE_INFORMATION info{};
      IO_STATUS_BLOCK io{};
      EXPECT_EQ(tk::NtQueryVolumeInformationFile(q, &io, &info, sizeof info, FileFsDeviceInformation), STATUS_SUCCESS);
      char byte = 0;
      EXPECT_EQ(Read(q, &byte, 1, 0), STATUS_ACCESS_DENIED);
      EXPECT_EQ(Fsctl(q, FSCTL_DISMOUNT_VOLUME), STATUS_ACCESS_DENIED);
      EXPECT_EQ(Fsctl(q, FSCTL_UNLOCK_VOLUME), STATUS_ACCESS_DENIED);
      Close(q);
    }
    // Dismounting does not give up the lock, since the unlock that follows still succeeds.
    EXPECT_EQ(Fsctl(h, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    ASSERT_EQ(Fsctl(h, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    // Locked again so that the close below has a lock to release.
    ASSERT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    Close(h);  // closing unlocks
    ASSERT_EQ(Open(vol, kRw, kShareRw, &h), STATUS_SUCCESS);
    Close(h);
  }
  // A file open on a directory volume keeps its volume from being locked.
  WriteHostFile(tmp_ / "busy", "b");
  HANDLE f = nullptr, v = nullptr;
  ASSERT_EQ(Open(u"\\??\\W:\\busy", GENERIC_READ, FILE_SHARE_READ, &f), STATUS_SUCCESS);
  ASSERT_EQ(Open(u"\\??\\W:", kRw, kShareRw, &v), STATUS_SUCCESS);
  EXPECT_EQ(Fsctl(v, FSCTL_LOCK_VOLUME), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Fsctl(f, FSCTL_LOCK_VOLUME), STATUS_INVALID_PARAMETER);  // not a volume handle
  Close(f);
  // With the file closed, `v` is the only handle left on the volume, and the same request is
  // granted.
  EXPECT_EQ(Fsctl(v, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
  Close(v);
}

TEST_F(VolumesTest, FileVolumeServesItsBytesAsADisk) {
  HANDLE h = nullptr;
  // Without intermediate buffering, transfers have to cover whole sectors, hence the 512-byte
  // lengths, offsets and buffer alignment below.
  ASSERT_EQ(Open(u"\\??\\V:", kRw, kShareRw, &h, FILE_OPEN, FILE_NO_INTERMEDIATE_BUFFERING), STATUS_SUCCESS);
  alignas(512) static unsigned char buf[1024];
  ULONG_PTR n = 0;
  ASSERT_EQ(Read(h, buf, 512, 512, &n), STATUS_SUCCESS);
  EXPECT_EQ(n, 512u);
  // The read began at offset 512, so buf[1] is image byte 513: 513 * 7 = 3591 = 14 * 256 + 7,
  // which leaves 7.
  EXPECT_EQ(buf[1], static_cast<unsigned char>(513 * 7));
  EXPECT_EQ(Read(h, buf, 100, 0), STATUS_INVALID_PARAMETER);  // unbuffered: whole sectors
  memset(buf, 0xAB, 512);
  ASSERT_EQ(Write(h, buf, 512, 4096, &n), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<unsigned char>(ReadHostFile(image_)[4096]), 0xAB);
  // The last byte is at 1048575, so a read that starts at 1048576 has nothing to return.
  EXPECT_EQ(Read(h, buf, 512, 1 << 20, &n), STATUS_END_OF_FILE);
  GET_LENGTH_INFORMATION len{};
  ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n), STATUS_SUCCESS);
  EXPECT_EQ(len.Length.QuadPart, 1 << 20);
  // The length is a 64-bit value and does not fit in 4 bytes.
  EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, 4), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Ioctl(h, 0x00223344), STATUS_INVALID_DEVICE_REQUEST);
  Close(h);
  // Read-only handles may not send codes that need write access.
  ASSERT_EQ(Open(u"\\??\\V:", GENERIC_READ, kShareRw, &h), STATUS_SUCCESS);
  // The control code itself carries the access it needs, and this one includes write access, which
  // the handle lacks.
  SET_PARTITION_INFORMATION spi{7};
  EXPECT_EQ(Ioctl(h, IOCTL_DISK_SET_PARTITION_INFO, &spi, sizeof spi), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(h, buf, 512, 0), STATUS_ACCESS_DENIED);
  Close(h);
}

TEST_F(VolumesTest, FreeSpaceOfBothKinds) {
  for (const char16_t* root : {u"\\??\\V:\\", u"\\??\\W:\\"}) {
    HANDLE h = nullptr;
    ASSERT_EQ(Open(root, FILE_READ_ATTRIBUTES, kShareRw, &h), STATUS_SUCCESS) << tk::Utf8(root);
    FILE_FS_FULL_SIZE_INFORMATION fs{};
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(tk::NtQueryVolumeInformationFile(h, &io, &fs, sizeof fs, FileFsFullSizeInformation), STATUS_SUCCESS);
    // The first factor is widened to 64 bits so that the whole product is computed in that width.
    uint64_t total = uint64_t(fs.TotalAllocationUnits.QuadPart) * fs.SectorsPerAllocationUnit * fs.BytesPerSector;
    EXPECT_GT(total, 0u);
    if (root[4] == u'V') {

      EXPECT_EQ(total, 1u << 20);

    }
    FILE_FS_DEVICE_INFORMATION dev{};
    ASSERT_EQ(tk::NtQueryVolumeInformationFile(h, &io, &dev, sizeof dev, FileFsDeviceInformation), STATUS_SUCCESS);
    EXPECT_EQ(dev.DeviceType, ULONG(FILE_DEVICE_DISK));
    EXPECT_EQ(dev.Characteristics & FILE_REMOVABLE_MEDIA, root[4] == u'W' ? ULONG(FILE_REMOVABLE_MEDIA) : 0u);
    // Two bytes cannot hold even the first field, a ULONG.
    EXPECT_EQ(tk::NtQueryVolumeInformationFile(h, &io, &dev, 2, FileFsDeviceInformation), STATUS_INFO_LENGTH_MISMATCH);
    Close(h);
  }
}
