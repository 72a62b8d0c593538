// Throughput of a TarnDisk drive, in figures: sequential 1 MiB and random
// 4 KiB reads and writes through the driver for a raw image and for a
// container, against pread/pwrite on the image file in the same run. Prints
// MiB/s and the ratios drive/file and container/raw; no pass or fail.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "driver_harness.h"

using namespace tarndisk_test;

namespace {

constexpr LONGLONG kBytes = 64 << 20;
constexpr ULONG kLarge = 1 << 20;
constexpr ULONG kSmall = 4096;
constexpr int kRandomOps = 4096;
constexpr int kRepeats = 3;

struct Pattern {
    const char* name;
    bool write;
    ULONG unit;
    bool random;
};

// One transfer at a byte offset; false on failure.
using Transfer = std::function<bool(bool write, LONGLONG offset, unsigned char* buffer, ULONG length)>;

// One timed pass of the pattern; 0 when a transfer fails.
double MiBPerSecond(const Pattern& p, const Transfer& transfer, unsigned char* buffer, unsigned seed)
{
    std::mt19937_64 random(seed);
    const int ops = p.random ? kRandomOps : static_cast<int>(kBytes / p.unit);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; ++i) {
        const LONGLONG offset =
            p.random ? static_cast<LONGLONG>(random() % (kBytes / p.unit)) * p.unit : static_cast<LONGLONG>(i) * p.unit;
        if (!transfer(p.write, offset, buffer, p.unit)) {
            fprintf(stderr, "%s: transfer at %lld failed\n", p.name, static_cast<long long>(offset));
            return 0;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(ops) * p.unit / (1 << 20) / seconds;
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
    const fs::path baseFile = machine.Scratch() / "base.img";
    const fs::path rawFile = machine.Scratch() / "raw.img";
    const fs::path containerFile = machine.Scratch() / "disk.krv";
    MakePatternFile(baseFile, kBytes);
    MakePatternFile(rawFile, kBytes);
    MakeContainer(containerFile, static_cast<ULONG>(kBytes / 512));

    Client client;
    HANDLE raw = client.OpenDevice(0);
    HANDLE container = client.OpenDevice(1);
    if (client.Attach(raw, kBytes, 0, false, ObjectName(rawFile)) != STATUS_SUCCESS ||
        client.Attach(container, kBytes, 0, false, ObjectName(containerFile)) != STATUS_SUCCESS) {
        fprintf(stderr, "attach failed\n");
        return 1;
    }

    // The baseline goes through the page cache, as the kernel's own file
    // reads and writes do.
    const int fd = open(baseFile.c_str(), O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "cannot open %s\n", baseFile.c_str());
        return 1;
    }
    const Transfer file = [fd](bool write, LONGLONG offset, unsigned char* buffer, ULONG length) {
        const ssize_t n = write ? pwrite(fd, buffer, length, offset) : pread(fd, buffer, length, offset);
        return n == static_cast<ssize_t>(length);
    };
    auto drive = [&client](HANDLE h) {
        return Transfer([&client, h](bool write, LONGLONG offset, unsigned char* buffer, ULONG length) {
            ULONG_PTR done = 0;
            const NTSTATUS s = write ? client.Write(h, offset, buffer, length, &done)
                                     : client.Read(h, offset, buffer, length, &done);
            return s == STATUS_SUCCESS && done == length;
        });
    };

    AlignedBuffer buffer(kLarge);
    for (size_t i = 0; i < buffer.size; ++i) buffer.data[i] = static_cast<unsigned char>(i * 31);
    // The container's blocks exist before anything reads them.
    (void)MiBPerSecond({"fill", true, kLarge, false}, drive(container), buffer.data, 1);

    const Pattern patterns[] = {
        {"sequential 1 MiB write", true, kLarge, false},
        {"sequential 1 MiB read", false, kLarge, false},
        {"random 4 KiB write", true, kSmall, true},
        {"random 4 KiB read", false, kSmall, true},
    };
    printf("TarnDisk drive throughput in MiB/s, %lld MiB images, best of %d (file: pread/pwrite)\n",
           static_cast<long long>(kBytes >> 20), kRepeats);
    printf("%-24s %10s %10s %10s %10s %14s\n", "pattern", "file", "raw", "container", "raw/file", "container/raw");
    const Transfer sides[3] = {file, drive(raw), drive(container)};
    for (const Pattern& p : patterns) {
        // Best of the repeats, the three sides in a rotating order so that
        // none always runs first on a warm or a cold cache.
        double best[3] = {0, 0, 0};
        for (int r = 0; r < kRepeats; ++r) {
            for (int k = 0; k < 3; ++k) {
                const int side = (r + k) % 3;
                best[side] = std::max(best[side], MiBPerSecond(p, sides[side], buffer.data, 42u + r));
            }
        }
        const double f = best[0], r = best[1], c = best[2];
        printf("%-24s %10.1f %10.1f %10.1f %10.2f %14.2f\n", p.name, f, r, c, f > 0 ? r / f : 0, r > 0 ? c / r : 0);
    }
    printf("aims: sequential raw/file >= 0.50; container/raw >= 0.80 on each pattern\n");

    (void)client.Detach(raw);
    (void)client.Detach(container);
    (void)client.Close(raw);
    (void)client.Close(container);
    close(fd);
    return 0;
}
