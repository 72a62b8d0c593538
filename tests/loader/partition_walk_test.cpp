// The mount walk over images built by sfdisk and over hostile tables, with
// the recording stand-in for the system: which attach requests are made, in
// which order, at which letters, and which message boxes appear.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disk_images.h"
#include "fake_system.h"
#include "globals.h"
#include "mount.h"

namespace {

struct Expected {
    char letter;
    std::uint32_t device;
    std::int64_t offset;
    std::int64_t length;
};

class PartitionWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        Fake().Reset();
        for (char l = 'A'; l <= 'D'; ++l)
            Fake().lettersInUse.insert(l);
    }
    void TearDown() override { EXPECT_EQ(Fake().openImages, 0) << "every opened image is closed"; }

    void NeedSfdisk()
    {
        if (!HaveTool("sfdisk"))
            GTEST_SKIP() << "sfdisk is not installed";
    }

    static void ExpectAttaches(const std::vector<Expected>& expected, const std::string& path)
    {
        const std::vector<FakeAttach>& got = Fake().attaches;
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].letter, expected[i].letter) << "attach " << i;
            EXPECT_EQ(got[i].device, expected[i].device) << "attach " << i;
            EXPECT_EQ(got[i].offset, expected[i].offset) << "attach " << i;
            EXPECT_EQ(got[i].length, expected[i].length) << "attach " << i;
            EXPECT_EQ(got[i].name, "\\??\\" + path);
            EXPECT_EQ(got[i].sentLength, path.size() + 4 + 23);
        }
    }

    TempDir dir;
};

// An in-memory image: a table sector at 0 (or elsewhere) with given entries.
struct Entry {
    std::uint8_t type;
    std::uint32_t start;
    std::uint32_t count;
};

void PutTable(std::vector<std::uint8_t>& image, std::uint64_t sector, const std::vector<Entry>& entries)
{
    if (image.size() < (sector + 1) * 512)
        image.resize((sector + 1) * 512);
    std::uint8_t* s = image.data() + sector * 512;
    for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
        std::uint8_t* e = s + 446 + 16 * i;
        e[4] = entries[i].type;
        for (int b = 0; b < 4; ++b) {
            e[8 + b] = static_cast<std::uint8_t>(entries[i].start >> (8 * b));
            e[12 + b] = static_cast<std::uint8_t>(entries[i].count >> (8 * b));
        }
    }
    s[510] = 0x55;
    s[511] = 0xAA;
}

TEST_F(PartitionWalk, TwoPrimariesAndTheSameDiskAfterALeadSector)
{
    NeedSfdisk();
    std::string plain = dir.File("two.img");
    ASSERT_TRUE(MakeSfdiskImage(plain, 600ull << 20,
                                "label: dos\nstart=63, size=2000, type=83\nstart=1000000, size=4000, type=c\n"));
    EXPECT_TRUE(MountImage("E:", plain.c_str()));
    EXPECT_EQ(SectorShift, 0u);
    ExpectAttaches({{'E', 0, 32256, 2000 * 512}, {'F', 1, 512000000, 4000 * 512}}, plain);
    EXPECT_TRUE(Fake().Messages().empty());

    std::string lead = dir.File("lead.img");
    ASSERT_TRUE(MakeLeadSectorCopy(plain, lead, 1 << 20));
    SetUp();
    EXPECT_TRUE(MountImage("E:", lead.c_str()));
    EXPECT_EQ(SectorShift, 1u);
    ExpectAttaches({{'E', 0, 32768, 2000 * 512}, {'F', 1, 512000512, 4000 * 512}}, lead);
}

TEST_F(PartitionWalk, LettersGoToPrimariesThenTheChainThenTheRest)
{
    NeedSfdisk();
    // Logical partitions: the first 63 sectors after its boot record (the
    // extended start), the second one sector after its record, which
    // sfdisk puts right before it: it is presented from 63 sectors after
    // the record all the same.
    std::string path = dir.File("chain.img");
    ASSERT_TRUE(MakeSfdiskImage(path, 32ull << 20,
                                "label: dos\n"
                                "start=63, size=1000, type=83\n"
                                "start=2048, size=20000, type=5\n"
                                "start=30000, size=2000, type=83\n"
                                "start=2111, size=3000, type=83\n"
                                "start=6144, size=4000, type=c\n"));
    EXPECT_TRUE(MountImage("E:", path.c_str()));
    ExpectAttaches({{'E', 0, 63 * 512, 1000 * 512},
                    {'F', 1, 2048 * 512 + 0x7E00, 3000 * 512},
                    {'G', 2, 6143 * 512 + 0x7E00, 4000 * 512},
                    {'H', 3, 30000 * 512, 2000 * 512}},
                   path);
    EXPECT_EQ(ExtendedBase, 2048u);
    EXPECT_TRUE(Fake().Messages().empty());
}

