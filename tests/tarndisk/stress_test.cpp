// Stress: four devices, a raw image on two and a container on the other two,
// readers and writers from several client processes at once, attach and
// detach between the rounds and queries racing them. Afterwards every byte
// reads back what was last written (against a shadow copy) and the
// containers pass `krvimg check`.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "driver_harness.h"
#include "run_program.h"

namespace tarndisk_test {
namespace {

// Runs random reads and writes from eight threads against four devices and compares the results
// with an in-memory shadow of each disk. Every round attaches all disks, starts two writers per
// device, joins them and detaches everything, so no writer runs during an attach or detach. The
// shadows need no lock, because each writer reads and writes only its own stripes of disk and
// shadow alike. At the end the disks are attached once more and compared in full, and the
// containers are checked after the last detach.
constexpr LONGLONG kDeviceBytes = 8 << 20;
constexpr ULONG kStripe = 128 << 10;  // writers own alternate stripes
constexpr int kDevices = 4;
// Must stay 2, since the stripe choice in Writer relies on even and odd. A third writer with owner
// 2 would share stripes with owner 0 and could pick stripe 62 + 2 = 64, past the end of the
// device.
constexpr int kWritersPerDevice = 2;
constexpr int kRounds = 3;
constexpr int kOpsPerRound = 150;

struct Disk {
    fs::path path;
    bool container;
    std::vector<unsigned char> shadow;
};

// Does the random work of one writer on one device. Errors are counted rather than asserted, as
// several threads share the counter and the test checks it after the joins.
void Writer(Disk& disk, ULONG number, int owner, unsigned seed, std::atomic<int>& failures)
{
    Client client;
    HANDLE h = client.OpenDevice(number);
    std::mt19937 random(seed);
    AlignedBuffer buffer(kStripe);
    const ULONG stripes = static_cast<ULONG>(kDeviceBytes / kStripe);
    for (int op = 0; op < kOpsPerRound; ++op) {
        // There are 64 stripes, 32 for each owner. A draw of 5 for owner 1 gives 5 * 2 + 1 = 11,
        // which starts at byte 11 * 131072 = 1441792.
        const ULONG stripe = (random() % (stripes / 2)) * 2 + static_cast<ULONG>(owner);
        const ULONG first = random() % (kStripe / 512);
        // The length is limited by what is left of the stripe: with first = 250 of 256 sectors, at
        // most 6 follow. Crossing into the next stripe would race the other writer on both the
        // disk and the shadow.
        const ULONG sectors = 1 + random() % (kStripe / 512 - first);
        const LONGLONG offset = static_cast<LONGLONG>(stripe) * kStripe + first * 512;
        const ULONG length = sectors * 512;
        ULONG_PTR information = 0;
        // About one operation in three is a read, checked at once against the shadow.
        if (random() % 3 == 0) {
            if (client.Read(h, offset, buffer.data, length, &information) != STATUS_SUCCESS || information != length ||
                std::memcmp(buffer.data, disk.shadow.data() + offset, length) != 0) {
                ++failures;
            }
            continue;
        }
        for (ULONG i = 0; i < length; i += 4) {
            const uint32_t word = static_cast<uint32_t>(random());
            std::memcpy(buffer.data + i, &word, 4);
        }
        if (client.Write(h, offset, buffer.data, length, &information) != STATUS_SUCCESS || information != length) {
            ++failures;
            continue;
        }
        // The shadow follows only after a complete write, so it holds what the driver has
        // confirmed.
        std::memcpy(disk.shadow.data() + offset, buffer.data, length);
    }
    (void)client.Close(h);
}

// Attaches every disk, racing queries against the attach.
void AttachAll(std::vector<Disk>& disks)
{
    Client client;
    std::atomic<bool> done{false};
    // Queries all devices in a loop while they are attached and detached below. At any moment a
    // device is either attached or empty, so only the two matching statuses are accepted.
    std::thread querier([&] {
        Client asker;
        std::vector<HANDLE> handles;
        for (ULONG n = 0; n < kDevices; ++n) handles.push_back(asker.OpenDevice(n, GENERIC_READ));
        unsigned char reply[TARN_DISK_QUERY_BUFFER_SIZE];
        while (!done.load()) {
            for (HANDLE h : handles) {
                const NTSTATUS s = asker.Ioctl(h, IOCTL_TARN_DISK_QUERY_FILE, nullptr, 0, reply, sizeof(reply));
                EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_NO_MEDIA_IN_DEVICE) << std::hex << s;
            }
        }
        for (HANDLE h : handles) (void)asker.Close(h);
    });
    for (ULONG n = 0; n < kDevices; ++n) {
        HANDLE h = client.OpenDevice(n);
        // A failure here must not return early: the querier would go unjoined, and destroying a
        // running std::thread ends the program. Hence EXPECT and not ASSERT.
        EXPECT_EQ(client.Attach(h, kDeviceBytes, 0, false, ObjectName(disks[n].path)), STATUS_SUCCESS);
        (void)client.Close(h);
    }
    // The second pass detaches and attaches each disk again, so the queries also meet devices on
    // their way out.
    for (ULONG n = 0; n < kDevices; ++n) {
        HANDLE h = client.OpenDevice(n);
        EXPECT_EQ(client.Detach(h), STATUS_SUCCESS);
        EXPECT_EQ(client.Attach(h, kDeviceBytes, 0, false, ObjectName(disks[n].path)), STATUS_SUCCESS);
        (void)client.Close(h);
    }
    // Must come before the join, as the querier loops until it sees this flag.
    done = true;
    querier.join();
}

// Detaches through new handles. The attachment belongs to the device and outlives the handle that
// made it, which AttachAll has already closed.
void DetachAll()
{
    Client client;
    for (ULONG n = 0; n < kDevices; ++n) {
        HANDLE h = client.OpenDevice(n);
        EXPECT_EQ(client.Detach(h), STATUS_SUCCESS);
        (void)client.Close(h);
    }
}

TEST(Stress, ConcurrentClientsWithAttachAndDetachBetweenRounds)
{
    DriverMachine machine;
    machine.Start(kDevices);
    std::vector<Disk> disks;
    for (int n = 0; n < kDevices; ++n) {
        Disk disk;
        disk.container = n >= 2;
        disk.path = machine.Scratch() / (disk.container ? "disk" + std::to_string(n) + ".krv"
                                                        : "disk" + std::to_string(n) + ".img");
        if (disk.container) {
            MakeContainer(disk.path, static_cast<ULONG>(kDeviceBytes / 512));
            // A new container reads as zeros, whereas a raw image starts with its pattern, so that
            // shadow is loaded from the file.
            disk.shadow.assign(kDeviceBytes, 0);
        } else {
            MakePatternFile(disk.path, kDeviceBytes);
            disk.shadow = ReadHostFile(disk.path, 0, kDeviceBytes);
        }
        disks.push_back(std::move(disk));
    }

    std::atomic<int> failures{0};
    for (int round = 0; round < kRounds; ++round) {
        AttachAll(disks);
        std::vector<std::thread> writers;
        for (int n = 0; n < kDevices; ++n) {
            for (int w = 0; w < kWritersPerDevice; ++w) {
                // std::thread copies its arguments, so std::ref is needed to share the disk and
                // the counter. Seeds differ for every writer and round: round 2, device 3, writer
                // 1 gives 231.
                writers.emplace_back(Writer, std::ref(disks[n]), static_cast<ULONG>(n), w,
                                     static_cast<unsigned>(round * 100 + n * 10 + w), std::ref(failures));
            }
        }
        for (std::thread& t : writers) t.join();
        DetachAll();
    }
    EXPECT_EQ(failures.load(), 0);

    // Raw images hold the shadow in the file itself; containers read back
    // through a fresh attach.
    AttachAll(disks);
    Client client;
    AlignedBuffer buffer(1 << 20);
    for (ULONG n = 0; n < kDevices; ++n) {
        SCOPED_TRACE(disks[n].path.string());
        if (!disks[n].container) {
            EXPECT_TRUE(ReadHostFile(disks[n].path, 0, kDeviceBytes) == disks[n].shadow);
        }
        HANDLE h = client.OpenDevice(n, GENERIC_READ);
        for (LONGLONG offset = 0; offset < kDeviceBytes; offset += buffer.size) {
            ULONG_PTR information = 0;
            ASSERT_EQ(client.Read(h, offset, buffer.data, static_cast<ULONG>(buffer.size), &information),
                      STATUS_SUCCESS);
            ASSERT_EQ(information, buffer.size);
            ASSERT_EQ(std::memcmp(buffer.data, disks[n].shadow.data() + offset, buffer.size), 0) << offset;
        }
        (void)client.Close(h);
    }
    // The containers must be detached before the check below, since the last detach completes the
    // file.
    DetachAll();

    for (const Disk& disk : disks) {
        if (!disk.container) continue;
        const std::string command = Quote(TARNDISK_KRVIMG) + " check " + Quote(disk.path.string());
        EXPECT_EQ(RunShell(command).status, 0) << command;
    }
}

}  // namespace
}  // namespace tarndisk_test
