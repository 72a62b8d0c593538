// Sector reads and writes: piece cutting, presence bits, zero fill, merged
// host transfers, the allocation limit, and the results of each case.
#include "container_fixture.h"

#include <thread>

namespace {

class SectorIoTest : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        path_ = Path("s.krv");
        MakeContainer(path_, 1u << 24);
    }
    std::string path_;
};

// Host transfers of one direction, leaving out the write-through of table 0
// and the header writes that cover new allocations.
bool TableOrData(const KrvhTransfer& t) { return t.position != 8 * 512 && t.position != 0; }
std::size_t CountTransfers(const std::vector<KrvhTransfer>& log, bool write) {
    std::size_t n = 0;
    for (const auto& t : log) n += (t.write == write && TableOrData(t));
    return n;
}

TEST_F(SectorIoTest, UnwrittenSectorsReadAsZerosWhateverIsMissing) {
    OpenContainer open(path_);
    std::vector<unsigned char> data(512, 0x77);
    ASSERT_EQ(open.rw->Write(nullptr, 5, 0, data.data(), 512), 512);
    struct Case {
        const char* what;
        ULONG sector;
    };
    const std::vector<Case> cases = {
        {"unwritten sector of a written block", 6},
        {"block missing", 128},
        {"leaf table missing", 128 * 128},
        {"level-2 table missing", 1u << 24},
        {"level-1 table missing", 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> out(8192, 0xEE);
        EXPECT_EQ(open.rw->Read(nullptr, c.sector, 0, out.data(), 8192), 8192) << c.what;
        EXPECT_EQ(out, std::vector<unsigned char>(8192, 0)) << c.what;
    }
}

TEST_F(SectorIoTest, PartlyWrittenBlockReadsFileThenZeros) {
    OpenContainer open(path_);
    const auto data = Pattern(2048, 1);
    ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 2048), 2048);
    std::vector<KrvhTransfer> log;
    open.Log(&log);
    std::vector<unsigned char> out(4096, 0xEE);
    EXPECT_EQ(open.rw->Read(nullptr, 0, 0, out.data(), 4096), 4096);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, 2048);
    EXPECT_EQ(log[0].position, 40u * 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 2048, out.end(), [](unsigned char c) { return c == 0; }));
    open.Log(nullptr);
}

TEST_F(SectorIoTest, PiecesAreCutAtBlockBoundaries) {
    OpenContainer open(path_);
    std::vector<KrvhTransfer> log;
    // Sectors 0..119 of block 1 are not involved; 16 sectors from 120 of block 0.
    open.Log(&log);
    const auto data = Pattern(16 * 512, 2);
    ASSERT_EQ(open.rw->Write(nullptr, 120, 0, data.data(), 16 * 512), 16 * 512);
    // Block 0 at 40, block 1 allocated right after at 168: one merged write.
    std::vector<KrvhTransfer> writes;
    for (const auto& t : log) {
        if (t.write && TableOrData(t)) writes.push_back(t);
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].position, (40u + 120) * 512);
    EXPECT_EQ(writes[0].bytes, 16 * 512);
    open.Log(nullptr);
    const KRVH_BLOCK_ENTRY* b0 = open.rw->LookupBlock(FALSE, 0);
    EXPECT_EQ(PresentRun(b0->Bitmap, 120, 8 * 512), 8 * 512);
    EXPECT_EQ(PresentRun(b0->Bitmap, 0, 65536), 0);
    const KRVH_BLOCK_ENTRY* b1 = open.rw->LookupBlock(FALSE, 1);
    EXPECT_EQ(PresentRun(b1->Bitmap, 0, 65536), 8 * 512);
    EXPECT_EQ(PieceLength(120, 16 * 512), 8 * 512);
}

TEST_F(SectorIoTest, ContiguousBlocksMergeIntoOneHostTransfer) {
    OpenContainer open(path_);
    const auto data = Pattern(4 * 65536, 3);
    std::vector<KrvhTransfer> log;
    open.Log(&log);
    ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 4 * 65536), 4 * 65536);
    EXPECT_EQ(CountTransfers(log, true), 1u) << "four fresh blocks lie one after the other";
    EXPECT_EQ(open.rw->LookupBlock(FALSE, 1)->DataSector, 168u);
    log.clear();
    std::vector<unsigned char> out(4 * 65536);
    ASSERT_EQ(open.rw->Read(nullptr, 0, 0, out.data(), 4 * 65536), 4 * 65536);
    EXPECT_EQ(CountTransfers(log, false), 1u);
    EXPECT_EQ(out, data);
    // A read that ends inside the third block still merges.
    log.clear();
    ASSERT_EQ(open.rw->Read(nullptr, 64, 0, out.data(), 2 * 65536), 2 * 65536);
    EXPECT_EQ(CountTransfers(log, false), 1u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * 65536, data.begin() + 64 * 512));
    open.Log(nullptr);
}

