// The image object: header creation and validation, open flags, the
// allocator and table 0.
#include "container_fixture.h"

namespace {

using HeaderTest = ContainerTest;

// Pins the byte layout of a fresh container. The unary plus passes a copy of each field, because
// EXPECT_EQ takes its arguments by reference and fields such as ChkSum at 0x4A are not aligned.
TEST_F(HeaderTest, NewContainerHasTheFormatsHeaderAndTable0) {
    const auto path = Path("c.krv");
    MakeContainer(path, 2048);
    const auto bytes = Bytes(path);
    // Sector 8 is where table 0 starts. Its TableBytes are 4096, yet the file ends after the
    // table's first sector: 4096 + 512 = 4608 bytes.
    ASSERT_EQ(bytes.size(), 8u * 512 + 512);  // header, gap never written, table 0
    const KRVH_HEADER h = HeaderOf(bytes);
    // The header proper ends with the 4-byte checksum at 0x4A, and 0x4A + 4 = 78.
    EXPECT_EQ(+h.HeaderBytes, 78u);
    EXPECT_EQ(std::memcmp(bytes.data() + 4, "KRVMDISK\0", 9), 0);
    EXPECT_EQ(+h.Size, 2048u);
    EXPECT_EQ(+h.ModifyTime, +h.CreateTime);
    EXPECT_EQ(+h.PrevModifyTime, 0u);
    EXPECT_EQ(+h.FormatWord, 6u);
    EXPECT_EQ(+h.ModifyTag, 1u);
    // Read as little-endian words, the tag is 43 6D 70 73 ("Cmps") and then 73 46 6C 00 ("sFl" and
    // the ending zero), the same 8 bytes the memcmp below sees.
    EXPECT_EQ(U32At(bytes, 0x200), 0x73706D43u);
    EXPECT_EQ(U32At(bytes, 0x204), 0x006C4673u);
    EXPECT_EQ(std::memcmp(bytes.data() + 0x200, "CmpssFl", 8), 0);
    EXPECT_EQ(+h.TableBytes, 4096u);
    EXPECT_EQ(+h.BlockBytes, 65536u);
    EXPECT_EQ(+h.TableUnit, 8u);
    // Used is the next free sector: table 0 takes sectors 8 to 15, so allocation goes on at 16.
    EXPECT_EQ(+h.Used, 16u);
    EXPECT_EQ(+h.TableSecs, 8u);
    EXPECT_EQ(+h.ChkSum, Checksum(bytes.data()));
    // Covers the gap in sectors 2 to 7 and the stored sector of table 0, whose entries must be 0
    // for "no table".
    for (std::size_t i = 1024; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
}

// The checksum is a plain byte sum, with 0 replaced by 0xFFFFFFFF, so a computed checksum of 0
// does not occur.
TEST_F(HeaderTest, ChecksumZeroIsStoredAsAllOnes) {
    KRVH_OBJ_IMG image;
    std::memset(&image.Header, 0, sizeof image.Header);
    EXPECT_EQ(image.HeaderChecksum(), 0xFFFFFFFFu);
    // A byte sum does not depend on byte order: 4 + 3 + 2 + 1 gives 10 however the word is laid
    // out.
    image.Header.HeaderBytes = 0x01020304;  // 1+2+3+4
    EXPECT_EQ(image.HeaderChecksum(), 10u);
    // Bytes past ChkSum are not summed.
    image.Header.Used = 0xFFFFFFFF;
    EXPECT_EQ(image.HeaderChecksum(), 10u);
}

TEST_F(HeaderTest, ChecksumOfZeroSumHeaderReachesTheFileAsAllOnes) {
    // With an all-zero summed range, the header that validates has ChkSum
    // 0xFFFFFFFF: a stored 0 would fail.
    const auto path = Path("z.krv");
    MakeContainer(path, 8);
    auto bytes = Bytes(path);
    // The first 0x4A bytes are the whole summed range. The tag at 0x200 stays intact, so the
    // checksum alone decides between the two opens.
    std::memset(bytes.data(), 0, 0x4A);
    std::memset(bytes.data() + 0x4A, 0, 4);
    Store(path, bytes);
    // The temporary is destroyed within this statement, so the file is closed again before the
    // next Store.
    EXPECT_EQ(OpenContainer(path).rw, nullptr);
    const ULONG ones = 0xFFFFFFFF;
    std::memcpy(bytes.data() + 0x4A, &ones, 4);
    Store(path, bytes);
    EXPECT_NE(OpenContainer(path).rw, nullptr);
}

// One patch to a good container and the answer expected from the header read. The bytes overwrite
// in place and the file keeps its length.
struct Corruption {
    const char* name;
    std::size_t offset;
    std::vector<unsigned char> bytes;
    bool reseal;  // recompute ChkSum after the change
    LONG code;    // KRVH_Header_Read
};

// Each case runs twice on the same patched file: a direct header read gives the exact code, then a
// full open shows only whether that code let the container through.
TEST_F(HeaderTest, ValidationOrderAndCodesLeaveTheFileUntouched) {
    const std::vector<Corruption> cases = {
        {"boot signature", 0x3FE, {0x55, 0xAA}, true, -2},
        {"first tag word", 0x200, {'X'}, true, -2},
        {"second tag word", 0x206, {'X'}, true, -2},
        {"tag beats checksum", 0x200, {'X'}, false, -2},
        {"checksum", 0x4A, {0x01}, false, -3},
        {"summed byte", 0x1E, {0x77}, false, -3},
        {"magic is not tested", 0x004, {'Q'}, true, 0},
        {"format word is not tested", 0x032, {9}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Path("v.krv");
        std::filesystem::remove(path);
        MakeContainer(path, 4096);
        auto bytes = Bytes(path);
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.offset));
        // Without resealing, a changed byte in the summed range ends in -3, so the magic case
        // could not show that the magic itself is not looked at.
        if (c.reseal) Reseal(bytes);
        Store(path, bytes);

        SideFile file(path, true);
        ASSERT_TRUE(file.IsOpen());
        KRVH_OBJ_IMG image;
        image.File = file.Handle();
        EXPECT_EQ(image.KRVH_Header_Read(), c.code);
        // The handle is closed before the path is opened a second time.
        file.Close();

        OpenContainer open(path);
        EXPECT_EQ(open.rw != nullptr, c.code == 0);
        open.Close();
        if (c.code != 0) {
            EXPECT_EQ(Bytes(path), bytes) << "a refused file must stay as it was";
        }
    }
}

// Input that is no container must be turned away without a single write, since the user may have
// named a real disk image by mistake.
TEST_F(HeaderTest, ShortFileAndRawImageAreRefusedUntouched) {
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    std::vector<unsigned char> raw(1 << 16, 0);
    // Bytes 510 and 511 end the first sector, where an MBR has its boot signature.
    raw[510] = 0x55;
    raw[511] = 0xAA;
    std::vector<unsigned char> mbrLike = raw;
    // A second sector ending in the boot signature never passes, even with the tag.
    std::memcpy(mbrLike.data() + 0x200, "CmpssFl", 8);
    // 0x3FE and 0x3FF are the last two bytes of the second sector, the place the boot signature
    // check looks at.
    mbrLike[0x3FE] = 0x55;
    mbrLike[0x3FF] = 0xAA;
    // With the tag and a matching checksum in place, only the boot signature is left as a reason
    // to refuse.
    const ULONG sum = Checksum(mbrLike.data());
    std::memcpy(mbrLike.data() + 0x4A, &sum, 4);
    // 1023 bytes is one short of the two header sectors.
    const std::vector<Case> cases = {
        {"empty file", {}},
        {"1023 bytes", std::vector<unsigned char>(1023, 0)},
        {"raw disk image", raw},
        {"boot signature with tag", mbrLike},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Path("raw.img");
        Store(path, c.bytes);
        OpenContainer open(path);
        EXPECT_EQ(open.rw, nullptr);
        // Counting writes also catches one that would put back identical bytes, which the
        // comparison below would miss.
        EXPECT_EQ(open.Writes(), 0u);
        open.Close();
        EXPECT_EQ(Bytes(path), c.bytes);
    }
}

// The blocks share one file and build on each other: the tag stays 1 after the first open, becomes
// 2 after the second, and the third replaces the header.
TEST_F(HeaderTest, OpenFlags) {
    const auto path = Path("f.krv");
    MakeContainer(path, 1000);
    const KRVH_HEADER before = HeaderOf(Bytes(path));

    {  // flags 6: no new generation, no limit
        OpenContainer open(path);
        ASSERT_NE(open.rw, nullptr);
        EXPECT_EQ(open.rw->Image->Total_Secs, 0xFFFFFFFFu);
        EXPECT_EQ(+open.rw->Image->Header.ModifyTag, 1u);
        EXPECT_EQ(open.rw->Image->HeaderChanges, 0u);
    }
    EXPECT_EQ(+HeaderOf(Bytes(path)).ModifyTag, 1u);

    {  // flags 2 alone: a new generation, reaching the file at destroy
        SideFile file(path, true);
        ASSERT_TRUE(file.IsOpen());
        KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 0, KRVH_FLAG_MOUNT);
        ASSERT_NE(rw, nullptr);
        rw->Image->Header.ReadLimitBlock = 99;  // any earlier value
        // The new generation exists in memory only at this point; the file still holds tag 1 until
        // destroy writes the header.
        EXPECT_EQ(+HeaderOf(Bytes(path)).ModifyTag, 1u);
        KRVH_Img_Destroy(rw);
    }
    const KRVH_HEADER after = HeaderOf(Bytes(path));
    EXPECT_EQ(+after.ModifyTag, 2u);
    EXPECT_EQ(+after.PrevModifyTime, +before.ModifyTime);
    // Greater or equal, because both opens can fall on the same clock value.
    EXPECT_GE(+after.ModifyTime, +before.ModifyTime);
    EXPECT_EQ(+after.ReadLimitBlock, 99u) << "set after the open, written by destroy";

