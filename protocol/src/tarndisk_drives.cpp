// tarndisk_drives.cpp - tells the machine's admin tool which drives are the
// TarnDisk driver's and what each is attached to: the driver's query code
// returns the attach record the front-end gave it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "drive_describer.h"
#include "tarnproto.h"

namespace tarn::machine {
namespace {

class TarnDiskDrives final : public DriveDescriber {
 public:
  bool Knows(std::string_view deviceName) const override {
    return deviceName.starts_with(std::string_view(TARN_DISK_DEVICE_PREFIX, TARN_DISK_DEVICE_PREFIX_LENGTH));
  }

  bool Describe(HANDLE volume, DriveDescription& out) const override {
    // Room for any name a record can carry (16-bit length).
    std::vector<char> reply(TARN_DISK_OPEN_RECORD_HEAD + 65536 + TARN_DISK_OPEN_RECORD_TAIL);
    IO_STATUS_BLOCK iosb{};
    const NTSTATUS s = NtDeviceIoControlFile(volume, nullptr, nullptr, nullptr, &iosb, IOCTL_TARN_DISK_QUERY_FILE,
                                             nullptr, 0, reply.data(), static_cast<ULONG>(reply.size()));
    if (!NT_SUCCESS(s) || iosb.Information < TARN_DISK_OPEN_RECORD_HEAD) return false;
    TARN_DISK_OPEN_RECORD record;
    std::memcpy(&record, reply.data(), TARN_DISK_OPEN_RECORD_HEAD);
    const std::size_t n = std::min<std::size_t>(record.FileNameLength, iosb.Information - TARN_DISK_OPEN_RECORD_HEAD);
    out.image.assign(reply.data() + TARN_DISK_OPEN_RECORD_HEAD, n);
    // An image's name is "\??\" and the path the front-end gave.
    if (out.image.rfind("\\??\\", 0) == 0) out.image.erase(0, 4);
    out.offset = static_cast<unsigned long long>(record.ImageOffset);
    out.length = static_cast<unsigned long long>(record.DeviceLength);
    out.readOnly = record.ReadOnly != 0;
    return true;
  }
};

}  // namespace

const DriveDescriber& LinkedDriveDescriber() {
  static const TarnDiskDrives drives;
  return drives;
}

}  // namespace tarn::machine
