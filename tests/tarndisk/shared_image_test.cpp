// Every partition of one image file on its own device: one open image per
// host file (by identity, not by name), the access check of each attach,
// the range rules between devices of one file, exclusivity towards other
// openers, and one container object whose generation and map are written
// once, with two devices written in parallel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <random>
#include <thread>

#include "driver_harness.h"
#include "run_program.h"
#include "krvh.h"
#include "krvh_host_posix.h"

namespace tarndisk_test {
namespace {

// Checks what several devices share when they are attached to one host file. Each test attaches
// two or more numbered devices with a length and a start offset, runs I/O or a competing attach or
// open against them, and then looks at the host file directly. The last detach is the turning
// point: only then may another client open the file for writing, and only then does a container
// get its map written. Checks on a closed file or a finished container therefore come after both
// devices are detached. The tests that involve racing give each thread its own client and handle.
constexpr LONGLONG kMiB = 1 << 20;

class SharedImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.Start(4);
        image = machine.Scratch() / "disk.img";
        MakePatternFile(image, 4 * kMiB);
        for (ULONG n = 0; n < 4; ++n) devices[n] = client.OpenDevice(n);
    }
    // Closes handles only. Detaching is left to each test, because the order of the detaches is
    // often what is being tested.
    void TearDown() override
    {
        for (HANDLE h : devices) (void)client.Close(h);
    }
    // Tries to open a host file for reading and writing and returns the status, closing any handle
    // at once so the probe never holds the file itself. It shares both read and write, so a
    // sharing violation comes from what the present holder allows, not from this open being too
    // strict.
    NTSTATUS OpenForWriting(Client& who, const fs::path& path)
    {
        HANDLE h = nullptr;
        NTSTATUS s = who.Open(tarn::kernel::Utf16(ObjectName(path)), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &h);
        if (h != nullptr) (void)who.Close(h);
        return s;
    }

    // Members are destroyed in reverse order, so the client goes before the machine it was used
    // with.
    DriverMachine machine;
    Client client;
    fs::path image;
    HANDLE devices[4] = {};
};

TEST_F(SharedImage, PartitionsOfOneFileAttachSideBySideAndStayExclusiveTowardsOthers)
{
    ASSERT_EQ(client.Attach(devices[0], 2 * kMiB, 0, false, ObjectName(image)), STATUS_SUCCESS);
    ASSERT_EQ(client.Attach(devices[1], 2 * kMiB, 2 * kMiB, false, ObjectName(image)), STATUS_SUCCESS);
    AlignedBuffer data(4096);
    ASSERT_EQ(client.Read(devices[1], 0, data.data, 4096), STATUS_SUCCESS);
    // The pattern file stamps each sector with its index, and 2 MiB / 512 = 4096, so offset 0 of
    // device 1 must show stamp 4096.
    EXPECT_EQ(SectorStamp(data.data), 4096u) << "device 1 shows the file from 2 MiB on";
    std::memset(data.data, 0x5A, 4096);
    ASSERT_EQ(client.Write(devices[1], 4096, data.data, 4096), STATUS_SUCCESS);
    ASSERT_EQ(client.Write(devices[0], 0, data.data, 4096), STATUS_SUCCESS);
    // Device offsets are relative to the attach offset: 4096 on device 1 is byte 2097152 + 4096 =
    // 2101248 of the file.
    EXPECT_EQ(ReadHostFile(image, 2 * kMiB + 4096, 4096), std::vector<unsigned char>(4096, 0x5A));
    EXPECT_EQ(ReadHostFile(image, 0, 4096), std::vector<unsigned char>(4096, 0x5A));

    Client other;
    EXPECT_EQ(OpenForWriting(other, image), STATUS_SHARING_VIOLATION);
    ASSERT_EQ(client.Detach(devices[0]), STATUS_SUCCESS);
    EXPECT_EQ(OpenForWriting(other, image), STATUS_SHARING_VIOLATION) << "device 1 still holds the image";
    EXPECT_EQ(client.Read(devices[1], 4096, data.data, 4096), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(devices[1]), STATUS_SUCCESS);
    EXPECT_EQ(OpenForWriting(other, image), STATUS_SUCCESS) << "the last detach closed the file";
}

