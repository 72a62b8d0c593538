// Random writes and reads through the container, checked against a raw shadow
// file that receives the same writes, over several mounts.
#include "container_fixture.h"

#include <fcntl.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

using RoundTripTest = ContainerTest;

TEST_F(RoundTripTest, RandomRunsMatchARawShadowAcrossMounts) {
    // 40 MiB spans five leaf tables and runs cross their borders; lengths up to
    // 300 sectors cross block borders.
    constexpr ULONG kSectors = 40u * 2048;
    const auto path = Path("rt.krv");
    const auto shadowPath = Path("rt.raw");
    MakeContainer(path, kSectors);
    const int shadow = ::open(shadowPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(shadow, 0);
    ASSERT_EQ(::ftruncate(shadow, static_cast<off_t>(kSectors) * 512), 0);

    std::mt19937 rng(2024);
    std::vector<unsigned char> expect, got;
    for (int mount = 0; mount < 5; ++mount) {
        SCOPED_TRACE(mount);
        OpenContainer open(path, true);
        ASSERT_NE(open.rw, nullptr);
        for (int op = 0; op < 300; ++op) {
            const ULONG len = 1 + rng() % 300;
            ULONG sector = rng() % (kSectors - len);
            if (op % 5 == 0) sector = (1 + rng() % 4) * 16384 - len / 2;  // around a leaf-table border
            const LONG bytes = static_cast<LONG>(len * 512);
            const off_t at = static_cast<off_t>(sector) * 512;
            if (rng() % 2) {
                const auto data = Pattern(static_cast<std::size_t>(bytes), rng());
                ASSERT_EQ(open.rw->Write(nullptr, sector, 0, data.data(), bytes), bytes);
                ASSERT_EQ(::pwrite(shadow, data.data(), data.size(), at), bytes);
            } else {
                expect.assign(static_cast<std::size_t>(bytes), 0);
                got.assign(static_cast<std::size_t>(bytes), 0xEE);
                ASSERT_EQ(::pread(shadow, expect.data(), expect.size(), at), bytes);
                ASSERT_EQ(open.rw->Read(nullptr, sector, 0, got.data(), bytes), bytes);
                ASSERT_EQ(got, expect) << "sector " << sector << " len " << len;
            }
        }
        KRVH_MAP_WRITER state{};
        EXPECT_EQ(BuildModifyTagMap(&state, open.rw), 0);
    }
    // Everything, in 1 MiB reads, after the last close.
    OpenContainer open(path);
    ASSERT_NE(open.rw, nullptr);
    for (ULONG sector = 0; sector < kSectors; sector += 2048) {
        expect.assign(1 << 20, 0);
        got.assign(1 << 20, 0xEE);
        ASSERT_EQ(::pread(shadow, expect.data(), expect.size(), static_cast<off_t>(sector) * 512), 1 << 20);
        ASSERT_EQ(open.rw->Read(nullptr, sector, 0, got.data(), 1 << 20), 1 << 20);
        ASSERT_EQ(got, expect) << "sector " << sector;
    }
    ::close(shadow);
}

TEST_F(RoundTripTest, ConcurrentWritersOfOneContainerKeepEachOthersData) {
    // Four threads write interleaved 4 KiB stripes through one open container:
    // allocation, table cache and presence bits are shared under the locks,
    // the data transfers run outside them.
    constexpr ULONG kSectors = 16u * 2048;
    constexpr int kThreads = 4;
    const auto path = Path("mt.krv");
    MakeContainer(path, kSectors);
    {
        OpenContainer open(path, true);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&open, t] {
                const auto data = Pattern(4096, static_cast<unsigned>(t) + 100);
                for (ULONG stripe = static_cast<ULONG>(t); stripe < kSectors / 8; stripe += kThreads) {
                    if (open.rw->Write(nullptr, stripe * 8, 0, data.data(), 4096) != 4096) return;
                }
            });
        }
        for (auto& th : threads) th.join();
        KRVH_MAP_WRITER state{};
        EXPECT_EQ(BuildModifyTagMap(&state, open.rw), 0);
    }
    OpenContainer open(path);
    std::vector<unsigned char> got(4096);
    for (ULONG stripe = 0; stripe < kSectors / 8; ++stripe) {
        ASSERT_EQ(open.rw->Read(nullptr, stripe * 8, 0, got.data(), 4096), 4096);
        ASSERT_EQ(got, Pattern(4096, stripe % kThreads + 100)) << "stripe " << stripe;
    }
    // Every block was allocated exactly once: 256 blocks, 4 tables after table 0, one map table.
    EXPECT_EQ(+open.rw->Image->Header.Used, 16u + 3 * 8 + 256 * 128 + 8 + 8);
}

}  // namespace