TEST_F(PartitionWalk, EmptyPrimaryEntryEndsTheWalkButNotBeforeTheChain)
{
    std::vector<std::uint8_t> image;
    // entry 0 data, entry 1 empty, entry 2 data: only entry 0 is mounted.
    PutTable(image, 0, {{0x83, 100, 10}, {0, 0, 0}, {0x83, 300, 10}});
    Fake().images["/a.img"] = image;
    EXPECT_TRUE(MountImage("E:", "/a.img"));
    ExpectAttaches({{'E', 0, 100 * 512, 10 * 512}}, "/a.img");

    // entry 0 extended, entry 1 empty: the whole chain is still mounted.
    SetUp();
    image.clear();
    PutTable(image, 0, {{0x0F, 1000, 5000}, {0, 0, 0}, {0x83, 9000, 10}});
    PutTable(image, 1000, {{0x83, 2048, 20}, {0x05, 100, 200}});
    PutTable(image, 1100, {{0x07, 63, 30}});
    Fake().images["/b.img"] = image;
    EXPECT_TRUE(MountImage("E:", "/b.img"));
    ExpectAttaches({{'E', 0, 1000 * 512 + 0x7E00, 20 * 512}, {'F', 1, 1100 * 512 + 0x7E00, 30 * 512}}, "/b.img");
}

TEST_F(PartitionWalk, TypeZeroWithAStartIsMountedLikeAnyOther)
{
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x00, 64, 8}});
    Fake().images["/z.img"] = image;
    EXPECT_TRUE(MountImage("E:", "/z.img"));
    ExpectAttaches({{'E', 0, 64 * 512, 8 * 512}}, "/z.img");
}

struct LetterCase {
    const char* letterText;
    std::vector<char> free;  // all others in use
    std::vector<Expected> attaches;
    std::vector<std::string> messages;
};

TEST_F(PartitionWalk, LettersFromTheRequestedOneUpToZ)
{
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x83, 100, 10}, {0x83, 200, 10}});
    const std::string p = "/two.img";
    const LetterCase cases[] = {
        {"E:", {'E', 'F'}, {{'E', 0, 51200, 5120}, {'F', 1, 102400, 5120}}, {}},
        // No letter for the second: the first's letter and device again,
        // which are in use by then.
        {"F:", {'E', 'F'}, {{'F', 0, 51200, 5120}, {'F', 0, 102400, 5120}}, {"加载:/two.img到F：错误:盘符占用"}},
        // No letter for the first either: -1 with the first letter tried.
        {"G:", {'E', 'F'}, {}, {"加载:/two.img到G：错误:盘符占用", "加载:/two.img到G：错误:盘符占用"}},
        {"", {'E', 'F'}, {}, {"加载:/two.img到\0：错误:盘符占用"}},
    };
    for (const LetterCase& c : cases) {
        SetUp();
        Fake().images[p] = image;
        for (char l = 'E'; l <= 'Z'; ++l)
            Fake().lettersInUse.insert(l);
        for (char l : c.free)
            Fake().lettersInUse.erase(l);
        EXPECT_TRUE(MountImage(c.letterText, p.c_str()));
        SCOPED_TRACE(c.letterText);
        ExpectAttaches(c.attaches, p);
        if (c.letterText[0] != '\0')
            EXPECT_EQ(Fake().Messages(), c.messages);
        else
            EXPECT_EQ(Fake().Messages().size(), 2u);
    }
}

TEST_F(PartitionWalk, FailedPartitionsAreReportedAndTheWalkGoesOn)
{
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x83, 100, 10}, {0x05, 1000, 500}, {0x83, 200, 10}});
    PutTable(image, 1000, {{0x83, 63, 5}, {0x83, 63, 6}});
    Fake().images["/f.img"] = image;
    int call = 0;
    Fake().attachResult = [&call](const FakeAttach&) {
        const int results[] = {-4, -3, -2, 0};
        return results[call++ % 4];
    };
    EXPECT_TRUE(MountImage("E:", "/f.img"));
    EXPECT_EQ(Fake().attaches.size(), 4u);
    const std::vector<std::string> expected = {
        "加载:/f.img到E：错误:Mount 盘符错误",
        "P NUm:0,Dev:E,Err:-3",
        "P NUm:0,Dev:E,Err:-2",
    };
    EXPECT_EQ(Fake().Messages(), expected);
}

TEST_F(PartitionWalk, EarlyFailuresEndWithTheirMessage)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool exists;
        const char* message;
    };
    std::vector<std::uint8_t> noSignature(4096, 0);
    std::vector<std::uint8_t> tiny(100, 0);
    const Case cases[] = {
        {"/missing.img", {}, false, "Open DISK/IMG Error !"},
        {"/nosig.img", noSignature, true, "错误的磁盘文件格式"},
        {"/tiny.img", tiny, true, "错误的磁盘文件格式"},
        {"/empty.img", {}, true, "错误的磁盘文件格式"},
    };
    for (const Case& c : cases) {
        SetUp();
        Fake().readHostFiles = false;
        if (c.exists)
            Fake().images[c.name] = c.bytes;
        EXPECT_FALSE(MountImage("E:", c.name)) << c.name;
        EXPECT_EQ(Fake().Messages(), std::vector<std::string>{c.message}) << c.name;
        EXPECT_TRUE(Fake().attaches.empty());
    }
}