TEST_F(SharedImage, OverlappingRangesOnlyWhileEveryDeviceIsReadOnly)
{
    // One pair of attaches to the same file. Offsets and lengths are in bytes, the first attach
    // must succeed in every row, and expected is the result of the second.
    struct Case {
        const char* what;
        bool firstReadOnly;
        LONGLONG firstOffset, firstLength;
        bool secondReadOnly;
        LONGLONG secondOffset, secondLength;
        NTSTATUS expected;
    };
    // Ranges are half open. [0, 2 MiB) and [2 MiB, 3 MiB) only touch and may both be writable,
    // while a start at 2 MiB - 512 = 2096640 lands on the last sector of the first range and is
    // refused.
    const Case cases[] = {
        {"read-write over read-write", false, 0, 2 * kMiB, false, kMiB, 2 * kMiB, STATUS_SHARING_VIOLATION},
        {"read-only over read-write", false, 0, 2 * kMiB, true, kMiB, 2 * kMiB, STATUS_SHARING_VIOLATION},
        {"read-write over read-only", true, 0, 2 * kMiB, false, kMiB, 2 * kMiB, STATUS_SHARING_VIOLATION},
        {"read-only over read-only", true, 0, 2 * kMiB, true, kMiB, 2 * kMiB, STATUS_SUCCESS},
        {"adjacent read-write", false, 0, 2 * kMiB, false, 2 * kMiB, kMiB, STATUS_SUCCESS},
        {"one sector shared", false, 0, 2 * kMiB, false, 2 * kMiB - 512, kMiB, STATUS_SHARING_VIOLATION},
        {"read-only beside read-write", false, 0, 2 * kMiB, true, 2 * kMiB, kMiB, STATUS_SUCCESS},
        // The file is open for reading only: no device may write to it.
        {"read-write beside read-only", true, 0, 2 * kMiB, false, 2 * kMiB, kMiB, STATUS_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(client.Attach(devices[0], c.firstLength, c.firstOffset, c.firstReadOnly, ObjectName(image)),
                  STATUS_SUCCESS);
        EXPECT_EQ(client.Attach(devices[1], c.secondLength, c.secondOffset, c.secondReadOnly, ObjectName(image)),
                  c.expected);
        if (c.expected == STATUS_SUCCESS) {
            AlignedBuffer data(4096);
            std::memset(data.data, 0x33, 4096);
            // A read-only device never writes, even through a writable open.
            if (c.secondReadOnly) {
                EXPECT_EQ(client.Write(devices[1], 0, data.data, 4096), STATUS_MEDIA_WRITE_PROTECTED);
            }
            EXPECT_EQ(client.Read(devices[1], 0, data.data, 4096), STATUS_SUCCESS);
            ASSERT_EQ(client.Detach(devices[1]), STATUS_SUCCESS);
        } else {
            // A read of no bytes is enough to tell an empty device from an attached one, so no
            // buffer is needed. A refused attach must leave nothing behind on device 1.
            EXPECT_EQ(client.Read(devices[1], 0, nullptr, 0), STATUS_NO_MEDIA_IN_DEVICE) << "left empty";
        }
        ASSERT_EQ(client.Detach(devices[0]), STATUS_SUCCESS);
    }
    // In the "read-only beside read-write" row device 1 starts at 2 MiB, so its refused write of
    // 0x33 would have landed here. The original stamp shows that it did not reach the file.
    EXPECT_EQ(SectorStamp(ReadHostFile(image, 2 * kMiB, 512).data()), 4096u);
}

// Ranges that end past the largest offset (an attach record's length is
// taken as it stands) still count as overlapping where they do.
TEST_F(SharedImage, RangesEndingPastTheLargestOffsetStillOverlap)
{
    // Adding this length to a 2 MiB offset does not fit in a signed 64-bit value. An end computed
    // by plain addition would wrap to a negative number and make the range look as if it ended
    // before it began.
    constexpr LONGLONG kMax = 0x7FFFFFFFFFFFFFFFLL;
    ASSERT_EQ(client.Attach(devices[0], 2 * kMiB, 0, false, ObjectName(image)), STATUS_SUCCESS);
    ASSERT_EQ(client.Attach(devices[1], kMax, 2 * kMiB, false, ObjectName(image)), STATUS_SUCCESS);
    EXPECT_EQ(client.Attach(devices[2], kMiB, kMax - 512, false, ObjectName(image)), STATUS_SHARING_VIOLATION)
        << "inside device 1's range";
    // This range starts at 0 and so covers both attached devices. Asking for read-only does not
    // help, because the other two are read-write.
    EXPECT_EQ(client.Attach(devices[2], kMax, 0, true, ObjectName(image)), STATUS_SHARING_VIOLATION);
    ASSERT_EQ(client.Detach(devices[1]), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(devices[0]), STATUS_SUCCESS);
}

TEST_F(SharedImage, TwoNamesOfOneFileAreOneImage)
{
    const fs::path link = machine.Scratch() / "same-disk.img";
    // A hard link gives the same file a second name, so comparing paths would wrongly see two
    // images.
    ASSERT_EQ(::link(image.c_str(), link.c_str()), 0);
    ASSERT_EQ(client.Attach(devices[0], 2 * kMiB, 0, false, ObjectName(image)), STATUS_SUCCESS);
    // [1 MiB, 3 MiB) overlaps device 0's [0, 2 MiB). The attach after it starts at 2 MiB and goes
    // through under the same second name, so the name itself is no reason for refusal.
    EXPECT_EQ(client.Attach(devices[1], 2 * kMiB, kMiB, false, ObjectName(link)), STATUS_SHARING_VIOLATION)
        << "an overlap under another name is still an overlap";
    EXPECT_EQ(client.Attach(devices[1], 2 * kMiB, 2 * kMiB, false, ObjectName(link)), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(devices[0]), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(devices[1]), STATUS_SUCCESS);
}

TEST_F(SharedImage, EveryAttachChecksItsOwnClientsAccess)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act for another uid";
    // Mode 0644 lets only the owner write, so user 4321 can read the image but not change it. The
    // ranges below are adjacent, which leaves access as the only ground for a refusal.
    ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
    ASSERT_EQ(client.Attach(devices[0], 2 * kMiB, 0, false, ObjectName(image)), STATUS_SUCCESS);
    Client user(4321, 4321, true);  // an administrator acting as host user 4321
    HANDLE mine = user.OpenDevice(1);
    // The image is open already, but not for this user: no write access.
    EXPECT_EQ(user.Attach(mine, 2 * kMiB, 2 * kMiB, false, ObjectName(image)), STATUS_ACCESS_DENIED);
    EXPECT_EQ(user.Attach(mine, 2 * kMiB, 2 * kMiB, true, ObjectName(image)), STATUS_SUCCESS);
    EXPECT_EQ(user.Detach(mine), STATUS_SUCCESS);
    (void)user.Close(mine);
    ASSERT_EQ(client.Detach(devices[0]), STATUS_SUCCESS);
}

