// The presence-bitmap run functions against a bit-at-a-time reference.
#include "container_fixture.h"

#include <random>

namespace {

// Sectors count from the lowest bit of each byte: sector 11 is bit 3 of byte 1.
bool Bit(const UCHAR* map, ULONG i) { return (map[i / 8] >> (i % 8)) & 1; }

// Counts whole sectors from start until a bit differs from want, the map ends at 128 or the
// request is used up, and returns bytes. The division drops a partial sector, so 511 bytes give 0.
LONG SlowRun(const UCHAR* map, ULONG start, LONG bytes, bool want) {
    LONG count = 0;
    for (ULONG i = start; i < 128 && count < bytes / 512; ++i) {
        if (Bit(map, i) != want) break;
        ++count;
    }
    return count * 512;
}

TEST(BitmapTest, RunsMatchTheReferenceOnRandomMaps) {
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        UCHAR map[16];
        // Mix dense, sparse and long-run maps so runs cross byte boundaries.
        const int style = round % 3;
        for (auto& byte : map) {
            const unsigned r = rng();
            byte = style == 0 ? static_cast<UCHAR>(r) : style == 1 ? (r % 4 ? 0xFF : static_cast<UCHAR>(r)) : (r % 4 ? 0 : static_cast<UCHAR>(r));
        }
        const ULONG start = rng() % 128;
        // The modulus allows 0 to 128 - start sectors, so a request never passes the end of the
        // map: start 127 gives 0 or 1.
        const LONG bytes = static_cast<LONG>(rng() % (129 - start)) * 512;
        ASSERT_EQ(PresentRun(map, start, bytes), SlowRun(map, start, bytes, true)) << round;
        ASSERT_EQ(AbsentRun(map, start, bytes), SlowRun(map, start, bytes, false)) << round;
    }
}

TEST(BitmapTest, SetPresentSetsExactlyTheRange) {
    for (ULONG start = 0; start < 128; ++start) {
        // A length of zero is included and must leave the map empty.
        for (ULONG n = 0; start + n <= 128; ++n) {
            UCHAR map[16] = {};
            SetPresent(map, start, static_cast<LONG>(n * 512));
            for (ULONG i = 0; i < 128; ++i) {
                ASSERT_EQ(Bit(map, i), i >= start && i < start + n) << start << "+" << n << " bit " << i;
            }
        }
    }
}

TEST(BitmapTest, SetPresentOnlyAddsBits) {
    UCHAR map[16];
    std::memset(map, 0xA5, sizeof map);
    SetPresent(map, 3, 2 * 512);
    // Sectors 3 and 4 are the mask 0x18, and both bits are clear in 0xA5, so the byte becomes 0xBD
    // with its earlier bits kept.
    EXPECT_EQ(map[0], 0xA5 | 0x18);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(map[i], 0xA5);
}

TEST(BitmapTest, EdgeCases) {
    UCHAR full[16];
    std::memset(full, 0xFF, sizeof full);
    UCHAR empty[16] = {};
    struct Case {
        const UCHAR* map;
        ULONG start;
        LONG bytes;
        LONG present, absent;
    };
    // 65536 bytes are 128 sectors, the whole map; start 127 is its last bit.
    const std::vector<Case> cases = {
        {full, 0, 65536, 65536, 0},
        {full, 127, 512, 512, 0},
        {full, 5, 511, 0, 0},  // less than a sector counts nothing
        {empty, 0, 65536, 0, 65536},
        {empty, 120, 8 * 512, 0, 8 * 512},
        {full, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PresentRun(c.map, c.start, c.bytes), c.present) << c.start << " " << c.bytes;
        EXPECT_EQ(AbsentRun(c.map, c.start, c.bytes), c.absent) << c.start << " " << c.bytes;
    }
}

}  // namespace
