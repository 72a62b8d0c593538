// The control codes a TarnDisk device answers: each row of the table at the
// limit and one byte below it, on an attached device, and what an empty
// device says to them.
#include <gtest/gtest.h>

#include <cstring>

#include "diskioctl.h"
#include "driver_harness.h"

namespace tarndisk_test {
namespace {

// Sends device I/O control requests to an in-process TarnDisk driver and compares the status, the
// Information count and the reply bytes with fixed expectations. The fixture boots a machine with
// one device and attaches a pattern file, so its tests start from an attached device and an
// already drained log. The two tests outside the fixture build their own machine, because one
// needs a device with nothing attached and the other attaches several lengths in turn. Requests go
// through Client, and driver messages are read back through NewLog.
constexpr LONGLONG kDeviceLength = 8225280LL * 3 + 4096;  // three cylinders and a bit
constexpr ULONG kUnknownCode = 0x00221234;

// Declaration order matters: machine boots the kernel before client creates its process in it, and
// destruction runs the other way round, so the process is gone before the kernel shuts down.
class ControlCodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.Start(1);
        image = machine.Scratch() / "disk.img";
        // 32 MiB is 33554432 bytes, more than the 24679936 of kDeviceLength, so the whole device
        // lies inside the image.
        MakePatternFile(image, 32 << 20);
        device = client.OpenDevice(0);
        name = ObjectName(image);
        // The log is drained after this, so a test's first NewLog holds only what its own requests
        // printed.
        ASSERT_EQ(client.Attach(device, kDeviceLength, 0, false, name), STATUS_SUCCESS);
        (void)machine.NewLog();
    }
    void TearDown() override { (void)client.Close(device); }

    DriverMachine machine;
    Client client;
    fs::path image;
    std::string name;
    HANDLE device = nullptr;
};

// One request and its expected outcome; in and out are the byte counts offered to the driver, and
// information is the count it must report back.
struct Row {
    const char* what;
    ULONG code;
    ULONG in;
    ULONG out;
    NTSTATUS status;
    ULONG_PTR information;
};