// Reads the header from the host file rather than through a device, so it shows what has reached
// the file at that moment, even while devices are attached.
KRVH_HEADER ReadHeader(const fs::path& path)
{
    KRVH_HEADER header;
    std::vector<unsigned char> bytes = ReadHostFile(path, 0, sizeof(header));
    std::memcpy(&header, bytes.data(), sizeof(header));
    return header;
}

// Two halves of one container written at once from two threads, each
// through its own device: the one allocator never hands out a block twice.
TEST_F(SharedImage, TwoDrivesOfOneContainerWrittenInParallel)
{
    const fs::path container = machine.Scratch() / "disk.krv";
    constexpr LONGLONG kHalf = 8 * kMiB;
    MakeContainer(container, static_cast<ULONG>(2 * kHalf / 512));
    const KRVH_HEADER before = ReadHeader(container);
    // The halves meet inside a 64 KB block, so both devices use that block.
    const LONGLONG split = kHalf + 32768;
    // The split is at 8 MiB + 32 KiB, which is 128.5 blocks of 64 KiB. Block 128 thus holds the
    // last 32 KiB of device 0 and the first 32 KiB of device 1, and whichever device writes there
    // first must not make the other allocate it again.
    ASSERT_EQ(client.Attach(devices[0], split, 0, false, ObjectName(container)), STATUS_SUCCESS);
    ASSERT_EQ(client.Attach(devices[1], 2 * kHalf - split, split, false, ObjectName(container)), STATUS_SUCCESS);

    // Expected contents of the whole container, zero where nothing gets written. The two threads
    // write separate ranges of it, so it needs no lock.
    std::vector<unsigned char> shadow(2 * kHalf, 0);
    std::atomic<int> failures{0};
    // Runs 400 random writes on device n and mirrors each one in the shadow at base + offset, base
    // being where the device starts in the container. The fixed seed repeats the same offsets and
    // data, though not the interleaving of the threads.
    auto writer = [&](ULONG n, LONGLONG base, LONGLONG length, unsigned seed) {
        Client mine;
        HANDLE h = mine.OpenDevice(n);
        std::mt19937 random(seed);
        AlignedBuffer data(65536);
        for (int i = 0; i < 400; ++i) {
            const ULONG bytes = 4096u * (1 + random() % 16);
            // Keeps the write inside the device. For device 0 (8421376 bytes) and a 65536-byte
            // write there are 2040 possible positions, the last at 2039 * 4096 = 8351744, so the
            // write ends 4 KiB before the end of the device.
            const LONGLONG at = static_cast<LONGLONG>(random() % ((length - bytes) / 4096)) * 4096;
            for (ULONG k = 0; k < bytes; ++k) data.data[k] = static_cast<unsigned char>(random());
            if (mine.Write(h, at, data.data, bytes) != STATUS_SUCCESS) ++failures;
            std::memcpy(shadow.data() + base + at, data.data, bytes);
        }
        (void)mine.Close(h);
    };
    std::thread a(writer, 0, 0, split, 1u);
    std::thread b(writer, 1, split, 2 * kHalf - split, 2u);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);

    ASSERT_EQ(client.Detach(devices[0]), STATUS_SUCCESS);
    const KRVH_HEADER middle = ReadHeader(container);
    // The unary plus hands gtest a temporary value instead of a reference to the header field.
    EXPECT_EQ(+middle.MapHead, +before.MapHead) << "no map while device 1 is attached";
    ASSERT_EQ(client.Detach(devices[1]), STATUS_SUCCESS);
    const KRVH_HEADER after = ReadHeader(container);
    // Two attaches and hundreds of writes must raise the tag by one in total. A tag per device
    // would give before + 2.
    EXPECT_EQ(+after.ModifyTag, before.ModifyTag + 1u) << "one generation for both devices";
    EXPECT_NE(+after.MapHead, 0u) << "the map, written at the last detach";

    const std::string command = Quote(TARNDISK_KRVIMG) + " check " + Quote(container.string());
    EXPECT_EQ(RunShell(command).status, 0) << command;
    // The container is now read without the driver, after both detaches, so the comparison covers
    // what is stored in the file and not what a device might still hold in memory.
    KrvhPosixFile file;
    ASSERT_TRUE(file.Open(container.string(), false));
    KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 0, KRVH_FLAG_EXISTING);
    ASSERT_NE(rw, nullptr);
    rw->ZeroFill = 1;
    std::vector<unsigned char> back(2 * kHalf);
    ASSERT_EQ(rw->Read(nullptr, 0, 0, back.data(), static_cast<LONG>(back.size())), static_cast<LONG>(back.size()));
    EXPECT_TRUE(back == shadow) << "both drives read back as written";
    (void)KRVH_Img_Destroy(rw);
}