TEST_F(SectorIoTest, ScatteredBlocksSplitIntoOneTransferPerBlock) {
    OpenContainer open(path_);
    std::vector<unsigned char> one(512, 1);
    // Allocate blocks 2, 0, 1 in that order: in the file 40, 168, 296.
    for (ULONG b : {2u, 0u, 1u}) ASSERT_EQ(open.rw->Write(nullptr, b * 128, 0, one.data(), 512), 512);
    const auto data = Pattern(3 * 65536, 4);
    std::vector<KrvhTransfer> log;
    open.Log(&log);
    ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 3 * 65536), 3 * 65536);
    // Block 0 (168) and 1 (296) are consecutive; block 2 (40) is not.
    EXPECT_EQ(CountTransfers(log, true), 2u);
    log.clear();
    std::vector<unsigned char> out(3 * 65536);
    ASSERT_EQ(open.rw->Read(nullptr, 0, 0, out.data(), 3 * 65536), 3 * 65536);
    EXPECT_EQ(CountTransfers(log, false), 2u);
    EXPECT_EQ(out, data);
    open.Log(nullptr);
}

TEST_F(SectorIoTest, RewritingUnchangedDataLeavesTablesClean) {
    const auto data = Pattern(65536, 5);
    { OpenContainer open(path_); ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 65536), 65536); }
    OpenContainer open(path_, true);  // a new generation: the first rewrite stamps the new tag
    ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 65536), 65536);
    EXPECT_EQ(open.rw->LookupBlock(FALSE, 0)->ModifyTag, 2u);
    ASSERT_EQ(open.rw->FlushTables(), 0);
    std::vector<KrvhTransfer> log;
    open.Log(&log);
    ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 65536), 65536);
    ASSERT_EQ(open.rw->Write(nullptr, 8, 0, data.data(), 4096), 4096);
    EXPECT_FALSE(open.rw->Slots[2][0].Dirty);
    ASSERT_EQ(open.rw->FlushTables(), 0);
    EXPECT_EQ(CountTransfers(log, true), 2u) << "the data writes only, no table write-back";
    open.Log(nullptr);
}

TEST_F(SectorIoTest, AllocationLimitPartWayReturnsTheBytesBefore) {
    SideFile file(path_, true);
    ASSERT_TRUE(file.IsOpen());
    // Room for the three tables and two blocks: 16 + 24 + 256 = 296.
    KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 295, 0);
    ASSERT_NE(rw, nullptr);
    rw->ZeroFill = 1;
    const auto data = Pattern(3 * 65536, 6);
    EXPECT_EQ(rw->Write(nullptr, 0, 0, data.data(), 3 * 65536), 2 * 65536);
    EXPECT_EQ(rw->Write(nullptr, 2 * 128, 0, data.data(), 512), -512);
    std::vector<unsigned char> out(3 * 65536, 0xEE);
    EXPECT_EQ(rw->Read(nullptr, 0, 0, out.data(), 3 * 65536), 3 * 65536);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * 65536, out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 2 * 65536, out.end(), [](unsigned char c) { return c == 0; }));
    KRVH_Img_Destroy(rw);
}

TEST_F(SectorIoTest, ZeroLengthAndBaseInterface) {
    OpenContainer open(path_);
    unsigned char byte = 0;
    EXPECT_EQ(open.rw->Write(nullptr, 0, 0, &byte, 0), 0);
    EXPECT_EQ(open.rw->Read(nullptr, 0, 0, &byte, 0), 0);
    EXPECT_EQ(open.rw->Write(nullptr, 0, 0, &byte, -512), 0);
    EXPECT_EQ(+open.rw->Image->Header.Used, 16u) << "nothing allocated";
    KRVH_BASE_RW base;
    EXPECT_EQ(base.Write(nullptr, 0, 0, &byte, 1024), -1024);
    EXPECT_EQ(base.Read(nullptr, 0, 0, &byte, 512), -512);
}

