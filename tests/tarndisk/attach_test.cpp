// Attaching, querying and detaching images: the attach record's length
// rules, raw and container images, read-only attaches, the ImageOffset
// window, share modes and the open under the sender's identity.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "diskioctl.h"
#include "driver_harness.h"
#include "krvh.h"
#include "krvh_host_posix.h"

namespace tarndisk_test {
namespace {

// Drives the disk driver through client handles and checks what comes back: the status, the count
// of bytes moved, the lines the driver logs and the bytes that end up in the image on the host.
// Before each test the fixture starts a machine, writes a 4 MiB pattern image and opens device 0.
// A test then attaches an image, transfers data and detaches, since an occupied device refuses
// another attach. An attach belongs to the device and not to the handle that sent it, which the
// tests with two clients rely on.
class Attach : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.Start(2);
        image = machine.Scratch() / "disk.img";
        MakePatternFile(image, 4 << 20);
        device = client.OpenDevice(0);
    }
    void TearDown() override { (void)client.Close(device); }

    // The pointer the ZwCreateFile line printed (its last word), or "" when
    // there is no line. (Plain string work: std::regex trips GCC's
    // maybe-uninitialized warning in optimised sanitizer builds.)
    std::string ContainerPointer(const std::string& log)
    {
        // The leading line feed ties the match to the start of a line. The search for the line's
        // end therefore begins one character later, or it would find that same line feed; the min
        // covers a last line that has no line feed.
        const std::string marker = "\nKRV TarnDisk: ZwCreateFile=";
        const size_t start = log.find(marker);
        if (start == std::string::npos) return "";
        const size_t end = std::min(log.find('\n', start + 1), log.size());
        const std::string line = log.substr(start + 1, end - start - 1);
        const size_t last = line.find_last_of(' ');
        return last == std::string::npos ? "" : line.substr(last + 1);
    }
    // Accepts both ways a null pointer may be printed: "(nil)", or zeros such as "0x0", in which
    // no digit from 1 to f occurs. An empty string counts as null too, so a test that needs a real
    // container pointer must not get one.
    static bool IsNull(const std::string& pointer)
    {
        return pointer == "(nil)" || pointer.find_first_of("123456789abcdefABCDEF") == std::string::npos;
    }

    DriverMachine machine;
    Client client;
    fs::path image;
    HANDLE device = nullptr;
};

// The front-end's road: a letter defined to the device, its volume path
// opened, locked, and the attach sent there.
TEST_F(Attach, ThroughADriveLetter)
{
    std::u16string letter = u"T:";
    std::u16string target = DeviceName(1);
    // Lengths in a UNICODE_STRING are bytes, not characters: "T:" gives 4. The string objects must
    // outlive the call, as the structures just point into them.
    UNICODE_STRING letterName{static_cast<USHORT>(letter.size() * 2), static_cast<USHORT>(letter.size() * 2),
                              letter.data()};
    UNICODE_STRING targetName{static_cast<USHORT>(target.size() * 2), static_cast<USHORT>(target.size() * 2),
                              target.data()};
    {
        // A kernel call made directly, not through Client, is wrapped in a scope for the client's
        // process, so the letter is defined by the same process that opens it below.
        tarn::kernel::ProcessScope scope(client.Process());
        ASSERT_EQ(tarn::kernel::DefineDosDevice(DDD_RAW_TARGET_PATH, &letterName, &targetName), STATUS_SUCCESS);
    }
    HANDLE volume = nullptr;
    ASSERT_EQ(client.Open(u"\\??\\T:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &volume,
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_NO_INTERMEDIATE_BUFFERING),
              STATUS_SUCCESS);
    {
        tarn::kernel::ProcessScope scope(client.Process());
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(tarn::kernel::NtFsControlFile(volume, nullptr, nullptr, nullptr, &io, FSCTL_LOCK_VOLUME, nullptr, 0,
                                                nullptr, 0),
                  STATUS_SUCCESS);
    }
    // With an ImageOffset of 4096 the window reaches 4096 bytes past the end of the 4 MiB file;
    // the attach is expected to succeed all the same.
    ASSERT_EQ(client.Attach(volume, 4 << 20, 4096, false, ObjectName(image)), STATUS_SUCCESS);
    AlignedBuffer data(512);
    ASSERT_EQ(client.Read(volume, 0, data.data, 512), STATUS_SUCCESS);
    // Each sector of a pattern file carries its own number, so sector 0 of the volume shows 4096 /
    // 512 = 8.
    EXPECT_EQ(SectorStamp(data.data), 8u);
    EXPECT_EQ(client.Detach(volume), STATUS_SUCCESS);
    (void)client.Close(volume);
}

