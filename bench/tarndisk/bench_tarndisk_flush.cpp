// What durability costs on a TarnDisk drive, in figures: sequential 1 MiB
// and random 4 KiB writes through the driver for a raw image and for a
// container, without flushes and with a flush request every 1 MiB, against
// pwrite (and fdatasync every 1 MiB) on a file in the same folder, in the
// same run. Each figure is taken on a fresh image and includes the detach
// (or the file's last fdatasync), so every side ends with its data on
// disk. Prints MiB/s, the best of three rounds, and ratios; no pass or fail.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "driver_harness.h"

using namespace tarndisk_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr LONGLONG kBytes = 64 << 20;
constexpr ULONG kLarge = 1 << 20;
constexpr ULONG kSmall = 4096;
constexpr int kRandomOps = 2048;  // 8 MiB of random writes: eight flushes
constexpr int kRounds = 3;
constexpr ULONG kFlushEvery = 1 << 20;

struct Pattern {
    const char* name;
    ULONG unit;
    bool random;
    bool flush;
};

std::vector<LONGLONG> Offsets(const Pattern& p)
{
    std::vector<LONGLONG> out;
    std::mt19937_64 random(7);
    const int ops = p.random ? kRandomOps : static_cast<int>(kBytes / p.unit);
    for (int i = 0; i < ops; ++i) {
        out.push_back(p.random ? static_cast<LONGLONG>(random() % (kBytes / p.unit)) * p.unit
                               : static_cast<LONGLONG>(i) * p.unit);
    }
    return out;
}

// The file side: pwrite, fdatasync every 1 MiB when asked and at the end.
double FileMiBs(const fs::path& path, const Pattern& p, unsigned char* buffer)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, kBytes) != 0) return 0;
    const auto offsets = Offsets(p);
    const auto start = Clock::now();
    ULONG since = 0;
    for (LONGLONG at : offsets) {
        if (pwrite(fd, buffer, p.unit, at) != static_cast<ssize_t>(p.unit)) return 0;
        since += p.unit;
        if (p.flush && since >= kFlushEvery) {
            since = 0;
            if (fdatasync(fd) != 0) return 0;
        }
    }
    fdatasync(fd);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return static_cast<double>(offsets.size()) * p.unit / (1 << 20) / seconds;
}

// The drive side: attach a fresh image, the writes (and flush requests),
// detach.
double DriveMiBs(Client& client, HANDLE device, const fs::path& image, const Pattern& p, unsigned char* buffer)
{
    if (client.Attach(device, kBytes, 0, false, ObjectName(image)) != STATUS_SUCCESS) return 0;
    const auto offsets = Offsets(p);
    const auto start = Clock::now();
    ULONG since = 0;
    bool ok = true;
    for (LONGLONG at : offsets) {
        ok = ok && client.Write(device, at, buffer, p.unit) == STATUS_SUCCESS;
        since += p.unit;
        if (ok && p.flush && since >= kFlushEvery) {
            since = 0;
            ok = client.Flush(device) == STATUS_SUCCESS;
        }
    }
    ok = client.Detach(device) == STATUS_SUCCESS && ok;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return ok ? static_cast<double>(offsets.size()) * p.unit / (1 << 20) / seconds : 0;
}

}  // namespace

int main()
{
    DriverMachine machine;
    ServiceSetup setup;
    setup.numberOfDevices = 2;
    if (machine.Install(setup) != STATUS_SUCCESS || machine.Load() != STATUS_SUCCESS) {
        fprintf(stderr, "driver did not load\n");
        return 1;
    }
    Client client;
    HANDLE device = client.OpenDevice(0);
    AlignedBuffer buffer(kLarge);
    for (size_t i = 0; i < buffer.size; ++i) buffer.data[i] = static_cast<unsigned char>(i * 31 + 7);
    const fs::path file = machine.Scratch() / "plain.img";
    const fs::path raw = machine.Scratch() / "raw.img";
    const fs::path container = machine.Scratch() / "disk.krv";

    const Pattern patterns[] = {
        {"seq-write-1M", kLarge, false, false},
        {"seq-write-1M-flush-1M", kLarge, false, true},
        {"rand-write-4K", kSmall, true, false},
        {"rand-write-4K-flush-1M", kSmall, true, true},
    };
    printf("%-24s %10s %10s %10s %9s %9s\n", "pattern", "file MiB/s", "raw MiB/s", "krv MiB/s", "raw/file",
           "krv/file");
    for (const Pattern& p : patterns) {
        double best[3] = {0, 0, 0};
        for (int round = 0; round < kRounds; ++round) {
            best[0] = std::max(best[0], FileMiBs(file, p, buffer.data));
            std::filesystem::remove(raw);
            {
                const int fd = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    (void)ftruncate(fd, kBytes);
                    close(fd);
                }
            }
            best[1] = std::max(best[1], DriveMiBs(client, device, raw, p, buffer.data));
            std::filesystem::remove(container);
            MakeContainer(container, static_cast<ULONG>(kBytes / 512));
            best[2] = std::max(best[2], DriveMiBs(client, device, container, p, buffer.data));
        }
        printf("%-24s %10.1f %10.1f %10.1f %9.3f %9.3f\n", p.name, best[0], best[1], best[2],
               best[0] > 0 ? best[1] / best[0] : 0.0, best[0] > 0 ? best[2] / best[0] : 0.0);
    }
    (void)client.Close(device);
    (void)machine.Unload();
    return 0;
}