    {  // write a block, then flags 1: a new header, table 0 re-zeroed, file not shortened
        OpenContainer open(path);
        std::vector<unsigned char> data(512, 0xAB);
        // The first write takes three tables at sectors 16, 24 and 32, then the data block at 40,
        // which is where the last check of this test finds 0xAB.
        ASSERT_EQ(open.rw->Write(nullptr, 0, 0, data.data(), 512), 512);
    }
    const auto sizeBefore = std::filesystem::file_size(path);
    {
        SideFile file(path, true);
        ASSERT_TRUE(file.IsOpen());
        KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 77, KRVH_FLAG_CREATE);
        ASSERT_NE(rw, nullptr);
        // A limit of 77 comes out as 78 sectors, one more than was passed.
        EXPECT_EQ(rw->Image->Total_Secs, 78u);
        KRVH_Img_Destroy(rw);
    }
    const auto bytes = Bytes(path);
    EXPECT_EQ(bytes.size(), sizeBefore);
    EXPECT_EQ(+HeaderOf(bytes).Used, 16u);
    EXPECT_EQ(+HeaderOf(bytes).Size, 78u);
    // With entry 0 of table 0 back at 0, no lookup reaches the old tables.
    EXPECT_EQ(U32At(bytes, 8 * 512), 0u);
    EXPECT_EQ(bytes[40 * 512], 0xAB) << "old data stays in the file, unreachable";
}

