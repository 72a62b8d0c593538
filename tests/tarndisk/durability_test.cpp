// What the driver does for durability: the flush request (a container's
// tables, then the host file), a damaged container refused at attach and
// never served raw, a damaged table entry failing the transfer, and a
// detach whose write-back fails keeping the drive attached until a retry
// succeeds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>

#include "driver_harness.h"
#include "krvh.h"
#include "krvh_host_posix.h"

namespace tarndisk_test {
namespace {

class Durability : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.Start(2);
        device = client.OpenDevice(0);
        container = machine.Scratch() / "disk.krv";
        MakeContainer(container, 4 * 8192);  // 16 MiB virtual disk
    }
    void TearDown() override { (void)client.Close(device); }

    // Reads the container as it is on disk now, without the driver.
    std::vector<unsigned char> ReadThroughFile(ULONG sector, LONG bytes)
    {
        KrvhPosixFile file;
        EXPECT_TRUE(file.Open(container.string(), false));
        KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 0, KRVH_FLAG_EXISTING);
        EXPECT_NE(rw, nullptr);
        if (rw == nullptr) return {};
        rw->ZeroFill = 1;
        std::vector<unsigned char> back(static_cast<size_t>(bytes));
        EXPECT_EQ(rw->Read(nullptr, sector, 0, back.data(), bytes), bytes);
        (void)KRVH_Img_Destroy(rw);
        return back;
    }

    DriverMachine machine;
    Client client;
    HANDLE device = nullptr;
    fs::path container;
};