TEST_F(SectorIoTest, ZeroFillOffAndReadLimitBlock) {
    const auto data = Pattern(512, 7);
    OpenContainer open(path_);
    ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 512), 512);
    open.rw->ZeroFill = 0;
    std::vector<unsigned char> out(1024);
    ASSERT_EQ(+open.rw->Image->Header.ReadLimitBlock, 0u);
    // Written first: the present run, then the unwritten rest fails.
    EXPECT_EQ(open.rw->Read(nullptr, 0, 0, out.data(), 1024), 512);
    EXPECT_EQ(open.rw->Read(nullptr, 1, 0, out.data(), 512), -512);
    EXPECT_EQ(open.rw->Read(nullptr, 128, 0, out.data(), 1024), -1024);
    // Below ReadLimitBlock unwritten sectors read as zeros.
    open.rw->Image->Header.ReadLimitBlock = 2;
    EXPECT_EQ(open.rw->Read(nullptr, 128, 0, out.data(), 1024), 1024);
    EXPECT_EQ(open.rw->Read(nullptr, 256, 0, out.data(), 1024), -1024);
}

TEST_F(SectorIoTest, PresenceBitsSurviveLaterGenerations) {
    const auto data = Pattern(512, 8);
    { OpenContainer open(path_, true); ASSERT_EQ(open.rw->Write(nullptr, 3, 0, data.data(), 512), 512); }
    for (int generation = 0; generation < 3; ++generation) {
        OpenContainer open(path_, true);
        std::vector<unsigned char> other(512, 0x42);
        ASSERT_EQ(open.rw->Write(nullptr, 100, 0, other.data(), 512), 512);
    }
    OpenContainer open(path_);
    const KRVH_BLOCK_ENTRY* e = open.rw->LookupBlock(FALSE, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(PresentRun(e->Bitmap, 3, 512), 512);
    EXPECT_EQ(e->ModifyTag, 5u);
    std::vector<unsigned char> out(512);
    ASSERT_EQ(open.rw->Read(nullptr, 3, 0, out.data(), 512), 512);
    EXPECT_EQ(out, data);
}

TEST_F(SectorIoTest, TruncatedContainerReadsMissingTablesAsEmpty) {
    // Leaf tables at 32, 168, 304 (blocks 0, 128, 256); data at 40, 176, 312.
    const auto data = Pattern(512, 9);
    {
        OpenContainer open(path_);
        for (ULONG b : {0u, 128u, 256u}) ASSERT_EQ(open.rw->Write(nullptr, b * 128, 0, data.data(), 512), 512);
    }
    auto bytes = Bytes(path_);
    bytes.resize(304 * 512);  // the last leaf table and its block are gone
    Store(path_, bytes);
    OpenContainer open(path_);
    ASSERT_NE(open.rw, nullptr);
    std::vector<unsigned char> out(512, 0xEE);
    ASSERT_EQ(open.rw->Read(nullptr, 0, 0, out.data(), 512), 512);
    ASSERT_EQ(open.rw->Read(nullptr, 128 * 128, 0, out.data(), 512), 512);
    // The missing leaf replaces leaf 32 in its slot; none of leaf 32's entries may show through.
    ASSERT_EQ(open.rw->Read(nullptr, 256 * 128, 0, out.data(), 512), 512);
    EXPECT_EQ(out, std::vector<unsigned char>(512, 0));
}


// The fault hook that holds the write is the POSIX side's host file's.
#if KRVH_TEST_POSIX_SIDE
// A flush (from another drive of the same container) that runs while a data
// write is on its way to the host must not make a flush asked for after the
// write completed skip the host flush.
TEST_F(SectorIoTest, AFlushRacingAWriteLeavesTheWriteForTheNextFlush) {
    OpenContainer open(path_);
    const auto data = Pattern(65536, 9);
    ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 65536), 65536);
    ASSERT_EQ(open.rw->FlushBuffers(), 0);
    KRVH_POSIX_FILE* file = open.file;
    bool raced = false;
    file->fault = [&](bool flush, std::uint64_t, LONG bytes) {
        if (!flush && bytes == 65536 && !raced) {
            raced = true;
            std::thread other([&] { EXPECT_EQ(open.rw->FlushBuffers(), 0); });
            other.join();
        }
        return 0;
    };
    ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 65536), 65536);  // a rewrite: no metadata
    ASSERT_TRUE(raced);
    file->fault = nullptr;
    const std::uint64_t before = file->flushes.load();
    ASSERT_EQ(open.rw->FlushBuffers(), 0);
    EXPECT_EQ(file->flushes.load(), before + 1) << "the completed write reached no host flush";
}
#endif

}  // namespace
