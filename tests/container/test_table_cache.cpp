// The block map walk and the two-slot-per-level write-back table cache.
#include "container_fixture.h"

namespace {

using TableCacheTest = ContainerTest;

std::vector<std::uint64_t> WritePositions(const std::vector<KrvhTransfer>& log) {
    std::vector<std::uint64_t> out;
    for (const auto& t : log) {
        if (t.write) out.push_back(t.position / 512);
    }
    return out;
}

TEST_F(TableCacheTest, LookupWithoutAllocationInEmptyContainerReadsNothing) {
    const auto path = Path("e.krv");
    MakeContainer(path, 1u << 24);
    OpenContainer open(path);
    const auto reads = open.Reads();
    for (ULONG b : {0u, 1u, 127u, 128u, 1u << 17, 1u << 25}) EXPECT_EQ(open.rw->LookupBlock(FALSE, b), nullptr);
    EXPECT_EQ(open.Reads(), reads);
    EXPECT_EQ(open.Writes(), 0u);
}

TEST_F(TableCacheTest, FirstAllocationsComeTopDownFromUsed) {
    const auto path = Path("a.krv");
    MakeContainer(path, 1u << 24);
    OpenContainer open(path);
    KRVH_IMG_RW* rw = open.rw;

    KRVH_BLOCK_ENTRY* e0 = rw->LookupBlock(TRUE, 0);
    ASSERT_NE(e0, nullptr);
    EXPECT_EQ(rw->Image->Table0[0], 16u);
    EXPECT_EQ(rw->Slots[0][0].Sector, 16u);
    EXPECT_EQ(rw->Slots[1][0].Sector, 24u);
    EXPECT_EQ(rw->Slots[2][0].Sector, 32u);
    EXPECT_EQ(e0->DataSector, 40u);
    EXPECT_EQ(+rw->Image->Header.Used, 168u);
    EXPECT_EQ(+rw->Image->Header.TableSecs, 32u);

    // Block 128: a second leaf table under the same level-2 table.
    const auto readsBefore = open.Reads();
    KRVH_BLOCK_ENTRY* e128 = rw->LookupBlock(TRUE, 128);
    ASSERT_NE(e128, nullptr);
    EXPECT_EQ(rw->Slots[2][1].Sector, 168u);
    EXPECT_EQ(e128->DataSector, 176u);
    EXPECT_EQ(KrvhLoadU32(rw->Slots[1][0].Data, 1), 168u);

    // Block 0 again: its leaf is still cached; nothing is read.
    KRVH_BLOCK_ENTRY* again = rw->LookupBlock(TRUE, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->DataSector, 40u);
    EXPECT_EQ(open.Reads(), readsBefore);
    EXPECT_EQ(+rw->Image->Header.Used, 304u);
}

TEST_F(TableCacheTest, AlternatingVictimEvictsOldestLoadedAndWritesBackDirty) {
    const auto path = Path("v.krv");
    MakeContainer(path, 1u << 24);
    std::vector<KrvhTransfer> log;
    OpenContainer open(path);
    KRVH_IMG_RW* rw = open.rw;
    // Leaf tables for blocks 0, 128, 256 (all under one level-2 table).
    ASSERT_NE(rw->LookupBlock(TRUE, 0), nullptr);    // leaf at 32, data 40
    ASSERT_NE(rw->LookupBlock(TRUE, 128), nullptr);  // leaf at 168, data 176
    open.Log(&log);
    ASSERT_NE(rw->LookupBlock(TRUE, 256), nullptr);  // leaf at 304 replaces slot 0 (leaf 32, dirty)
    EXPECT_EQ(WritePositions(log), (std::vector<std::uint64_t>{32}));
    EXPECT_EQ(rw->Slots[2][0].Sector, 304u);
    EXPECT_EQ(rw->Slots[2][1].Sector, 168u);
    log.clear();
    // Block 0 again: leaf 32 comes back into slot 1, evicting 168 (dirty).
    KRVH_BLOCK_ENTRY* e0 = rw->LookupBlock(FALSE, 0);
    ASSERT_NE(e0, nullptr);
    EXPECT_EQ(e0->DataSector, 40u) << "read back from the written-back table";
    EXPECT_EQ(WritePositions(log), (std::vector<std::uint64_t>{168}));
    EXPECT_EQ(rw->Slots[2][1].Sector, 32u);
    log.clear();
    // A hit changes nothing, not even the next victim.
    const UCHAR victim = rw->NextVictim[2];
    ASSERT_NE(rw->LookupBlock(FALSE, 256), nullptr);
    EXPECT_EQ(rw->NextVictim[2], victim);
    // Clean victims are dropped without a write.
    ASSERT_NE(rw->LookupBlock(FALSE, 128), nullptr);  // evicts 304 (dirty)
    ASSERT_NE(rw->LookupBlock(FALSE, 256), nullptr);  // evicts 32 (clean since reload)
    EXPECT_EQ(WritePositions(log), (std::vector<std::uint64_t>{304}));
    open.Log(nullptr);
}

TEST_F(TableCacheTest, DestroyWritesDirtySlotsLevelByLevelBeforeTheHeader) {
    const auto path = Path("d.krv");
    MakeContainer(path, 0xFFFFFFFF);
    std::vector<KrvhTransfer> log;
    {
        OpenContainer open(path);
        KRVH_IMG_RW* rw = open.rw;
        // Two paths: block 0 and block 1<<17 (a second level-2 table).
        ASSERT_NE(rw->LookupBlock(TRUE, 0), nullptr);
        ASSERT_NE(rw->LookupBlock(TRUE, 1u << 17), nullptr);
        open.Log(&log);
    }
    // 16 level-1; 24 and 168 level-2; 32 and 176 leaves; then the header.
    EXPECT_EQ(WritePositions(log), (std::vector<std::uint64_t>{16, 24, 168, 32, 176, 0}));
}

TEST_F(TableCacheTest, AllocationLimitStopsTheLookupAndKeepsEarlierTables) {
    const auto path = Path("l.krv");
    MakeContainer(path, 1u << 20);
    SideFile file(path, true);
    ASSERT_TRUE(file.IsOpen());
    // Limit 171 arrives as 172; no flag 2, so it stays.
    KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 171, 0);
    ASSERT_NE(rw, nullptr);
    rw->ZeroFill = 1;
    EXPECT_EQ(rw->Image->Total_Secs, 172u);
    std::vector<unsigned char> data(65536, 0x5A);
    EXPECT_EQ(rw->Write(nullptr, 0, 0, data.data(), 65536), 65536);
    EXPECT_EQ(+rw->Image->Header.Used, 168u);
    EXPECT_EQ(rw->LookupBlock(FALSE, 0)->DataSector, 40u);
    EXPECT_EQ(rw->LookupBlock(TRUE, 128), nullptr);
    EXPECT_EQ(+rw->Image->Header.Used, 168u);
    EXPECT_EQ(rw->Write(nullptr, 128 * 128, 0, data.data(), 512), -512);
    KRVH_Img_Destroy(rw);
}

