// Throughput of a TarnDisk drive, in figures: sequential 1 MiB and random
// 4 KiB reads and writes through the driver for a raw image and for a
// container, against pread/pwrite on an image file in the same run, and
// random 4 KiB reads from 1, 16 and 32 client threads at once. Every figure
// is taken twice in the same run: with the kernel's waits sleeping at once
// ("park") and spinning briefly first ("spin", the default). Prints MiB/s,
// medians of several rounds, and ratios; no pass or fail.
//
// Like is compared with like: the file, the raw image and the container are
// all filled with the same 1 MiB writes (through the drive for the images),
// so that each sits in the page cache the same way, and every side is read
// once before anything is timed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "driver_harness.h"
#include "tarn/spin.h"

using namespace tarndisk_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr LONGLONG kBytes = 64 << 20;
constexpr ULONG kLarge = 1 << 20;
constexpr ULONG kSmall = 4096;
constexpr int kRandomOps = 4096;
constexpr int kRounds = 5;
constexpr int kThreadOps = 2000;
constexpr int kThreadRounds = 3;

struct Pattern {
    const char* name;
    bool write;
    ULONG unit;
    bool random;
};

// One transfer at a byte offset; false on failure.
using Transfer = std::function<bool(bool write, LONGLONG offset, unsigned char* buffer, ULONG length)>;

double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct PassResult {
    double mibPerSecond = 0;  // 0 when a transfer failed
    double medianOpUs = 0;
};

