// A letter bound to a device of the running TarnDisk driver: the drive
// type, the private control codes with their byte counts, reads of the
// volume, and the lock / detach / dismount / unlock / remove of an eject.
#include "machine_fixture.h"

#include <tarnproto.h>

namespace tarn::win32::test {
namespace {

using DriverVolumeTest = MachineTest;

TEST_F(DriverVolumeTest, AttachQueryReadAndEject) {
  ASSERT_TRUE(StartDriver(TARNDISK_IMAGE)) << GetLastError();
  // A raw image: 1 MiB, its first sector marked.
  std::string bytes(1 << 20, '\0');
  std::memcpy(bytes.data(), "sector zero", 11);
  const std::string image = root_ + "/disk.img";
  WriteHost(image, bytes);

  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "T:", "\\Device\\TarnDisk\\TarnDisk0")) << GetLastError();
  const UINT type = GetDriveTypeA("T:\\");
  EXPECT_TRUE(type == DRIVE_FIXED || type == DRIVE_REMOVABLE) << type;

  const DWORD rw = GENERIC_READ | GENERIC_WRITE, share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE v = CreateFileA("\\\\.\\T:", rw, share, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(v, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD bytes_returned = 99;
  ASSERT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes_returned, nullptr));

  const std::string name = "\\??\\" + image;
  std::vector<char> record(TARN_DISK_OPEN_RECORD_SIZE(name.size()), '\0');
  auto* r = reinterpret_cast<TARN_DISK_OPEN_RECORD*>(record.data());
  r->DeviceLength = static_cast<int64_t>(bytes.size());
  r->ImageOffset = 0;
  r->FileNameLength = static_cast<uint16_t>(name.size());
  std::memcpy(r->FileName, name.data(), name.size());
  ASSERT_TRUE(DeviceIoControl(v, IOCTL_TARN_DISK_OPEN_FILE, record.data(), static_cast<DWORD>(record.size()),
                              nullptr, 0, &bytes_returned, nullptr))
      << GetLastError();

  // The query answers with the record of the attachment; the byte count is the driver's.
  std::vector<char> reply(TARN_DISK_QUERY_BUFFER_SIZE, '\0');
  ASSERT_TRUE(DeviceIoControl(v, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply.data(),
                              static_cast<DWORD>(reply.size()), &bytes_returned, nullptr))
      << GetLastError();
  EXPECT_GE(bytes_returned, TARN_DISK_OPEN_RECORD_HEAD + name.size());
  EXPECT_LE(bytes_returned, reply.size());
  const auto* q = reinterpret_cast<const TARN_DISK_OPEN_RECORD*>(reply.data());
  EXPECT_EQ(q->DeviceLength, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(std::string(q->FileName, q->FileNameLength), name);

  // The volume reads the image's bytes at the file pointer.
  char sector[512];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(v, sector, sizeof sector, &got, nullptr)) << GetLastError();
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(std::string(sector, 11), "sector zero");

  // The eject: detach, dismount, unlock, and the letter's definition removed.
  EXPECT_TRUE(DeviceIoControl(v, IOCTL_TARN_DISK_CLOSE_FILE, nullptr, 0, nullptr, 0, &bytes_returned, nullptr));
  EXPECT_EQ(bytes_returned, 0u);
  EXPECT_FALSE(DeviceIoControl(v, IOCTL_TARN_DISK_CLOSE_FILE, nullptr, 0, nullptr, 0, &bytes_returned, nullptr));
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &bytes_returned, nullptr));
  EXPECT_TRUE(DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes_returned, nullptr));
  CloseHandle(v);
  EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "T:", nullptr));
  EXPECT_EQ(GetDriveTypeA("T:\\"), UINT(DRIVE_NO_ROOT_DIR));
}

}  // namespace
}  // namespace tarn::win32::test