// A mount raises the tag by one. From 0xFFFFFFFF that would wrap to 0, so the open has to fail and
// leave the file alone.
TEST_F(HeaderTest, ModifyTagWrapFailsTheOpen) {
    const auto path = Path("w.krv");
    MakeContainer(path, 100);
    auto bytes = Bytes(path);
    const ULONG last = 0xFFFFFFFF;
    std::memcpy(bytes.data() + 0x46, &last, 4);
    // The tag at 0x46 lies in the summed range; without a new checksum the open would fail for
    // that reason instead.
    Reseal(bytes);
    Store(path, bytes);
#if KRVH_TEST_POSIX_SIDE
    std::string debug;
    KrvhPosixSetDebugSink([&](std::string_view text) { debug += text; });
#endif
    SideFile file(path, true);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(KRVH_Img_Create(file.Handle(), 0, 0, KRVH_FLAG_MOUNT), nullptr);
#if KRVH_TEST_POSIX_SIDE
    // The sink holds a reference to the local string, so it is removed before the string goes
    // away.
    KrvhPosixSetDebugSink(nullptr);
    EXPECT_NE(debug.find("\nKRVH_Header: Need Rebuild All ModifyTag And CreateTime"), std::string::npos);
#endif
    EXPECT_EQ(Bytes(path), bytes);
}