TEST_F(Durability, FlushPutsTablesAndDataOnDiskWhileAttached)
{
    EXPECT_EQ(client.Flush(device), STATUS_NO_MEDIA_IN_DEVICE);
    ASSERT_EQ(client.Attach(device, 16 << 20, 0, false, ObjectName(container)), STATUS_SUCCESS);
    AlignedBuffer data(65536);
    for (size_t i = 0; i < data.size; ++i) data.data[i] = static_cast<unsigned char>(i * 13 + 5);
    // Two leaf tables' worth of blocks, so that one table is still only in memory.
    ASSERT_EQ(client.Write(device, 0, data.data, 65536), STATUS_SUCCESS);
    ASSERT_EQ(client.Write(device, 9 << 20, data.data, 65536), STATUS_SUCCESS);
    ASSERT_EQ(client.Flush(device), STATUS_SUCCESS);
    // Without a detach, the file alone holds both writes.
    const std::vector<unsigned char> expect(data.data, data.data + 65536);
    EXPECT_EQ(ReadThroughFile(0, 65536), expect);
    EXPECT_EQ(ReadThroughFile((9 << 20) / 512, 65536), expect);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);

    // A raw image flushes its file; a read-only one has nothing to flush.
    const fs::path raw = machine.Scratch() / "disk.img";
    MakePatternFile(raw, 1 << 20);
    ASSERT_EQ(client.Attach(device, 1 << 20, 0, false, ObjectName(raw)), STATUS_SUCCESS);
    ASSERT_EQ(client.Write(device, 4096, data.data, 4096), STATUS_SUCCESS);
    EXPECT_EQ(client.Flush(device), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    ASSERT_EQ(client.Attach(device, 1 << 20, 0, true, ObjectName(raw)), STATUS_SUCCESS);
    HANDLE reader = client.OpenDevice(0, GENERIC_READ);
    EXPECT_EQ(client.Flush(reader), STATUS_ACCESS_DENIED) << "a flush needs write access";
    (void)client.Close(reader);
    EXPECT_EQ(client.Flush(device), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
}

TEST_F(Durability, DamagedContainersAreRefusedAndLeftAsTheyAre)
{
    struct Damage {
        const char* name;
        size_t offset;
        ULONG value;
    };
    // Table 0 naming a place past Used, inside the header area, off the grid;
    // Used off the grid. None touches the checksummed bytes.
    const Damage cases[] = {
        {"table 0 entry past Used", 8 * 512 + 4, 4096},
        {"table 0 entry in the header area", 8 * 512, 8},
        {"table 0 entry off the grid", 8 * 512 + 8, 13},
        {"Used off the grid", 0x218, 21},
    };
    const std::vector<unsigned char> good = ReadHostFile(container, 0, 8 * 512 + 512);
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = good;
        std::memcpy(bytes.data() + c.offset, &c.value, 4);
        FILE* f = fopen(container.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
        (void)machine.NewLog();
        EXPECT_EQ(client.Attach(device, 16 << 20, 0, false, ObjectName(container)), STATUS_DISK_CORRUPT_ERROR);
        EXPECT_NE(machine.NewLog().find("damaged"), std::string::npos);
        AlignedBuffer data(4096);
        EXPECT_EQ(client.Read(device, 0, data.data, 4096), STATUS_NO_MEDIA_IN_DEVICE) << "not served raw";
        EXPECT_EQ(ReadHostFile(container, 0, bytes.size()), bytes) << "nothing written";
    }
}

TEST_F(Durability, AContainerThatCannotBeOpenedForWantOfMemoryIsNeverServedRaw)
{
    constexpr ULONG kContainerTag = 0x4856524B;  // the container layer's pool tag
    const std::vector<unsigned char> before = ReadHostFile(container, 0, 8 * 512 + 512);
    // The first allocation holds the header and table 0, the second the
    // read/write object of a container already found valid.
    for (unsigned nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        tarn::kernel::FailPoolAllocation(kContainerTag, nth);
        EXPECT_EQ(client.Attach(device, 16 << 20, 0, false, ObjectName(container)), STATUS_INSUFFICIENT_RESOURCES);
        tarn::kernel::FailPoolAllocation(kContainerTag, 0);
        AlignedBuffer data(4096);
        EXPECT_EQ(client.Read(device, 0, data.data, 4096), STATUS_NO_MEDIA_IN_DEVICE) << "not served raw";
        EXPECT_EQ(ReadHostFile(container, 0, before.size()), before) << "nothing written";
    }
    ASSERT_EQ(client.Attach(device, 16 << 20, 0, false, ObjectName(container)), STATUS_SUCCESS);
    EXPECT_EQ(client.Detach(device), STATUS_SUCCESS);
}

TEST_F(Durability, ADamagedLeafEntryFailsTheTransferAndSaysWhere)
{
    // One block written: level-1 table 16, level-2 24, leaf 32, data 40.
    ASSERT_EQ(client.Attach(device, 16 << 20, 0, false, ObjectName(container)), STATUS_SUCCESS);
    AlignedBuffer data(65536);
    std::memset(data.data, 0x5A, data.size);
    ASSERT_EQ(client.Write(device, 0, data.data, 65536), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    // Block 1's entry names the leaf table itself.
    const ULONG leaf = 32;
    FILE* f = fopen(container.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseek(f, 32 * 512 + 32, SEEK_SET), 0);
    ASSERT_EQ(fwrite(&leaf, 4, 1, f), 1u);
    fclose(f);
    const std::vector<unsigned char> before = ReadHostFile(container, 0, 168 * 512);

    ASSERT_EQ(client.Attach(device, 16 << 20, 0, false, ObjectName(container)), STATUS_SUCCESS);
    (void)machine.NewLog();
    ULONG_PTR information = 1;
    EXPECT_EQ(client.Read(device, 65536, data.data, 4096, &information), STATUS_DISK_CORRUPT_ERROR);
    EXPECT_EQ(information, 0u);
    EXPECT_EQ(client.Write(device, 65536, data.data, 4096), STATUS_DISK_CORRUPT_ERROR);
    const std::string log = machine.NewLog();
    EXPECT_NE(log.find("KRVH_Table: Damaged leaf table at 00000020"), std::string::npos) << log;
    // Block 0 is fine and still reads.
    EXPECT_EQ(client.Read(device, 0, data.data, 4096), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    const std::vector<unsigned char> after = ReadHostFile(container, 32 * 512, 4096);
    EXPECT_EQ(after, std::vector<unsigned char>(before.begin() + 32 * 512, before.begin() + 33 * 512 + 3584))
        << "the damaged table is not written over";
}

TEST_F(Durability, AFailedWriteBackAtDetachKeepsTheDriveUntilARetrySucceeds)
{
    ASSERT_EQ(client.Attach(device, 16 << 20, 0, false, ObjectName(container)), STATUS_SUCCESS);
    AlignedBuffer data(65536);
    std::memset(data.data, 0x77, data.size);
    ASSERT_EQ(client.Write(device, 0, data.data, 65536), STATUS_SUCCESS);
    // The file may not grow any more: the ModifyTag map's table, which the
    // detach appends, cannot be written (the host says EFBIG).
    const auto size = static_cast<rlim_t>(fs::file_size(container));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved;
    tight.rlim_cur = size;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    (void)machine.NewLog();
    const NTSTATUS refused = client.Detach(device);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(NT_SUCCESS(refused));
    EXPECT_NE(machine.NewLog().find("stays attached"), std::string::npos);
    // Still attached, with its data.
    AlignedBuffer back(65536);
    ASSERT_EQ(client.Read(device, 0, back.data, 65536), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back.data, data.data, 65536), 0);
    // Space is back: the eject succeeds and the file holds everything.
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    EXPECT_EQ(ReadThroughFile(0, 65536), std::vector<unsigned char>(data.data, data.data + 65536));
    KRVH_HEADER header;
    std::vector<unsigned char> bytes = ReadHostFile(container, 0, sizeof header);
    std::memcpy(&header, bytes.data(), sizeof header);
    EXPECT_NE(+header.MapHead, 0u);
    EXPECT_EQ(+header.MapTime, +header.ModifyTime);
}

}  // namespace
}  // namespace tarndisk_test