TEST_F(PartitionWalk, HostileChainsEndWithAClearMessage)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
        std::size_t attaches;
        std::string message;
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> img;  // the record links to itself
        PutTable(img, 0, {{0x05, 10, 100}});
        PutTable(img, 10, {{0x83, 63, 1}, {0x05, 0, 100}});
        cases.push_back({"self link", img, 1, "Extended partition chain loops back to sector 10: the rest of the chain is ignored"});
    }
    {
        std::vector<std::uint8_t> img;  // two records pointing at each other
        PutTable(img, 0, {{0x0F, 10, 100}});
        PutTable(img, 10, {{0x83, 63, 1}, {0x05, 5, 100}});
        PutTable(img, 15, {{0x83, 63, 2}, {0x05, 0, 100}});
        cases.push_back({"loop of two", img, 2, "Extended partition chain loops back to sector 10: the rest of the chain is ignored"});
    }
    {
        std::vector<std::uint8_t> img;  // link far outside the image
        PutTable(img, 0, {{0x05, 10, 100}});
        PutTable(img, 10, {{0x83, 63, 1}, {0x05, 0xFFFFFF00u, 100}});
        cases.push_back({"outside", img, 1, "Read Error"});
    }
    {
        std::vector<std::uint8_t> img;  // extended partition beyond a truncated image
        PutTable(img, 0, {{0x05, 4000, 100}});
        cases.push_back({"truncated", img, 0, "Read Error"});
    }
    {
        std::vector<std::uint8_t> img;  // a chain of 200 distinct records
        PutTable(img, 0, {{0x05, 10, 100}});
        for (std::uint32_t k = 0; k < 200; ++k)
            PutTable(img, 10 + k, {{0x05, k + 1, 1}});
        cases.push_back({"long", img, 0, "Extended partition chain longer than 128 links: the rest of the chain is ignored"});
    }
    {
        std::vector<std::uint8_t> img;  // every entry a link to the same record
        PutTable(img, 0, {{0x05, 10, 100}});
        PutTable(img, 10, {{0x05, 1, 1}, {0x05, 1, 1}, {0x05, 1, 1}, {0x05, 1, 1}});
        PutTable(img, 11, {{0x05, 1, 1}, {0x05, 1, 1}, {0x05, 1, 1}, {0x05, 1, 1}});
        cases.push_back({"fan-out", img, 0, "Extended partition chain loops back to sector 11: the rest of the chain is ignored"});
    }
    {
        std::vector<std::uint8_t> img;  // absurd counts are passed on as they are
        PutTable(img, 0, {{0x83, 0xFFFFFFFFu, 0xFFFFFFFFu}});
        cases.push_back({"absurd counts", img, 1, ""});
    }
    for (const Case& c : cases) {
        SetUp();
        Fake().images["/h.img"] = c.image;
        EXPECT_TRUE(MountImage("E:", "/h.img")) << c.what;
        EXPECT_EQ(Fake().attaches.size(), c.attaches) << c.what;
        std::vector<std::string> messages = Fake().Messages();
        if (c.message.empty()) {
            EXPECT_TRUE(messages.empty()) << c.what;
        } else {
            ASSERT_FALSE(messages.empty()) << c.what;
            EXPECT_EQ(messages.front(), c.message) << c.what;
        }
        EXPECT_LE(Fake().imageOpens, 1 + 4 * 128) << c.what;
        EXPECT_EQ(Fake().openImages, 0) << c.what;
    }
}

TEST_F(PartitionWalk, RecordEntriesStopAtTheNeededDeviceCount)
{
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x05, 10, 100}});
    PutTable(image, 10, {{0x83, 63, 1}, {0x83, 63, 2}, {0x83, 63, 3}});
    Fake().images["/n.img"] = image;
    Fake().neededDevices = 2;
    EXPECT_TRUE(MountImage("E:", "/n.img"));
    EXPECT_EQ(Fake().attaches.size(), 2u);
}

TEST_F(PartitionWalk, PathsTooLongForTheImageNameAreRefused)
{
    std::string longPath = "/" + std::string(kMaxImagePath, 'p');
    EXPECT_FALSE(MountImage("E:", longPath.c_str()));
    ASSERT_EQ(Fake().Messages().size(), 1u);
    EXPECT_NE(Fake().Messages()[0].find("Image path too long (256 bytes, at most 255)"), std::string::npos);
    EXPECT_EQ(Fake().imageOpens, 0);

    std::string fits(kMaxImagePath, 'q');
    fits[0] = '/';
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x83, 100, 10}});
    Fake().images[fits] = image;
    SetUp();
    Fake().images[fits] = image;
    EXPECT_TRUE(MountImage("E:", fits.c_str()));
    ASSERT_EQ(Fake().attaches.size(), 1u);
    EXPECT_EQ(Fake().attaches[0].name.size(), kMaxImagePath + 4);
}

} // namespace