// The debug texts reach a test on the POSIX side only (the driver's side
// prints them, the front-end's drops them).
#if KRVH_TEST_POSIX_SIDE
TEST_F(HeaderTest, DebugTextsOfAnOpen) {
    const auto path = Path("d.krv");
    MakeContainer(path, 0x1234);
    auto bytes = Bytes(path);
    // Flipping the lowest bit of the stored checksum makes the real value exactly stored ^ 1,
    // which the expected text relies on.
    bytes[0x4A] ^= 1;
    Store(path, bytes);
    std::string debug;
    KrvhPosixSetDebugSink([&](std::string_view text) { debug += text; });
    { OpenContainer open(path); }
    KrvhPosixSetDebugSink(nullptr);
    const ULONG stored = U32At(bytes, 0x4A);
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "\nKRVH_OBJ_IMG::Create=00000000 ,00000001 Flag=00000006 "
                  "\nKRVH_Header: Size=00001234 Used=00000010 ChkSum=%08X Real ChkSum=%08X ERROR!",
                  static_cast<unsigned>(stored), static_cast<unsigned>(stored ^ 1));
    EXPECT_EQ(debug, expected);
}

#endif

TEST_F(HeaderTest, DebugTextsOfCreationAllocationFailureAndHeaderWrite) {
    const auto path = Path("n.krv");
#if KRVH_TEST_POSIX_SIDE
    std::string debug;
    KrvhPosixSetDebugSink([&](std::string_view text) { debug += text; });
#endif
    {
        SideFile file(path, true, true);
        ASSERT_TRUE(file.IsOpen());
        // Limit 23 arrives as 24: table 0 fits (8 + 8 <= 24), one more table does not.
        KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, 23, KRVH_FLAG_CREATE);
        ASSERT_NE(rw, nullptr);
        ULONG fresh = 0;
        // Used is 16 and the table ends at 24, just within the limit. The next one would end at
        // 32, so the call below returns 0.
        EXPECT_EQ(rw->Image->Table0Entry(TRUE, 0, &fresh), 16u);
        EXPECT_EQ(rw->Image->Table0Entry(TRUE, 1, &fresh), 0u);
        KRVH_Img_Destroy(rw);
    }
#if KRVH_TEST_POSIX_SIDE
    KrvhPosixSetDebugSink(nullptr);
    EXPECT_EQ(debug,
              "\nKRVH_OBJ_IMG::Create=00000000 ,00000018 Flag=00000001 \nKRVH_Header_New"
              "\nKRVH_Header_Offset: Total_Secs Out=00000018 Total_Secs=00000018 \nKRVH_Header_Write");
#endif
    EXPECT_EQ(+HeaderOf(Bytes(path)).Size, 24u) << "a created header takes the limit as its size";
}

// Rebuilds the state before table 0 exists: Used 8, TableSecs 0 and a file of only the two header
// sectors. Both fields lie past ChkSum, so no reseal is needed.
TEST_F(HeaderTest, ContainerWithoutTable0GetsOneAtOpen) {
    const auto path = Path("u8.krv");
    MakeContainer(path, 100);
    auto bytes = Bytes(path);
    const ULONG eight = 8;
    const ULONG zero = 0;
    std::memcpy(bytes.data() + 0x218, &eight, 4);
    std::memcpy(bytes.data() + 0x220, &zero, 4);
    bytes.resize(1024);
    Store(path, bytes);
    {
        OpenContainer open(path);
        ASSERT_NE(open.rw, nullptr);
        EXPECT_EQ(+open.rw->Image->Header.Used, 16u);
        EXPECT_EQ(+open.rw->Image->Header.TableSecs, 8u);
        // A nonzero count marks the header as changed, and the new Used is in the file after
        // close.
        EXPECT_NE(open.rw->Image->HeaderChanges, 0u);
    }
    const auto after = Bytes(path);
    EXPECT_EQ(after.size(), 8u * 512 + 512);
    EXPECT_EQ(+HeaderOf(after).Used, 16u);
}