TEST_F(SharedImage, AReadOnlyContainerIsNeitherStampedNorWritten)
{
    const fs::path container = machine.Scratch() / "ro.krv";
    MakeContainer(container, 2 * 8192);
    // The comparison at the end covers the first 1 MiB of the host file, which includes the
    // header.
    const std::vector<unsigned char> before = ReadHostFile(container, 0, 1 << 20);
    ASSERT_EQ(client.Attach(devices[0], 4 * kMiB, 0, true, ObjectName(container)), STATUS_SUCCESS);
    ASSERT_EQ(client.Attach(devices[1], 4 * kMiB, 4 * kMiB, true, ObjectName(container)), STATUS_SUCCESS);
    AlignedBuffer data(4096);
    EXPECT_EQ(client.Read(devices[1], 0, data.data, 4096), STATUS_SUCCESS);
    EXPECT_EQ(client.Write(devices[0], 0, data.data, 4096), STATUS_MEDIA_WRITE_PROTECTED);
    ASSERT_EQ(client.Detach(devices[0]), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(devices[1]), STATUS_SUCCESS);
    EXPECT_TRUE(ReadHostFile(container, 0, 1 << 20) == before) << "not a byte changed";
}

// A device attaching the container while the last one ejects it: it either
// joins the container before its write-back or opens it afresh after the
// close, but never finds the image with the container already written back
// and shows the file raw.
TEST_F(SharedImage, AnAttachRacingTheLastEjectNeverShowsTheContainerRaw)
{
    const fs::path container = machine.Scratch() / "race.krv";
    MakeContainer(container, 2 * 8192);
    AlignedBuffer pattern(4096);
    std::memset(pattern.data, 0xC3, 4096);
    // Puts a known pattern at the start of the container and detaches, so it is stored before the
    // races begin. Offset 0 tells the two views apart: through the container it reads 0xC3, while
    // the raw file has the container's header there.
    ASSERT_EQ(client.Attach(devices[1], 2 * kMiB, 0, false, ObjectName(container)), STATUS_SUCCESS);
    ASSERT_EQ(client.Write(devices[1], 0, pattern.data, 4096), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(devices[1]), STATUS_SUCCESS);

    // Counts the rounds in which the attach got through. At least one is required at the end,
    // otherwise the content check would never have run.
    int joined = 0;
    for (int round = 0; round < 100; ++round) {
        // Device 0 takes [2 MiB, 4 MiB) and device 1 later takes [0, 2 MiB), so a sharing
        // violation in the race cannot come from overlapping ranges.
        ASSERT_EQ(client.Attach(devices[0], 2 * kMiB, 2 * kMiB, false, ObjectName(container)), STATUS_SUCCESS);
        AlignedBuffer data(65536);
        std::memset(data.data, round, data.size);
        ASSERT_EQ(client.Write(devices[0], 0, data.data, 65536), STATUS_SUCCESS);
        // Set by the eject thread and read only after the join. It starts as a failure, so a
        // detach that never ran cannot pass for a success.
        NTSTATUS ejected = STATUS_UNSUCCESSFUL;
        std::thread eject([&] {
            Client mine;
            HANDLE h = mine.OpenDevice(0);
            ejected = mine.Detach(h);
            (void)mine.Close(h);
        });
        const NTSTATUS attached = client.Attach(devices[1], 2 * kMiB, 0, false, ObjectName(container));
        eject.join();
        ASSERT_EQ(ejected, STATUS_SUCCESS);
        if (attached != STATUS_SUCCESS) {
            // Between the write-back and the close the file is still held.
            EXPECT_EQ(attached, STATUS_SHARING_VIOLATION);
            continue;
        }
        ++joined;
        ASSERT_EQ(client.Read(devices[1], 0, data.data, 4096), STATUS_SUCCESS);
        ASSERT_EQ(std::memcmp(data.data, pattern.data, 4096), 0) << "round " << round << ": the file shown raw";
        ASSERT_EQ(client.Detach(devices[1]), STATUS_SUCCESS);
    }
    EXPECT_GT(joined, 0);
#ifdef TARNDISK_KRVIMG
    const std::string command = Quote(TARNDISK_KRVIMG) + " check " + Quote(container.string());
    EXPECT_EQ(RunShell(command).status, 0) << command;
#endif
}