TEST_F(TableCacheTest, LevelOneSplitOfThirtySixBitSectors) {
    const auto path = Path("h.krv");
    MakeContainer(path, 1u << 20);
    OpenContainer open(path);
    KRVH_IMG_RW* rw = open.rw;
    std::vector<unsigned char> a(512, 0x11), b(512, 0x22), out(512);
    // Virtual sector 2^32: high word 1, low 0.
    ASSERT_EQ(rw->Write(nullptr, 0, 1, a.data(), 512), 512);
    ASSERT_EQ(rw->Write(nullptr, 0, 0, b.data(), 512), 512);
    const ULONG l1HighDisk = rw->Image->Table0[1];
    const ULONG l1Low = rw->Image->Table0[0];
    ASSERT_NE(l1HighDisk, 0u);
    ASSERT_NE(l1Low, 0u);
    // Entry 256 of table-0 entry 1's level-1 table; entry 0 of entry 0's.
    const KRVH_TABLE_SLOT* high = rw->GetTable(0, l1HighDisk, 0);
    EXPECT_NE(KrvhLoadU32(high->Data, 256), 0u);
    for (ULONG i = 0; i < 1024; ++i) {
        if (i != 256) {
            EXPECT_EQ(KrvhLoadU32(high->Data, i), 0u) << i;
        }
    }
    const KRVH_TABLE_SLOT* low = rw->GetTable(0, l1Low, 0);
    EXPECT_NE(KrvhLoadU32(low->Data, 0), 0u);
    ASSERT_EQ(rw->Read(nullptr, 0, 1, out.data(), 512), 512);
    EXPECT_EQ(out, a);
    // Bits of the high word above the low 4 are ignored.
    ASSERT_EQ(rw->Read(nullptr, 0, 0x11, out.data(), 512), 512);
    EXPECT_EQ(out, a);
    ASSERT_EQ(rw->Read(nullptr, 0, 0, out.data(), 512), 512);
    EXPECT_EQ(out, b);
    EXPECT_EQ(BlockNumber(0, 0, 1), 1u << 25);
    EXPECT_EQ(BlockNumber(0, 0xFFFFFFFF, 0xF), 0xFFFFFFFFu >> 7 | (0xFu << 25));
    EXPECT_EQ(BlockNumber(1, 128, 0), (16u << 25) | 1u);
}

}  // namespace