// The in-memory host file is the POSIX side's.
#if KRVH_TEST_POSIX_SIDE
TEST_F(HeaderTest, AllocatorLimitsAndKinds) {
    // Each allocation past the header on disk writes the header first; an
    // in-memory file takes it.
    std::vector<unsigned char> memory;
    KRVH_POSIX_FILE file;
    file.memory = &memory;
    file.memoryCap = 1u << 20;
    KRVH_OBJ_IMG image;
    image.File = &file;
    image.Header.Used = 40;
    image.Header.TableSecs = 24;
    image.Total_Secs = 0xFFFFFFFF;
    // A query returns the next free sector and moves nothing.
    EXPECT_EQ(image.KRVH_Header_Offset(KRVH_ALLOC_QUERY), 40u);
    EXPECT_EQ(image.HeaderChanges, 0u);
    EXPECT_EQ(image.KRVH_Header_Offset(KRVH_ALLOC_BLOCK), 40u);
    // A block takes 128 sectors, 40 + 128 = 168, and does not count towards TableSecs; a table
    // takes 8 and does.
    EXPECT_EQ(+image.Header.Used, 168u);
    EXPECT_EQ(+image.Header.TableSecs, 24u);
    EXPECT_EQ(image.KRVH_Header_Offset(KRVH_ALLOC_TABLE), 168u);
    EXPECT_EQ(+image.Header.TableSecs, 32u);
    EXPECT_EQ(image.HeaderChanges, 2u);

    struct Case {
        ULONG used, limit, kind;
        ULONG result;
    };
    // The last three rows test 32-bit overflow: 0xFFFFFFF8 + 8 and 0xFFFFFF80 + 128 both reach
    // 2^32 and are refused, while 0xFFFFFFF0 + 8 still fits.
    const std::vector<Case> cases = {
        {16, 24, KRVH_ALLOC_TABLE, 16},              // ends exactly at the limit
        {16, 23, KRVH_ALLOC_TABLE, 0},               // one sector short
        {40, 168, KRVH_ALLOC_BLOCK, 40},
        {41, 168, KRVH_ALLOC_BLOCK, 0},
        {0xFFFFFFF8, 0xFFFFFFFF, KRVH_ALLOC_TABLE, 0},  // end would pass 0xFFFFFFFF
        {0xFFFFFFF0, 0xFFFFFFFF, KRVH_ALLOC_TABLE, 0xFFFFFFF0},
        {0xFFFFFF80, 0xFFFFFFFF, KRVH_ALLOC_BLOCK, 0},
    };
    for (const auto& c : cases) {
        KRVH_OBJ_IMG probe;
        probe.File = &file;
        probe.Header.Used = c.used;
        probe.Total_Secs = c.limit;
        EXPECT_EQ(probe.KRVH_Header_Offset(c.kind), c.result) << c.used << " " << c.limit;
        // A refused allocation must leave Used where it was.
        EXPECT_EQ(+probe.Header.Used, c.result ? c.used + (c.kind == KRVH_ALLOC_TABLE ? 8 : 128) : c.used);
    }
}
#endif

TEST_F(HeaderTest, Table0IsWrittenThroughAtOnce) {
    const auto path = Path("t0.krv");
    MakeContainer(path, 1u << 20);
    OpenContainer open(path);
    ULONG fresh = 0;
    // With FALSE an empty entry is only looked up: the answer is 0 and nothing is allocated or
    // written.
    EXPECT_EQ(open.rw->Image->Table0Entry(FALSE, 3, &fresh), 0u);
    EXPECT_EQ(open.Writes(), 0u);
    EXPECT_EQ(open.rw->Image->Table0Entry(TRUE, 3, &fresh), 16u);
    // fresh names the table when this call allocated it and is 0 when the entry already existed,
    // as the repeated call below shows.
    EXPECT_EQ(fresh, 16u);
    // Entries are 4 bytes, so entry 3 lies 12 bytes into table 0 at sector 8.
    EXPECT_EQ(U32At(Bytes(path), 8 * 512 + 12), 16u) << "on disk before any flush";
    EXPECT_EQ(open.rw->Image->Table0Entry(TRUE, 3, &fresh), 16u);
    EXPECT_EQ(fresh, 0u);
}

}  // namespace