TEST_F(Attach, RecordLengthRules)
{
    const std::string name = ObjectName(image);
    // A record is its name plus 23 bytes: 20 ahead of the name and 3 behind it.
    const ULONG exact = TARN_DISK_OPEN_RECORD_SIZE(name.size());
    std::vector<unsigned char> record = OpenRecord(4 << 20, 0, false, name);

    // The name plus head and tail, one byte short: refused before the worker.
    EXPECT_EQ(client.Ioctl(device, IOCTL_TARN_DISK_OPEN_FILE, record.data(), exact - 1, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // An empty name needs 24 bytes although its record is 23.
    std::vector<unsigned char> empty = OpenRecord(4096, 0, false, "", 8);
    // The 8 passed to OpenRecord leaves spare bytes behind the 23-byte record, so that 23 and then
    // 24 bytes can be sent from one vector.
    EXPECT_EQ(client.Ioctl(device, IOCTL_TARN_DISK_OPEN_FILE, empty.data(), 23, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // This must be checked before the 24-byte request goes out: it shows that neither short record
    // got as far as opening a file, so the line found afterwards belongs to the longer one.
    EXPECT_EQ(machine.NewLog().find("ZwCreateFile="), std::string::npos);
    // An empty name cannot be opened, so success is not expected; what counts is that the refusal
    // is not the one of the length check.
    EXPECT_NE(client.Ioctl(device, IOCTL_TARN_DISK_OPEN_FILE, empty.data(), 24, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_NE(machine.NewLog().find("ZwCreateFile="), std::string::npos) << "the 24-byte record reached the open";

    // At the exact length it attaches; a longer buffer is fine as well.
    EXPECT_EQ(client.Ioctl(device, IOCTL_TARN_DISK_OPEN_FILE, record.data(), exact, nullptr, 0), STATUS_SUCCESS);
    // Without this detach the next attach would be refused because the device is occupied,
    // whatever its record length.
    EXPECT_EQ(client.Detach(device), STATUS_SUCCESS);
    std::vector<unsigned char> longer = OpenRecord(4 << 20, 0, false, name, 100);
    EXPECT_EQ(client.Ioctl(device, IOCTL_TARN_DISK_OPEN_FILE, longer.data(), static_cast<ULONG>(longer.size()),
                           nullptr, 0),
              STATUS_SUCCESS);
}

TEST_F(Attach, QueryReturnsTheRecordAsAttached)
{
    const std::string name = ObjectName(image);
    // The length (3 MiB) and offset (512) differ from the file's own 4 MiB and 0, so a reply
    // worked out from the file instead of the attach request would not match.
    ASSERT_EQ(client.Attach(device, 3 << 20, 512, false, name), STATUS_SUCCESS);
    EXPECT_NE(machine.NewLog().find("\nKRV TarnDisk: TarnDiskOpenFile STATUS_SUCCESS"), std::string::npos);

    unsigned char reply[TARN_DISK_QUERY_BUFFER_SIZE];
    // A byte that the driver counts in its reply but does not fill in stays 0xEE and shows up in
    // the comparison with the expected record.
    std::memset(reply, 0xEE, sizeof(reply));
    ULONG_PTR information = 0;
    // The query goes through a second handle with read access: it needs no write access, and it
    // reports the device's state whichever handle attached the image.
    HANDLE reader = client.OpenDevice(0, GENERIC_READ);
    ASSERT_EQ(client.Ioctl(reader, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof(reply), &information),
              STATUS_SUCCESS);
    (void)client.Close(reader);
    ASSERT_EQ(information, name.size() + 23);
    std::vector<unsigned char> expected = OpenRecord(3 << 20, 512, false, name);
    EXPECT_EQ(std::vector<unsigned char>(reply, reply + information), expected);

    // A second attach is refused even for the same file.
    EXPECT_EQ(client.Attach(device, 3 << 20, 0, false, name), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_NE(machine.NewLog().find("TarnDisk: IOCTL_TARN_DISK_OPEN_FILE: Media already opened\n"),
              std::string::npos);

    EXPECT_EQ(client.Detach(device), STATUS_SUCCESS);
    EXPECT_NE(machine.NewLog().find("\nKRV TarnDisk: TarnDiskCloseFile STATUS_SUCCESS"), std::string::npos);
    EXPECT_EQ(client.Detach(device), STATUS_NO_MEDIA_IN_DEVICE);
    EXPECT_EQ(client.Ioctl(device, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof(reply)),
              STATUS_NO_MEDIA_IN_DEVICE);
}

TEST_F(Attach, QueryBufferOfTheFrontEndHoldsNamesUpTo261Bytes)
{
    // The reply is the name plus 23 bytes. A name of 261 gives 284, which is exactly the query
    // buffer's size; 262 gives 285, one byte too many.
    for (size_t nameLength : {261u, 262u}) {
        // A host path that makes the object name exactly nameLength bytes.
        const std::string dirPrefix = ObjectName(machine.Scratch() / "");
        // Keeps the subtraction below from wrapping round when the scratch path is already too
        // long, and leaves at least three characters for the leaf.
        ASSERT_LT(dirPrefix.size() + 2, nameLength);
        // Joining an empty name above left a separator at the end of the prefix, so the leaf fills
        // exactly what remains of the wanted length.
        std::string leaf(nameLength - dirPrefix.size(), 'n');
        fs::path target = machine.Scratch();
        // A single file name on the host may hold 255 bytes at most, so a long leaf is spread over
        // folders. Each round uses up 100 characters: a leaf of 240 becomes a folder of 99, a
        // separator and a file name of 140, which is 240 again.
        while (leaf.size() > 200) {
            target /= leaf.substr(0, 99);
            leaf.erase(0, 100);  // 99 characters and a separator
            fs::create_directories(target);
        }
        target /= leaf;
        MakePatternFile(target, 4096);
        const std::string name = ObjectName(target);
        ASSERT_EQ(name.size(), nameLength);

        // Both lengths attach: the limit is that of the reply buffer, not of the attach.
        ASSERT_EQ(client.Attach(device, 4096, 0, false, name), STATUS_SUCCESS);
        unsigned char reply[TARN_DISK_QUERY_BUFFER_SIZE] = {};
        ULONG_PTR information = 0;
        const NTSTATUS status =
            client.Ioctl(device, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof(reply), &information);
        if (nameLength == 261) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(information, TARN_DISK_QUERY_BUFFER_SIZE);
        } else {
            EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
            // A reply that does not fit is not cut short: nothing is reported as returned.
            EXPECT_EQ(information, 0u);
        }
        ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    }
}

TEST_F(Attach, MissingFileLeavesTheDeviceEmpty)
{
    const std::string name = ObjectName(machine.Scratch() / "absent.img");
    const NTSTATUS status = client.Attach(device, 4096, 0, false, name);
    EXPECT_FALSE(NT_SUCCESS(status));
    char expected[64];
    // The expected line is built from the status the client received, so the test holds for
    // whichever failure the open gives and also checks that log and caller agree.
    snprintf(expected, sizeof(expected), "\nKRV TarnDisk: ZwCreateFile=%X: ", static_cast<unsigned>(status));
    EXPECT_NE(machine.NewLog().find(expected), std::string::npos);
    AlignedBuffer data(512);
    // Shows that the failed open left no half-made attach behind.
    EXPECT_EQ(client.Read(device, 0, data.data, 512), STATUS_NO_MEDIA_IN_DEVICE);
    // The device is still usable.
    EXPECT_EQ(client.Attach(device, 4096, 0, false, ObjectName(image)), STATUS_SUCCESS);
}

TEST_F(Attach, ZeroLengthTransfersCompleteAtOnce)
{
    ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(image)), STATUS_SUCCESS);
    AlignedBuffer data(512);
    // Starts at a value the call cannot be expected to return, so the zero below must have been
    // stored by the driver.
    ULONG_PTR information = 7;
    EXPECT_EQ(client.Read(device, 0, data.data, 0, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(client.Write(device, 0, data.data, 0, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 0u);
}

TEST_F(Attach, ImageOffsetWindowAndDeviceLengthLimit)
{
    constexpr LONGLONG kOffset = 1048576, kLength = 104857600;
    const fs::path big = machine.Scratch() / "big.img";
    // The pattern covers the 1 MiB before the window and the first 1 MiB inside it. Growing the
    // file then adds zeros up to the window's end without writing 100 MiB of data.
    MakePatternFile(big, kOffset + (1 << 20));
    fs::resize_file(big, kOffset + kLength);
    ASSERT_EQ(client.Attach(device, kLength, kOffset, false, ObjectName(big)), STATUS_SUCCESS);
    const std::string log = machine.NewLog();
    // The line holds the length, the offset in bytes and, in parentheses, the offset in sectors:
    // 1048576 / 512 = 2048.
    EXPECT_NE(log.find(": 104857600 1048576(2048) " + ObjectName(big)), std::string::npos) << log;
    EXPECT_TRUE(IsNull(ContainerPointer(log))) << "a raw image prints a null container";

    AlignedBuffer data(4096);
    ULONG_PTR information = 0;
    ASSERT_EQ(client.Read(device, 0, data.data, 4096, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 4096u);
    EXPECT_EQ(SectorStamp(data.data), 2048u);
    EXPECT_EQ(SectorStamp(data.data + 512), 2049u);

    // A write ending exactly at the device's end is served ...
    std::memset(data.data, 0x5A, 4096);
    // The range is start plus length: kLength - 4096 + 4096 equals kLength, which is still inside.
    ASSERT_EQ(client.Write(device, kLength - 4096, data.data, 4096, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 4096u);
    EXPECT_EQ(ReadHostFile(big, kOffset + kLength - 4096, 4096), std::vector<unsigned char>(4096, 0x5A));
    // ... one byte further is refused and writes nothing.
    std::memset(data.data, 0xA5, 4096);
    EXPECT_EQ(client.Write(device, kLength - 4096 + 512, data.data, 4096, &information), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(information, 0u);
    // This range ends a single byte past the device's end, where the one before it ended a whole
    // sector past.
    EXPECT_EQ(client.Write(device, kLength - 4095, data.data, 4096), STATUS_INVALID_PARAMETER);
    // The file goes no further than the window, so the bytes to watch are the last 4096 inside it:
    // still 0x5A, they show that no part of a refused write landed there.
    EXPECT_EQ(ReadHostFile(big, kOffset + kLength - 4096, 4096), std::vector<unsigned char>(4096, 0x5A));
    // A write before the device's start is outside the window too.
    EXPECT_EQ(client.Write(device, -4096, data.data, 4096), STATUS_INVALID_PARAMETER);
    // Offset -4096 would fall on byte 1044480 of the file, which is sector 2040; its stamp is
    // still the pattern's.
    EXPECT_EQ(SectorStamp(ReadHostFile(big, kOffset - 4096, 512).data()), 2040u);
}

// A read is held to the device's window as a write is: the bytes behind a
// partition belong to the next one and never show through this device.
TEST_F(Attach, ReadsStopAtTheDeviceEnd)
{
    // The window is bytes 8192 to 12287 of the file, sectors 16 to 23. The sector at 3584 in the
    // buffer is the eighth one, 16 + 7 = 23.
    constexpr LONGLONG kOffset = 8192, kLength = 4096;
    const fs::path two = machine.Scratch() / "two-partitions.img";
    MakePatternFile(two, 64 << 10);
    ASSERT_EQ(client.Attach(device, kLength, kOffset, false, ObjectName(two)), STATUS_SUCCESS);
    AlignedBuffer data(8192);
    ULONG_PTR information = 7;
    ASSERT_EQ(client.Read(device, 0, data.data, 4096, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 4096u);
    EXPECT_EQ(SectorStamp(data.data + 3584), 23u) << "the last sector of the window";
    // The first case begins inside the window and ends at 4608, past 4096: it is refused whole,
    // not shortened to the part that fits. The others lie wholly outside, though the file does
    // hold bytes at those places.
    const struct {
        const char* what;
        LONGLONG offset;
        ULONG length;
    } refused[] = {
        {"one sector past the end", 512, 4096},
        {"starting at the end", 4096, 512},
        {"the next partition", 8192, 512},
        {"before the start", -512, 512},
    };
    for (const auto& c : refused) {
        // Buffer and count are set again for each case, so a value left by an earlier read cannot
        // pass for the result of this one.
        std::memset(data.data, 0xEE, 8192);
        information = 7;
        EXPECT_EQ(client.Read(device, c.offset, data.data, c.length, &information), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(information, 0u) << c.what;
        EXPECT_EQ(data.data[0], 0xEE) << c.what << ": nothing was read";
    }
}

// A failed query is reported here by EXPECT and the function still returns, with 0 for the
// characteristics because info starts zeroed.
ULONG DeviceCharacteristics(Client& client, HANDLE h)
{
    tarn::kernel::ProcessScope scope(client.Process());
    FILE_FS_DEVICE_INFORMATION info{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(tarn::kernel::NtQueryVolumeInformationFile(h, &io, &info, sizeof(info), FileFsDeviceInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(info.DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_DISK));
    return info.Characteristics;
}

TEST_F(Attach, ReadOnlyAttach)
{
    ASSERT_EQ(client.Attach(device, 4 << 20, 0, true, ObjectName(image)), STATUS_SUCCESS);
    // The mark on the device is how a file system learns that the medium cannot be written; the
    // two requests below must agree with it.
    EXPECT_TRUE(DeviceCharacteristics(client, device) & FILE_READ_ONLY_DEVICE);
    EXPECT_EQ(client.Ioctl(device, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_MEDIA_WRITE_PROTECTED);
    unsigned char in[8] = {};
    EXPECT_EQ(client.Ioctl(device, IOCTL_DISK_SET_PARTITION_INFO, in, sizeof(in), nullptr, 0),
              STATUS_MEDIA_WRITE_PROTECTED);
    AlignedBuffer data(4096);
    std::memset(data.data, 0x77, 4096);
    ULONG_PTR information = 9;
    // Any failure status will do here. What is held fixed is that no bytes are reported written
    // and that sector 0 of the file still carries its stamp of 0.
    EXPECT_FALSE(NT_SUCCESS(client.Write(device, 0, data.data, 4096, &information))) << "raw write on a read-only file";
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(SectorStamp(ReadHostFile(image, 0, 512).data()), 0u);
    // Run after the refused write, this also shows that the failure did not disturb reading: byte
    // 4096 is sector 8.
    EXPECT_EQ(client.Read(device, 4096, data.data, 4096), STATUS_SUCCESS);
    EXPECT_EQ(SectorStamp(data.data), 8u);

    unsigned char reply[TARN_DISK_QUERY_BUFFER_SIZE] = {};
    ASSERT_EQ(client.Ioctl(device, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof(reply)), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<TARN_DISK_OPEN_RECORD*>(reply)->ReadOnly, 1);

    // The next writable attach clears the mark again.
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(image)), STATUS_SUCCESS);
    EXPECT_FALSE(DeviceCharacteristics(client, device) & FILE_READ_ONLY_DEVICE);
    EXPECT_EQ(client.Ioctl(device, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(Attach, OthersMayReadTheImageButNotWriteIt)
{
    ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(image)), STATUS_SUCCESS);
    Client other;
    const std::u16string imageName = tarn::kernel::Utf16(ObjectName(image));
    HANDLE h = nullptr;
    // The caller has to share writing, because the driver already holds the file open for writing;
    // an open that did not would fail on its own share mode.
    EXPECT_EQ(other.Open(imageName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &h), STATUS_SUCCESS);
    if (h != nullptr) (void)other.Close(h);
    // The share mode is the same as in the open that succeeded, so the violation can come just
    // from the added write access, which the driver's own open does not share.
    EXPECT_EQ(other.Open(imageName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &h),
              STATUS_SHARING_VIOLATION);
    // The same range of the file on another device: refused, since both
    // would write it.
    HANDLE second = other.OpenDevice(1);
    EXPECT_EQ(other.Attach(second, 4 << 20, 0, false, ObjectName(image)), STATUS_SHARING_VIOLATION);
    (void)other.Close(second);
    // Detached, the file is free again.
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    // A share mode of 0 succeeds only when nobody else has the file open, so this proves that the
    // detach really closed it.
    EXPECT_EQ(other.Open(imageName, GENERIC_READ | GENERIC_WRITE, 0, &h), STATUS_SUCCESS);
    if (h != nullptr) (void)other.Close(h);
}

KRVH_HEADER ReadHeader(const fs::path& path)
{
    // The header is copied out of the byte vector with memcpy, which needs no particular alignment
    // of the bytes.
    KRVH_HEADER header;
    std::vector<unsigned char> bytes = ReadHostFile(path, 0, sizeof(header));
    std::memcpy(&header, bytes.data(), sizeof(header));
    return header;
}

TEST_F(Attach, ContainerGetsANewGenerationAndIsWrittenBackAtDetach)
{
    const fs::path container = machine.Scratch() / "disk.krv";
    MakeContainer(container, 2 * 8192);  // 8 MiB virtual disk
    const KRVH_HEADER before = ReadHeader(container);
    // Unary plus hands the macro a copy of the value; the macro takes its arguments by reference,
    // and a field of a packed structure cannot be bound to one. The value itself matters as well:
    // with no map at the start, the one found after the detach must be new.
    ASSERT_EQ(+before.MapHead, 0u);

    ASSERT_EQ(client.Attach(device, 8 << 20, 0, false, ObjectName(container)), STATUS_SUCCESS);
    const std::string log = machine.NewLog();
    const std::string pointer = ContainerPointer(log);
    EXPECT_FALSE(pointer.empty() || IsNull(pointer)) << log;

    // Unwritten sectors read as zeros; written ones come back.
    AlignedBuffer data(65536 * 2);
    ULONG_PTR information = 0;
    ASSERT_EQ(client.Read(device, 0, data.data, 4096, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 4096u);
    EXPECT_EQ(std::vector<unsigned char>(data.data, data.data + 4096), std::vector<unsigned char>(4096, 0));
    for (size_t i = 0; i < data.size; ++i) data.data[i] = static_cast<unsigned char>(i * 7 + 1);
    // The write covers bytes 61440 to 135167. It crosses the 64 KiB boundaries at 65536 and
    // 131072, so it has a partial piece at both ends and a whole 64 KiB between them.
    ASSERT_EQ(client.Write(device, 65536 - 4096, data.data, 65536 + 8192, &information), STATUS_SUCCESS);
    EXPECT_EQ(information, 65536u + 8192u);

    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    // The header is read after the detach, when the driver has written it back. One attach with
    // writes raises the tag by one, however many blocks were touched, and the former modify time
    // moves to PrevModifyTime.
    const KRVH_HEADER after = ReadHeader(container);
    EXPECT_EQ(+after.ModifyTag, before.ModifyTag + 1u);
    EXPECT_EQ(+after.PrevModifyTime, +before.ModifyTime);
    EXPECT_NE(+after.MapHead, 0u) << "ModifyTag map written";
    EXPECT_EQ(+after.MapTime, +after.ModifyTime);
    EXPECT_GT(+after.Used, +before.Used);

    // The container as written back holds the data, stamped with the new tag.
    KrvhPosixFile file;
    // The container is opened here with the image library directly, without the driver, so the
    // check rests on what the file holds and not on anything the driver remembers.
    ASSERT_TRUE(file.Open(container.string(), false));
    KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 0, KRVH_FLAG_EXISTING);
    ASSERT_NE(rw, nullptr);
    rw->ZeroFill = 1;
    std::vector<unsigned char> back(65536 + 8192);
    // The library counts in sectors where the device counted in bytes: (65536 - 4096) / 512 = 120.
    ASSERT_EQ(rw->Read(nullptr, (65536 - 4096) / 512, 0, back.data(), static_cast<LONG>(back.size())),
              static_cast<LONG>(back.size()));
    EXPECT_EQ(back, std::vector<unsigned char>(data.data, data.data + back.size()));
    // Block 1 was written and carries the new tag; block 5 lies beyond the written range and still
    // has tag 0.
    EXPECT_EQ(BlockModifyTag(rw, 1), +after.ModifyTag);
    EXPECT_EQ(BlockModifyTag(rw, 5), 0u);
    (void)KRVH_Img_Destroy(rw);
}

TEST_F(Attach, ContainerWindowCountsFromTheVirtualDisk)
{
    const fs::path container = machine.Scratch() / "window.krv";
    MakeContainer(container, 8192);
    // The offset of 1 MiB is a place on the virtual disk, not in the container file. Byte 0 of the
    // device is therefore virtual sector 1048576 / 512 = 2048, where the library finds the data
    // below.
    ASSERT_EQ(client.Attach(device, 1 << 20, 1 << 20, false, ObjectName(container)), STATUS_SUCCESS);
    AlignedBuffer data(4096);
    std::memset(data.data, 0x3C, 4096);
    ASSERT_EQ(client.Write(device, 0, data.data, 4096), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);

    KrvhPosixFile file;
    ASSERT_TRUE(file.Open(container.string(), false));
    KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 0, KRVH_FLAG_EXISTING);
    ASSERT_NE(rw, nullptr);
    rw->ZeroFill = 1;
    std::vector<unsigned char> back(4096);
    ASSERT_EQ(rw->Read(nullptr, 2048, 0, back.data(), 4096), 4096);
    EXPECT_EQ(back, std::vector<unsigned char>(4096, 0x3C));
    (void)KRVH_Img_Destroy(rw);
}

TEST_F(Attach, ContainerWithBadChecksumIsServedRaw)
{
    const fs::path fake = machine.Scratch() / "fake.krv";
    MakeContainer(fake, 8192);
    // Gives the file the length of the window attached below, so the raw image has bytes behind
    // all of it.
    fs::resize_file(fake, 1 << 20);
    std::vector<unsigned char> original = ReadHostFile(fake, 0, 1 << 20);
    {
        // A header byte under the checksum changes; ChkSum stays.
        std::vector<unsigned char> bytes = original;
        // Flipping a bit changes the byte whatever it held, where storing a fixed value might
        // leave it as it was.
        bytes[0x2A] ^= 0x01;
        FILE* f = fopen(fake.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, 1024, f), 1024u);
        fclose(f);
        // From here on the altered bytes are the reference: both the read through the device and
        // the file after the detach must match them, changed header byte included.
        original = bytes;
    }
    ASSERT_EQ(client.Attach(device, 1 << 20, 0, false, ObjectName(fake)), STATUS_SUCCESS);
    EXPECT_TRUE(IsNull(ContainerPointer(machine.NewLog())));
    AlignedBuffer data(1024);
    ASSERT_EQ(client.Read(device, 0, data.data, 1024), STATUS_SUCCESS);
    // Sector 0 of the device is the container's own header, which a client would not see if the
    // file were served as a container.
    EXPECT_EQ(std::vector<unsigned char>(data.data, data.data + 1024),
              std::vector<unsigned char>(original.begin(), original.begin() + 1024));
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    EXPECT_EQ(ReadHostFile(fake, 0, 1 << 20), original) << "a raw detach only closes the file";
}

TEST_F(Attach, OpenRunsWithTheSendersIdentity)
{
    // Giving a file to another user and opening files under that user's id both need root, so
    // without it the test is skipped and not failed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another uid";
    const fs::path rootOnly = machine.Scratch() / "root-only.img";
    MakePatternFile(rootOnly, 1 << 20);
    ASSERT_EQ(chmod(rootOnly.c_str(), 0600), 0);
    const fs::path theirs = machine.Scratch() / "theirs.img";
    MakePatternFile(theirs, 1 << 20);
    ASSERT_EQ(chown(theirs.c_str(), 12345, 12345), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);

    // Being an administrator in the machine gives no rights on the host: files are opened as host
    // user 12345, whom mode 0600 keeps out of root's file even though the test process itself is
    // root.
    Client user(12345, 12345, true);  // an administrator acting as host user 12345
    HANDLE h = user.OpenDevice(1);
    const NTSTATUS denied = user.Attach(h, 1 << 20, 0, false, ObjectName(rootOnly));
    EXPECT_EQ(denied, STATUS_ACCESS_DENIED);
    AlignedBuffer data(512);
    EXPECT_EQ(user.Read(h, 0, data.data, 512), STATUS_NO_MEDIA_IN_DEVICE);
    // Their own file opens for them, and root cannot borrow their success.
    EXPECT_EQ(user.Attach(h, 1 << 20, 0, false, ObjectName(theirs)), STATUS_SUCCESS);
    EXPECT_EQ(user.Read(h, 512, data.data, 512), STATUS_SUCCESS);
    // The read began at byte 512, so the stamp is that of sector 1.
    EXPECT_EQ(SectorStamp(data.data), 1u);
    (void)user.Close(h);
}

// A handle opened with intermediate buffering lets requests that are not
// whole sectors reach the driver. Neither kind of image serves them: the raw
// image's file system refuses them, and the container, which counts in whole
// sectors, refuses them too rather than moving the bytes to another place.
TEST_F(Attach, TransfersThatAreNotWholeSectorsAreRefused)
{
    const fs::path container = machine.Scratch() / "sectors.krv";
    MakeContainer(container, 8192);
    struct Case {
        const char* what;
        LONGLONG offset;
        ULONG length;
    };
    // The third case ends on a sector boundary (1 + 511 = 512), so a check of the end alone would
    // let it through.
    const Case cases[] = {{"offset inside a sector", 256, 512}, {"part of a sector", 0, 100}, {"both", 1, 511}};
    // Both images hold 4 MiB (the container has 8192 sectors of 512), so the same attach length
    // and the same cases serve for either.
    for (const fs::path& path : {image, container}) {
        ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(path)), STATUS_SUCCESS);
        HANDLE buffered = nullptr;
        // No create options are passed, so this handle is opened without
        // FILE_NO_INTERMEDIATE_BUFFERING. The fixture's handle does the whole-sector reads before
        // and after.
        ASSERT_EQ(client.Open(DeviceName(0), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &buffered),
                  STATUS_SUCCESS);
        AlignedBuffer before(4096), data(4096);
        ASSERT_EQ(client.Read(device, 0, before.data, 4096), STATUS_SUCCESS);
        for (const Case& c : cases) {
            SCOPED_TRACE(path.filename().string() + ": " + c.what);
            // 0xC3 differs from the zeros of the new container, so a refused write that reached it
            // after all would show in the comparison below.
            std::memset(data.data, 0xC3, data.size);
            ULONG_PTR information = 1;
            EXPECT_EQ(client.Write(buffered, c.offset, data.data, c.length, &information), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(information, 0u);
            information = 1;
            EXPECT_EQ(client.Read(buffered, c.offset, data.data, c.length, &information), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(information, 0u);
        }
        ASSERT_EQ(client.Read(device, 0, data.data, 4096), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(data.data, before.data, 4096), 0) << path << ": nothing was written";
        (void)client.Close(buffered);
        ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    }
}

// A container transfer that cannot be done in full fails with nothing
// reported done: STATUS_DISK_FULL when no block can be allocated, else
// STATUS_UNSUCCESSFUL.
TEST_F(Attach, ContainerTransferFailuresAreReported)
{
    const fs::path full = machine.Scratch() / "full.krv";
    MakeContainer(full, 8192);
    {
        // Used lies outside the checksummed bytes: the allocator is at its end.
        const ULONG used = 0xFFFFFFF0u;
        // Used counts sectors. From 0xFFFFFFF0 just 16 are left below the 32-bit limit, while a
        // first write needs three tables of 8 sectors before its data.
        FILE* f = fopen(full.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, offsetof(KRVH_HEADER, Used), SEEK_SET), 0);
        ASSERT_EQ(fwrite(&used, 4, 1, f), 1u);
        fclose(f);
    }
    ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(full)), STATUS_SUCCESS);
    // The file must still be taken as a container; served raw, the write below would not need to
    // allocate anything.
    EXPECT_FALSE(IsNull(ContainerPointer(machine.NewLog())));
    AlignedBuffer data(8192);
    std::memset(data.data, 0x11, data.size);
    ULONG_PTR information = 1;
    EXPECT_EQ(client.Write(device, 0, data.data, 8192, &information), STATUS_DISK_FULL);
    EXPECT_EQ(information, 0u);
    // The failed write left no block behind: the range still reads as unwritten, with zeros and a
    // full count.
    EXPECT_EQ(client.Read(device, 0, data.data, 8192, &information), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<unsigned char>(data.data, data.data + 8192), std::vector<unsigned char>(8192, 0));
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);

    // A block whose data the file no longer holds cannot be read.
    const fs::path cut = machine.Scratch() / "cut.krv";
    MakeContainer(cut, 8192);
    // Used has to be read before the write, which moves it on. The first write puts three tables
    // of 8 sectors there and its data behind them: with Used at 100 the data would start at sector
    // 124, and the file would be cut to 124 * 512 = 63488 bytes. The tables survive, the data does
    // not.
    const ULONG dataSector = ReadHeader(cut).Used + 3 * 8;  // after the three tables of its path
    ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(cut)), STATUS_SUCCESS);
    ASSERT_EQ(client.Write(device, 0, data.data, 8192), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    fs::resize_file(cut, static_cast<uintmax_t>(dataSector) * 512);
    ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(cut)), STATUS_SUCCESS);
    information = 1;
    // A block that the tables name but the file lacks is an error, unlike one that was never
    // allocated, which reads as zeros.
    EXPECT_EQ(client.Read(device, 0, data.data, 8192, &information), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(information, 0u);
}

// Two detaches sent at once on an attached device: one detaches, the other
// finds the device empty (the image is never closed twice).
TEST_F(Attach, RacingDetachesDetachOnce)
{
    Client other;
    HANDLE second = other.OpenDevice(0);
    // The threads may happen to run one after the other, so the race is repeated to give them a
    // chance to overlap. Each round attaches again, as the round before left the device empty.
    for (int round = 0; round < 25; ++round) {
        ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(image)), STATUS_SUCCESS);
        NTSTATUS a = 0, b = 0;
        std::thread first([&] { a = client.Detach(device); });
        std::thread next([&] { b = other.Detach(second); });
        // Both threads are joined before the statuses are read; until then a and b belong to them.
        first.join();
        next.join();
        // The first check allows exactly one success; the second requires that the loser was told
        // the device is empty, not given some other error.
        EXPECT_EQ((a == STATUS_SUCCESS) + (b == STATUS_SUCCESS), 1) << std::hex << a << " " << b;
        EXPECT_TRUE(a == STATUS_NO_MEDIA_IN_DEVICE || b == STATUS_NO_MEDIA_IN_DEVICE) << std::hex << a << " " << b;
    }
    (void)other.Close(second);
    // Closed exactly once each time: the file opens for writing again.
    HANDLE h = nullptr;
    // The share mode of 0 makes this fail if even one of the 25 rounds had left the image open.
    EXPECT_EQ(other.Open(tarn::kernel::Utf16(ObjectName(image)), GENERIC_READ | GENERIC_WRITE, 0, &h), STATUS_SUCCESS);
    if (h != nullptr) (void)other.Close(h);
}

// Two attaches of different files racing on one empty device: one wins and
// stays attached, the other is refused and replaces nothing.
TEST_F(Attach, RacingAttachesAttachOnce)
{
    const fs::path other = machine.Scratch() / "other.img";
    MakePatternFile(other, 1 << 20);
    Client second;
    HANDLE h2 = second.OpenDevice(0);
    for (int round = 0; round < 25; ++round) {
        NTSTATUS a = 0, b = 0;
        std::thread first([&] { a = client.Attach(device, 1 << 20, 0, false, ObjectName(image)); });
        std::thread next([&] { b = second.Attach(h2, 1 << 20, 0, false, ObjectName(other)); });
        first.join();
        next.join();
        ASSERT_EQ((a == STATUS_SUCCESS) + (b == STATUS_SUCCESS), 1) << std::hex << a << " " << b;
        // Takes the status of whichever attach did not succeed: the device was already occupied.
        EXPECT_EQ(a == STATUS_SUCCESS ? b : a, STATUS_INVALID_DEVICE_REQUEST);
        unsigned char reply[TARN_DISK_QUERY_BUFFER_SIZE] = {};
        ULONG_PTR information = 0;
        ASSERT_EQ(client.Ioctl(device, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof(reply), &information),
                  STATUS_SUCCESS);
        // The name begins after the 20 bytes of the head, and its length is the reply less the 23
        // bytes that are not name. It must be the winner's file.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 20, information - 23),
                  ObjectName(a == STATUS_SUCCESS ? image : other));
        // The first client detaches even when the second one's attach won, which works because the
        // attach belongs to the device.
        ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    }
    (void)second.Close(h2);
    // Both files were closed: nothing was left open by a replaced attach.
    for (const fs::path& path : {image, other}) {
        HANDLE h = nullptr;
        EXPECT_EQ(second.Open(tarn::kernel::Utf16(ObjectName(path)), GENERIC_READ | GENERIC_WRITE, 0, &h),
                  STATUS_SUCCESS);
        if (h != nullptr) (void)second.Close(h);
    }
}

// Attaches racing on one empty device: at most one wins, the others are
// refused, and each is opened with its own sender's rights, never with
// those of another attach queued beside it.
TEST_F(Attach, RacingAttachesKeepTheirOwnIdentity)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another uid";
    const fs::path rootOnly = machine.Scratch() / "root-only.img";
    MakePatternFile(rootOnly, 1 << 20);
    ASSERT_EQ(chmod(rootOnly.c_str(), 0600), 0);
    const fs::path open = machine.Scratch() / "open.img";
    MakePatternFile(open, 1 << 20);

    Client user(12345, 12345, true);  // an administrator acting as host user 12345
    HANDLE userDevice = user.OpenDevice(1);
    HANDLE rootDevice = client.OpenDevice(1);
    for (int round = 0; round < 25; ++round) {
        NTSTATUS userStatus = 0, rootStatus = 0;
        // This attach has to fail in either order: if it comes first, the file's mode denies it;
        // if the other is already attached, the device is occupied. Hence the two statuses
        // accepted below.
        std::thread a([&] { userStatus = user.Attach(userDevice, 1 << 20, 0, false, ObjectName(rootOnly)); });
        std::thread b([&] { rootStatus = client.Attach(rootDevice, 1 << 20, 0, false, ObjectName(open)); });
        a.join();
        b.join();
        ASSERT_NE(userStatus, STATUS_SUCCESS) << "round " << round << ": opened with another client's rights";
        EXPECT_TRUE(userStatus == STATUS_ACCESS_DENIED || userStatus == STATUS_INVALID_DEVICE_REQUEST)
            << std::hex << userStatus;
        // The other attach cannot lose, since the user's attempt never gets to occupy the device.
        ASSERT_EQ(rootStatus, STATUS_SUCCESS);
        unsigned char reply[TARN_DISK_QUERY_BUFFER_SIZE] = {};
        ULONG_PTR information = 0;
        ASSERT_EQ(client.Ioctl(rootDevice, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof(reply), &information),
                  STATUS_SUCCESS);
        // The device holds the file that the first client asked for, so the two queued requests
        // did not mix their names either.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 20, information - 23), ObjectName(open));
        ASSERT_EQ(client.Detach(rootDevice), STATUS_SUCCESS);
    }
    (void)user.Close(userDevice);
    (void)client.Close(rootDevice);
}

}  // namespace
}  // namespace tarndisk_test