// One timed pass of the pattern.
PassResult Pass(const Pattern& p, const Transfer& transfer, unsigned char* buffer, unsigned seed)
{
    std::mt19937_64 random(seed);
    const int ops = p.random ? kRandomOps : static_cast<int>(kBytes / p.unit);
    std::vector<double> opUs;
    opUs.reserve(static_cast<size_t>(ops));
    const auto start = Clock::now();
    auto last = start;
    for (int i = 0; i < ops; ++i) {
        const LONGLONG offset =
            p.random ? static_cast<LONGLONG>(random() % (kBytes / p.unit)) * p.unit : static_cast<LONGLONG>(i) * p.unit;
        if (!transfer(p.write, offset, buffer, p.unit)) {
            fprintf(stderr, "%s: transfer at %lld failed\n", p.name, static_cast<long long>(offset));
            return {};
        }
        const auto now = Clock::now();
        opUs.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = now;
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    return {static_cast<double>(ops) * p.unit / (1 << 20) / seconds, Median(std::move(opUs))};
}

// Random 4 KiB reads from `threads` threads at once, each with a transfer of
// its own; operations per second in total.
double ThreadedReadsPerSecond(int threads, const std::function<Transfer(int)>& transferFor)
{
    std::vector<Transfer> transfers;
    for (int t = 0; t < threads; ++t) transfers.push_back(transferFor(t));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, failed{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            AlignedBuffer buffer(kSmall);
            std::mt19937_64 random(1000u + static_cast<unsigned>(t));
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kThreadOps; ++i) {
                const LONGLONG offset = static_cast<LONGLONG>(random() % (kBytes / kSmall)) * kSmall;
                if (!transfers[static_cast<size_t>(t)](false, offset, buffer.data, kSmall)) failed.store(true);
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    for (auto& th : pool) th.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return failed.load() ? 0 : static_cast<double>(threads) * kThreadOps / seconds;
}

bool MakeEmptyFile(const fs::path& path, LONGLONG bytes)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, bytes) == 0;
    close(fd);
    return ok;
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
    if (!MakeEmptyFile(baseFile, kBytes) || !MakeEmptyFile(rawFile, kBytes)) {
        fprintf(stderr, "cannot make the image files\n");
        return 1;
    }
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
    auto drive = [](Client& c, HANDLE h) {
        return Transfer([&c, h](bool write, LONGLONG offset, unsigned char* buffer, ULONG length) {
            ULONG_PTR done = 0;
            const NTSTATUS s =
                write ? c.Write(h, offset, buffer, length, &done) : c.Read(h, offset, buffer, length, &done);
            return s == STATUS_SUCCESS && done == length;
        });
    };

    AlignedBuffer buffer(kLarge);
    for (size_t i = 0; i < buffer.size; ++i) buffer.data[i] = static_cast<unsigned char>(i * 31);
    const Transfer sides[3] = {file, drive(client, raw), drive(client, container)};
    // Filled the same way, then read once: the page cache holds all three
    // alike, and the container's blocks exist before anything reads them.
    for (const Transfer& side : sides) {
        if (Pass({"fill", true, kLarge, false}, side, buffer.data, 1).mibPerSecond == 0 ||
            Pass({"warm", false, kLarge, false}, side, buffer.data, 1).mibPerSecond == 0) {
            fprintf(stderr, "fill failed\n");
            return 1;
        }
    }

    const Pattern patterns[] = {
        {"sequential 1 MiB write", true, kLarge, false},
        {"sequential 1 MiB read", false, kLarge, false},
        {"random 4 KiB write", true, kSmall, true},
        {"random 4 KiB read", false, kSmall, true},
    };
    printf("TarnDisk drive throughput in MiB/s, %lld MiB images, median of %d rounds\n",
           static_cast<long long>(kBytes >> 20), kRounds);
    printf("(file: pread/pwrite; park: waits sleep at once; spin: waits spin briefly first)\n");
    printf("%-24s %9s %9s %9s %9s %9s %9s %9s %9s\n", "pattern", "file", "raw park", "raw spin", "cont park",
           "cont spin", "raw/file", "cont/raw", "spin/park");
    double readUs[3] = {0, 0, 0};  // random 4 KiB read, median per operation: file, raw park, raw spin
    for (const Pattern& p : patterns) {
        // Five sides: the file, and the two images in both wait modes. The
        // order rotates so that none always runs first.
        std::vector<double> mib[5], us[5];
        for (int r = 0; r < kRounds; ++r) {
            for (int k = 0; k < 5; ++k) {
                const int side = (r + k) % 5;
                tarn::SetWaitSpinning(side == 0 || side % 2 == 0);
                const Transfer& t = sides[side == 0 ? 0 : (side + 1) / 2];
                const PassResult pr = Pass(p, t, buffer.data, 42u + static_cast<unsigned>(r));
                mib[side].push_back(pr.mibPerSecond);
                us[side].push_back(pr.medianOpUs);
            }
        }
        tarn::SetWaitSpinning(true);
        double m[5];
        for (int k = 0; k < 5; ++k) m[k] = Median(mib[k]);
        printf("%-24s %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f %9.2f %9.2f\n", p.name, m[0], m[1], m[2], m[3], m[4],
               m[0] > 0 ? m[2] / m[0] : 0, m[2] > 0 ? m[4] / m[2] : 0, m[1] > 0 ? m[2] / m[1] : 0);
        if (p.random && !p.write) {
            readUs[0] = Median(us[0]);
            readUs[1] = Median(us[1]);
            readUs[2] = Median(us[2]);
        }
    }
    printf("random 4 KiB read, median per operation: file %.1f us, raw park %.1f us, raw spin %.1f us\n", readUs[0],
           readUs[1], readUs[2]);

    // Many clients at once: each thread is a client process of its own on
    // the raw drive, against as many threads reading the file.
    printf("\nrandom 4 KiB reads from concurrent clients, k ops/s in total, median of %d rounds\n", kThreadRounds);
    printf("%-8s %10s %10s %10s %10s %10s\n", "clients", "file", "raw park", "raw spin", "raw/file", "spin/park");
    for (int threads : {1, 16, 32}) {
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<HANDLE> handles;
        for (int t = 0; t < threads; ++t) {
            clients.push_back(std::make_unique<Client>());
            handles.push_back(clients.back()->OpenDevice(0, GENERIC_READ));
        }
        const auto onFile = [&](int) { return file; };
        const auto onDrive = [&](int t) { return drive(*clients[static_cast<size_t>(t)], handles[static_cast<size_t>(t)]); };
        std::vector<double> v[3];
        for (int r = 0; r < kThreadRounds; ++r) {
            for (int k = 0; k < 3; ++k) {
                const int side = (r + k) % 3;
                tarn::SetWaitSpinning(side != 1);
                v[side].push_back(ThreadedReadsPerSecond(threads, side == 0 ? std::function<Transfer(int)>(onFile)
                                                                            : std::function<Transfer(int)>(onDrive)) /
                                  1000);
            }
        }
        tarn::SetWaitSpinning(true);
        const double f = Median(v[0]), park = Median(v[1]), spin = Median(v[2]);
        printf("%-8d %10.1f %10.1f %10.1f %10.2f %10.2f\n", threads, f, park, spin, f > 0 ? spin / f : 0,
               park > 0 ? spin / park : 0);
        for (size_t t = 0; t < clients.size(); ++t) (void)clients[t]->Close(handles[t]);
    }
    printf("aims: random 4 KiB raw/file >= 0.50; spin/park >= 1.00 with 16 and 32 clients\n");

    (void)client.Detach(raw);
    (void)client.Detach(container);
    (void)client.Close(raw);
    (void)client.Close(container);
    close(fd);
    return 0;
}