// Both drives of one container ejected at once while the file cannot grow:
// one of them is the last and its failed write-back keeps it attached (it
// is never taken for the unload, which would discard the container).
TEST_F(SharedImage, TwoDrivesEjectedAtOnceStillKeepAFailedWriteBack)
{
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        // A fresh container each round: a map, once there, is rewritten in place.
        const fs::path container = machine.Scratch() / ("full" + std::to_string(round) + ".krv");
        MakeContainer(container, 2 * 8192);
        ASSERT_EQ(client.Attach(devices[0], 4 * kMiB, 0, false, ObjectName(container)), STATUS_SUCCESS);
        ASSERT_EQ(client.Attach(devices[1], 4 * kMiB, 4 * kMiB, false, ObjectName(container)), STATUS_SUCCESS);
        AlignedBuffer data(65536);
        std::memset(data.data, 0x40 + round, data.size);
        // The block moves with the round, up to 49 * 65536 = 3211264, which still fits in the 4
        // MiB of each device.
        ASSERT_EQ(client.Write(devices[0], 65536 * round, data.data, 65536), STATUS_SUCCESS);
        ASSERT_EQ(client.Write(devices[1], 65536 * round, data.data, 65536), STATUS_SUCCESS);
        ASSERT_EQ(client.Flush(devices[0]), STATUS_SUCCESS);
        // The ModifyTag map, which the last detach appends, cannot be written.
        rlimit saved{};
        // The limit applies to the whole process, and a write that would grow a file past it
        // raises SIGXFSZ, which kills the process by default. The signal is therefore ignored
        // before the limit is lowered; the write then fails with an error instead.
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        auto* previous = signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved;
        // Only the soft limit drops, to the present size of the container. The hard limit stays,
        // so the old value can be restored without privileges.
        tight.rlim_cur = static_cast<rlim_t>(fs::file_size(container));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
        NTSTATUS results[2] = {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL};
        // Holds both threads until each has its handle open, so that the two detaches start as
        // close together as possible.
        std::latch ready(2);
        auto eject = [&](ULONG n) {
            Client mine;
            HANDLE h = mine.OpenDevice(n);
            ready.arrive_and_wait();
            results[n] = mine.Detach(h);
            (void)mine.Close(h);
        };
        std::thread a(eject, 0);
        std::thread b(eject, 1);
        a.join();
        b.join();
        // The limit goes back before the signal handler does. In the other order a write past the
        // limit could still kill the process.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        signal(SIGXFSZ, previous);
        // With the file unable to grow, two successes would mean that the map was dropped without
        // anyone being told.
        ASSERT_FALSE(NT_SUCCESS(results[0]) && NT_SUCCESS(results[1])) << "the container was discarded";
        for (ULONG n = 0; n < 2; ++n) {
            if (!NT_SUCCESS(results[n])) {
                // The file can grow again, so the device whose detach failed must still be
                // attached and must now detach cleanly.
                ASSERT_EQ(client.Detach(devices[n]), STATUS_SUCCESS);
            }
        }
        ASSERT_NE(+ReadHeader(container).MapHead, 0u) << "the retry wrote the map";
    }
}

}  // namespace
}  // namespace tarndisk_test