TEST_F(ControlCodes, EveryRowAtAndBelowItsLimit)
{
    // The record size depends on the attached name, so the limit of the query rows is computed
    // instead of being a constant.
    const ULONG q = TARN_DISK_OPEN_RECORD_SIZE(name.size());
    // No row may detach the device, since the rows share one attachment and the later ones rely on
    // it.
    const Row rows[] = {
        {"geometry below", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 23, STATUS_BUFFER_TOO_SMALL, 0},
        {"geometry", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, 24, STATUS_SUCCESS, 24},
        {"cdrom geometry below", IOCTL_CDROM_GET_DRIVE_GEOMETRY, 0, 23, STATUS_BUFFER_TOO_SMALL, 0},
        {"cdrom geometry", IOCTL_CDROM_GET_DRIVE_GEOMETRY, 0, 24, STATUS_SUCCESS, 24},
        {"verify below", IOCTL_DISK_VERIFY, 15, 0, STATUS_INVALID_PARAMETER, 0},
        {"is writable", IOCTL_DISK_IS_WRITABLE, 0, 0, STATUS_SUCCESS, 0},
        {"partition ex below", IOCTL_DISK_GET_PARTITION_INFO_EX, 0, 143, STATUS_BUFFER_TOO_SMALL, 0},
        {"partition ex", IOCTL_DISK_GET_PARTITION_INFO_EX, 0, 144, STATUS_SUCCESS, 144},
        {"partition below", IOCTL_DISK_GET_PARTITION_INFO, 0, 31, STATUS_BUFFER_TOO_SMALL, 0},
        {"partition", IOCTL_DISK_GET_PARTITION_INFO, 0, 32, STATUS_SUCCESS, 32},
        {"length below", IOCTL_DISK_GET_LENGTH_INFO, 0, 7, STATUS_BUFFER_TOO_SMALL, 0},
        {"length", IOCTL_DISK_GET_LENGTH_INFO, 0, 8, STATUS_SUCCESS, 8},
        {"set partition empty", IOCTL_DISK_SET_PARTITION_INFO, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {"set partition", IOCTL_DISK_SET_PARTITION_INFO, 1, 0, STATUS_SUCCESS, 0},
        {"disk check verify", IOCTL_DISK_CHECK_VERIFY, 0, 0, STATUS_SUCCESS, 0},
        {"cdrom check verify", IOCTL_CDROM_CHECK_VERIFY, 0, 0, STATUS_SUCCESS, 0},
        {"storage check verify", IOCTL_STORAGE_CHECK_VERIFY, 0, 0, STATUS_SUCCESS, 0},
        {"storage check verify 2", IOCTL_STORAGE_CHECK_VERIFY2, 0, 0, STATUS_SUCCESS, 0},
        {"disk media removal", IOCTL_DISK_MEDIA_REMOVAL, 1, 0, STATUS_SUCCESS, 0},
        {"storage media removal", IOCTL_STORAGE_MEDIA_REMOVAL, 1, 0, STATUS_SUCCESS, 0},
        {"balanced read mode", FT_BALANCED_READ_MODE, 0, 0, STATUS_SUCCESS, 0},
        {"query below", IOCTL_TARN_DISK_QUERY_FILE, 0, q - 1, STATUS_BUFFER_TOO_SMALL, 0},
        {"query", IOCTL_TARN_DISK_QUERY_FILE, 0, q, STATUS_SUCCESS, q},
        {"attach on attached", IOCTL_TARN_DISK_OPEN_FILE, q, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {"unknown", kUnknownCode, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A well-formed attach record serves as input for each row, so the attach row is refused
        // because the device is already attached and not because its input is bad.
        std::vector<unsigned char> in = OpenRecord(kDeviceLength, 0, false, name);
        // Only ever grows the buffer, so row.in bytes can be read from it whatever the row asks
        // for.
        in.resize(std::max<size_t>(in.size(), row.in));
        // Sixteen guard bytes follow the offered length: with out at 23 the vector has 39 bytes,
        // and bytes 23 to 38 must still be 0xEE afterwards.
        std::vector<unsigned char> out(row.out + 16, 0xEE);
        ULONG_PTR information = 0;
        EXPECT_EQ(client.Ioctl(device, row.code, row.in ? in.data() : nullptr, row.in,
                               row.out ? out.data() : nullptr, row.out, &information),
                  row.status);
        // On the failing rows a count the driver never wrote also arrives as 0, because Ioctl
        // turns its untouched marker into 0.
        EXPECT_EQ(information, row.information);
        // Nothing lands past the output buffer the caller offered.
        for (size_t i = row.out; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    }
}

TEST_F(ControlCodes, VerifyReportsTheRequestedLengthAndReadsNothing)
{
    // Verify succeeds on the content of its input, so it gets a real structure here instead of the
    // attach record the table sends.
    VERIFY_INFORMATION verify{};
    verify.StartingOffset.QuadPart = 0;
    verify.Length = 16;
    unsigned char out[16] = {};
    ULONG_PTR information = 0;
    EXPECT_EQ(client.Ioctl(device, IOCTL_DISK_VERIFY, &verify, sizeof(verify), out, sizeof(out), &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, 16u);
}

TEST_F(ControlCodes, RepliesCarryTheDeviceLengthAndFixedGeometry)
{
    DISK_GEOMETRY geometry{};
    ASSERT_EQ(client.Ioctl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry)),
              STATUS_SUCCESS);
    // 24679936 / 8225280 is 3 with 4096 bytes left over, and the remainder is dropped.
    EXPECT_EQ(geometry.Cylinders.QuadPart, 3);
    EXPECT_EQ(geometry.MediaType, FixedMedia);
    EXPECT_EQ(geometry.TracksPerCylinder, 255u);
    EXPECT_EQ(geometry.SectorsPerTrack, 63u);
    EXPECT_EQ(geometry.BytesPerSector, 512u);

    PARTITION_INFORMATION partition;
    // Filled with 0xEE instead of zeros, so a field the driver forgets to write cannot pass the
    // checks for 0 below.
    std::memset(&partition, 0xEE, sizeof(partition));
    ASSERT_EQ(client.Ioctl(device, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof(partition)),
              STATUS_SUCCESS);
    EXPECT_EQ(partition.StartingOffset.QuadPart, 0);
    // The full length in bytes, including the 4096 that the cylinder count leaves out.
    EXPECT_EQ(partition.PartitionLength.QuadPart, kDeviceLength);
    EXPECT_EQ(partition.HiddenSectors, 1u);
    EXPECT_EQ(partition.PartitionNumber, 0u);
    EXPECT_EQ(partition.PartitionType, 0);
    EXPECT_FALSE(partition.BootIndicator || partition.RecognizedPartition || partition.RewritePartition);

    PARTITION_INFORMATION_EX ex;
    std::memset(&ex, 0xEE, sizeof(ex));
    ASSERT_EQ(client.Ioctl(device, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &ex, sizeof(ex)), STATUS_SUCCESS);
    EXPECT_EQ(ex.PartitionStyle, PARTITION_STYLE_MBR);
    EXPECT_EQ(ex.StartingOffset.QuadPart, 0);
    EXPECT_EQ(ex.PartitionLength.QuadPart, kDeviceLength);
    EXPECT_EQ(ex.PartitionNumber, 0u);
    EXPECT_EQ(ex.Mbr.HiddenSectors, 1u);
    EXPECT_EQ(ex.Mbr.PartitionType, 0);
    EXPECT_FALSE(ex.RewritePartition || ex.Mbr.BootIndicator || ex.Mbr.RecognizedPartition);

    GET_LENGTH_INFORMATION length{};
    ASSERT_EQ(client.Ioctl(device, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length)),
              STATUS_SUCCESS);
    EXPECT_EQ(length.Length.QuadPart, kDeviceLength);
}

TEST_F(ControlCodes, UnknownCodePrintsItInHex)
{
    EXPECT_EQ(client.Ioctl(device, kUnknownCode, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
    // The newlines on both sides pin the whole line, so the code must appear without its leading
    // zeros and with nothing after it.
    EXPECT_NE(machine.NewLog().find("\nTarnDisk: Unknown IoControlCode 0x221234\n"), std::string::npos);
}

TEST(ControlCodesEmpty, EveryCodeButAttachFindsNoMediaAndPrintsNothing)
{
    DriverMachine machine;
    machine.Start(1);
    Client client;
    HANDLE device = client.OpenDevice(0);
    // Detach and the unknown code belong here too: without media they get the same answer as the
    // rest, whereas on an attached device the unknown code is an invalid request and is logged.
    const ULONG codes[] = {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_DISK_VERIFY,         IOCTL_DISK_IS_WRITABLE,
                           IOCTL_DISK_GET_PARTITION_INFO, IOCTL_DISK_GET_LENGTH_INFO, IOCTL_DISK_CHECK_VERIFY,
                           IOCTL_TARN_DISK_QUERY_FILE,    IOCTL_TARN_DISK_CLOSE_FILE, kUnknownCode};
    // At 512 bytes it exceeds the largest fixed reply in the table, 144, so a short buffer is not
    // what makes those codes fail.
    unsigned char buffer[512] = {};
    for (ULONG code : codes) {
        SCOPED_TRACE(code);
        EXPECT_EQ(client.Ioctl(device, code, buffer, sizeof(buffer), buffer, sizeof(buffer)),
                  STATUS_NO_MEDIA_IN_DEVICE);
    }
    EXPECT_EQ(machine.NewLog().find("Unknown IoControlCode"), std::string::npos);

    AlignedBuffer data(4096);
    // Starts at 1 so that the 0 expected below has to come from the calls.
    ULONG_PTR information = 1;
    EXPECT_EQ(client.Read(device, 0, data.data, 4096, &information), STATUS_NO_MEDIA_IN_DEVICE);
    EXPECT_EQ(client.Write(device, 0, data.data, 4096, &information), STATUS_NO_MEDIA_IN_DEVICE);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(client.Close(device), STATUS_SUCCESS);
}

// A device length in bytes and the cylinder count expected for it, rounded down.
struct GeometryCase {
    LONGLONG deviceLength;
    LONGLONG cylinders;
};

TEST(ControlCodesGeometry, CylindersAreWholeCylindersOfTheDevice)
{
    DriverMachine machine;
    machine.Start(1);
    Client client;
    const fs::path image = machine.Scratch() / "g.img";
    MakePatternFile(image, 1 << 20);
    HANDLE device = client.OpenDevice(0);
    // A cylinder is 255 * 63 * 512 = 8225280 bytes, so one byte less gives 0. The last length,
    // 8225280000, no longer fits in 32 bits. The 1 MiB image is shorter than each of these
    // lengths, and attaching must succeed all the same.
    for (GeometryCase c : {GeometryCase{8225279, 0}, GeometryCase{8225280, 1}, GeometryCase{8225280LL * 1000, 1000}}) {
        ASSERT_EQ(client.Attach(device, c.deviceLength, 0, false, ObjectName(image)), STATUS_SUCCESS);
        DISK_GEOMETRY geometry{};
        ASSERT_EQ(client.Ioctl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry)),
                  STATUS_SUCCESS);
        EXPECT_EQ(geometry.Cylinders.QuadPart, c.cylinders) << c.deviceLength;
        // Needed before the next round, because attaching to an attached device is refused.
        ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    }
    (void)client.Close(device);
}

}  // namespace
}  // namespace tarndisk_test
