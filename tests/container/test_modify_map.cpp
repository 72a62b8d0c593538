// The ModifyTag map: its run-length pairs across chained map tables, reuse of
// an existing chain, and the header fields it sets.
#include "container_fixture.h"

namespace {

using Pair = std::pair<ULONG, ULONG>;

class ModifyMapTest : public ContainerTest {
protected:
    // A close as the driver does it: the map, then destroy.
    static LONG CloseWithMap(OpenContainer& open) {
        // The writer state starts zeroed for each close, and the map is built while open.rw is
        // still usable. The result is kept across Close, so a failed build still closes the
        // container.
        KRVH_MAP_WRITER state{};
        const LONG result = BuildModifyTagMap(&state, open.rw);
        open.Close();
        return result;
    }
    // The pairs as a reader finds them in the file, up to and including (0, 0),
    // and the chain of tables they were found in.
    static std::vector<Pair> MapOf(const std::vector<unsigned char>& bytes, std::vector<ULONG>* chain = nullptr) {
        std::vector<Pair> pairs;
        // Table numbers count 512-byte sectors. A table is 1024 words, or 8 sectors: word 0 links
        // to the next table, word 1 must be zero, and words 2 to 1023 hold 511 pairs of run length
        // and tag.
        ULONG table = HeaderOf(bytes).MapHead;
        // The cap, tested once per table, ends the walk if the links form a loop. That exit and a
        // zero link reached before the (0, 0) pair both end in the failure below.
        while (table != 0 && pairs.size() < 100000) {
            if (chain) chain->push_back(table);
            const std::size_t at = static_cast<std::size_t>(table) * 512;
            EXPECT_EQ(U32At(bytes, at + 4), 0u);
            for (ULONG w = 2; w < 1024; w += 2) {
                pairs.emplace_back(U32At(bytes, at + w * 4), U32At(bytes, at + w * 4 + 4));
                // Returns without reading this table's link, so tables linked after the terminator
                // would not show up in chain.
                if (pairs.back() == Pair{0, 0}) return pairs;
            }
            table = U32At(bytes, at);
        }
        ADD_FAILURE() << "map without terminator";
        return pairs;
    }
};

TEST_F(ModifyMapTest, EmptyDiskGetsTheTerminatorOnly) {
    const auto path = Path("zero.krv");
    MakeContainer(path, 0);
    OpenContainer open(path, true);
    EXPECT_EQ(CloseWithMap(open), 0);
    const auto bytes = Bytes(path);
    EXPECT_EQ(MapOf(bytes), (std::vector<Pair>{{0, 0}}));
    const KRVH_HEADER h = HeaderOf(bytes);
    EXPECT_EQ(+h.MapHead, 16u);
    // The single map table starts at sector 16 and takes 8 sectors, which gives 24.
    EXPECT_EQ(+h.Used, 24u);
    EXPECT_EQ(+h.TableSecs, 16u);
    EXPECT_EQ(+h.MapTime, +h.ModifyTime);
    EXPECT_EQ(+h.ChkSum, Checksum(bytes.data()));
}

TEST_F(ModifyMapTest, ThreeBlocksWithTheMiddleOneWrittenInMountFive) {
    const auto path = Path("three.krv");
    // 300 sectors make (300 + 127) / 128 = 3 blocks, the last one only partly filled.
    MakeContainer(path, 300);
    // Opening with true raises the tag by one, so these three mounts take it from 1 to 4 and the
    // open after the loop gets 5.
    for (int mount = 2; mount <= 4; ++mount) {
        OpenContainer open(path, true);
        EXPECT_EQ(CloseWithMap(open), 0);
    }
    OpenContainer open(path, true);
    ASSERT_EQ(+open.rw->Image->Header.ModifyTag, 5u);
    std::vector<unsigned char> data(512, 0x33);
    // Sector 128 is the first of block 1. Writing this one sector tags the whole block.
    ASSERT_EQ(open.rw->Write(nullptr, 128, 0, data.data(), 512), 512);
    EXPECT_EQ(CloseWithMap(open), 0);
    EXPECT_EQ(MapOf(Bytes(path)), (std::vector<Pair>{{1, 0}, {1, 5}, {1, 0}, {0, 0}}));
}

TEST_F(ModifyMapTest, SixHundredAlternatingBlocksSpanTwoTables) {
    const auto path = Path("600.krv");
    MakeContainer(path, 600 * 128);
    const std::vector<unsigned char> data(512, 0x44);
    {
        OpenContainer open(path, true);  // tag 2: every block
        for (ULONG b = 0; b < 600; ++b) ASSERT_EQ(open.rw->Write(nullptr, b * 128, 0, data.data(), 512), 512);
        EXPECT_EQ(CloseWithMap(open), 0);
    }
    ULONG usedAfterFirstMap = 0;
    {
        usedAfterFirstMap = HeaderOf(Bytes(path)).Used;
        OpenContainer open(path, true);  // tag 3: odd blocks
        // Even blocks keep tag 2, so no two neighbours share a tag and the single run breaks up
        // into 600 runs of length 1.
        for (ULONG b = 1; b < 600; b += 2) ASSERT_EQ(open.rw->Write(nullptr, b * 128, 0, data.data(), 512), 512);
        EXPECT_EQ(CloseWithMap(open), 0);
    }
    const auto bytes = Bytes(path);
    std::vector<ULONG> chain;
    const auto pairs = MapOf(bytes, &chain);
    // 600 runs plus the terminator. This has to be an ASSERT because the lines below index up to
    // pairs[600].
    ASSERT_EQ(pairs.size(), 601u);
    for (ULONG b = 0; b < 600; ++b) EXPECT_EQ(pairs[b], (Pair{1, b % 2 ? 3u : 2u})) << b;
    EXPECT_EQ(pairs[600], (Pair{0, 0}));
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(U32At(bytes, static_cast<std::size_t>(chain[0]) * 512), chain[1]);
    EXPECT_EQ(U32At(bytes, static_cast<std::size_t>(chain[1]) * 512), 0u);
    // The first map (one run of 600 blocks) had a single table; the second
    // reused it and appended one.
    EXPECT_EQ(+HeaderOf(bytes).Used, usedAfterFirstMap + 8);
    // 89 pairs plus the terminator in the second table: words 2..181.
    const std::size_t second = static_cast<std::size_t>(chain[1]) * 512;
    EXPECT_EQ(U32At(bytes, second + 2 * 4), 1u);
    // Word 178 is the length of the 89th pair here, (178 - 2) / 2 = 88 counted from zero. The
    // first table took 511 of the 600 runs, leaving 89.
    EXPECT_EQ(U32At(bytes, second + 178 * 4), 1u);
    EXPECT_EQ(U32At(bytes, second + 180 * 4), 0u);
}

TEST_F(ModifyMapTest, SecondCloseWithoutWritesAllocatesNothing) {
    const auto path = Path("twice.krv");
    MakeContainer(path, 1000 * 128);
    std::vector<unsigned char> data(512, 0x55);
    {
        OpenContainer open(path, true);
        // Tagging every third block gives 333 groups of a written run and a two-block unwritten
        // run, then block 999: 667 runs. With the terminator that exceeds 511 pairs, so the second
        // close has to reuse a chain of two tables.
        for (ULONG b = 0; b < 1000; b += 3) ASSERT_EQ(open.rw->Write(nullptr, b * 128, 0, data.data(), 512), 512);
        EXPECT_EQ(CloseWithMap(open), 0);
    }
    const auto first = Bytes(path);
    {
        OpenContainer open(path);  // no new generation: the same tags
        EXPECT_EQ(CloseWithMap(open), 0);
    }
    const auto second = Bytes(path);
    EXPECT_EQ(+HeaderOf(second).Used, +HeaderOf(first).Used);
    EXPECT_EQ(+HeaderOf(second).TableSecs, +HeaderOf(first).TableSecs);
    EXPECT_EQ(+HeaderOf(second).MapHead, +HeaderOf(first).MapHead);
    EXPECT_EQ(MapOf(second), MapOf(first));
    EXPECT_EQ(second.size(), first.size());
}

TEST_F(ModifyMapTest, LargestDiskCountsEveryBlock) {
    // Size 0xFFFFFFFF: (Size + 127) / 128 blocks must not wrap to none.
    const auto path = Path("big.krv");
    MakeContainer(path, 0xFFFFFFFF);
    OpenContainer open(path, true);
    std::vector<unsigned char> data(512, 0x66);
    // The last block is 33554431, and last * 128 = 0xFFFFFF80 still fits in 32 bits. In 32-bit
    // arithmetic Size + 127 would wrap to 126 and give zero blocks.
    const ULONG last = (0xFFFFFFFFu >> 7);
    ASSERT_EQ(open.rw->Write(nullptr, last * 128, 0, data.data(), 512), 512);
    // Written after the last block on purpose to show that the map follows block numbers, not the
    // order of writes.
    ASSERT_EQ(open.rw->Write(nullptr, 5 * 128, 0, data.data(), 512), 512);
    EXPECT_EQ(CloseWithMap(open), 0);
    // The lengths 5 + 1 + (last - 6) + 1 add up to last + 1, so every block is counted once.
    EXPECT_EQ(MapOf(Bytes(path)), (std::vector<Pair>{{5, 0}, {1, 2}, {last - 6, 0}, {1, 2}, {0, 0}}));
}

TEST_F(ModifyMapTest, BrokenChainLinkIsRefusedAndNothingIsOverwritten) {
    const auto path = Path("link.krv");
    MakeContainer(path, 600 * 128);
    auto bytes = Bytes(path);
    const ULONG head = 1;  // would put the map over the header and table 0
    std::memcpy(bytes.data() + 0xF0, &head, 4);
    Reseal(bytes);
    Store(path, bytes);
    OpenContainer open(path);
    EXPECT_EQ(CloseWithMap(open), -1);
    const auto after = Bytes(path);
    // A table at sector 1 would cover sectors 1 to 8. Its first sector must be unchanged, and the
    // next check looks at the start of its last sector.
    EXPECT_TRUE(std::equal(after.begin() + 512, after.begin() + 1024, bytes.begin() + 512));
    EXPECT_EQ(U32At(after, 8 * 512), 0u);
    // A successful build sets MapTime equal to ModifyTime; a refused one must leave it at zero.
    EXPECT_EQ(+HeaderOf(after).MapTime, 0u);
}

TEST_F(ModifyMapTest, BlockModifyTagOfUnallocatedBlocksIsZero) {
    const auto path = Path("tag.krv");
    MakeContainer(path, 1u << 20);
    OpenContainer open(path, true);
    std::vector<unsigned char> data(512, 0x77);
    ASSERT_EQ(open.rw->Write(nullptr, 3 * 128, 0, data.data(), 512), 512);
    EXPECT_EQ(BlockModifyTag(open.rw, 3), 2u);
    EXPECT_EQ(BlockModifyTag(open.rw, 2), 0u);
    // The disk has only 8192 blocks (1 << 20 sectors / 128), so this index lies far past the end
    // and must still give 0.
    EXPECT_EQ(BlockModifyTag(open.rw, 1u << 20), 0u);
}

}  // namespace
