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
#include "gpt.h"
#include "gpt_builder.h"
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
        // With A to D taken, E is the lowest free letter; a test that wants more of them busy adds
        // them on top.
        for (char l = 'A'; l <= 'D'; ++l)
            Fake().lettersInUse.insert(l);
    }
    // Runs once per test, after the last mount; a test that needs the count after each of several
    // mounts has to compare it itself.
    void TearDown() override { EXPECT_EQ(Fake().openImages, 0) << "every opened image is closed"; }

    void NeedSfdisk()
    {
        if (!HaveTool("sfdisk"))
            GTEST_SKIP() << "sfdisk is not installed";
    }

    // Compares by position, so the order of the requests is checked as well as their content.
    // Requests that were refused are in the list too.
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

// Writes just the type, start and count of the given entries and the signature. Other bytes of the
// sector keep their value, so a table can be laid over a built disk, and an empty list signs a
// sector without changing its entries. Entries after the fourth are dropped.
void PutTable(std::vector<std::uint8_t>& image, std::uint64_t sector, const std::vector<Entry>& entries)
{
    if (image.size() < (sector + 1) * 512)
        image.resize((sector + 1) * 512);
    // Taken after the resize, which may move the bytes and leave an earlier pointer dangling.
    std::uint8_t* s = image.data() + sector * 512;
    for (std::size_t i = 0; i < entries.size() && i < 4; ++i) {
        std::uint8_t* e = s + 446 + 16 * i;
        e[4] = entries[i].type;
        // Both numbers go in with the low byte first: a start of 1000, 0x3E8, becomes E8 03 00 00
        // at offset 8 of the entry.
        for (int b = 0; b < 4; ++b) {
            e[8 + b] = static_cast<std::uint8_t>(entries[i].start >> (8 * b));
            e[12 + b] = static_cast<std::uint8_t>(entries[i].count >> (8 * b));
        }
    }
    s[510] = 0x55;
    s[511] = 0xAA;
}

// Gives an in-memory image room for the partitions its tables name.
void Pad(std::vector<std::uint8_t>& image, std::uint64_t sectors)
{
    if (image.size() < sectors * 512)
        image.resize(sectors * 512);
}

TEST_F(PartitionWalk, TwoPrimariesAndTheSameDiskAfterALeadSector)
{
    NeedSfdisk();
    std::string plain = dir.File("two.img");
    ASSERT_TRUE(MakeSfdiskImage(plain, 600ull << 20,
                                "label: dos\nstart=63, size=2000, type=83\nstart=1000000, size=4000, type=c\n"));
    EXPECT_TRUE(MountImage("E:", plain.c_str()));
    EXPECT_EQ(SectorShift, 0u);
    // 63 * 512 is 32256 and 1000000 * 512 is 512000000; the lead sector below adds 512 to each
    // offset.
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
    // Logical partitions start where their entries say: the first 63
    // sectors after its boot record (the extended start), the second one
    // sector after its record, which sfdisk puts right before it.
    std::string path = dir.File("chain.img");
    ASSERT_TRUE(MakeSfdiskImage(path, 32ull << 20,
                                "label: dos\n"
                                "start=63, size=1000, type=83\n"
                                "start=2048, size=20000, type=5\n"
                                "start=30000, size=2000, type=83\n"
                                "start=2111, size=3000, type=83\n"
                                "start=6144, size=4000, type=c\n"));
    EXPECT_TRUE(MountImage("E:", path.c_str()));
    // The primary at 30000 gets H because the extended entry before it is walked to the end of its
    // chain first. 0x7E00 is 63 * 512, so the first logical starts at sector 2048 + 63 = 2111.
    ExpectAttaches({{'E', 0, 63 * 512, 1000 * 512},
                    {'F', 1, 2048 * 512 + 0x7E00, 3000 * 512},
                    {'G', 2, 6144 * 512, 4000 * 512},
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
    // Room for entry 2 as well, so its absence below comes from the empty entry and not from the
    // end of the image.
    Pad(image, 400);
    Fake().images["/a.img"] = image;
    EXPECT_TRUE(MountImage("E:", "/a.img"));
    ExpectAttaches({{'E', 0, 100 * 512, 10 * 512}}, "/a.img");

    // entry 0 extended, entry 1 empty: the whole chain is still mounted.
    SetUp();
    image.clear();
    PutTable(image, 0, {{0x0F, 1000, 5000}, {0, 0, 0}, {0x83, 9000, 10}});
    // A logical start counts from its own record and a link from the extended start: the first
    // logical is at 1000 + 2048 = 3048, the next record at 1000 + 100 = 1100 and its logical at
    // 1100 + 63 = 1163.
    PutTable(image, 1000, {{0x83, 2048, 20}, {0x05, 100, 200}});
    PutTable(image, 1100, {{0x07, 63, 30}});
    Pad(image, 10000);
    Fake().images["/b.img"] = image;
    EXPECT_TRUE(MountImage("E:", "/b.img"));
    ExpectAttaches({{'E', 0, 3048 * 512, 20 * 512}, {'F', 1, 1163 * 512, 30 * 512}}, "/b.img");
}

TEST_F(PartitionWalk, TypeZeroWithAStartIsMountedLikeAnyOther)
{
    std::vector<std::uint8_t> image;
    // Type 0 alone does not make an entry empty: those that end the walk above have start and
    // count 0 as well. The partition ends at sector 71, the last one of the image, which still
    // fits.
    PutTable(image, 0, {{0x00, 64, 8}});
    Pad(image, 72);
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
    Pad(image, 210);
    const std::string p = "/two.img";
    // The search goes up from the requested letter and does not turn back: E is free in the second
    // and third rows and stays unused. When the second partition finds nothing, the second row
    // still makes a request, with F and device 0.
    const LetterCase cases[] = {
        {"E:", {'E', 'F'}, {{'E', 0, 51200, 5120}, {'F', 1, 102400, 5120}}, {}},
        // No letter for the second: the first's letter and device again,
        // which are in use by then.
        {"F:", {'E', 'F'}, {{'F', 0, 51200, 5120}, {'F', 0, 102400, 5120}}, {"加载:/two.img到F：错误:盘符占用"}},
        // No letter for the first either: -1 with the first letter tried.
        {"G:", {'E', 'F'}, {}, {"加载:/two.img到G：错误:盘符占用", "加载:/two.img到G：错误:盘符占用"}},
    };
    for (const LetterCase& c : cases) {
        SetUp();
        Fake().images[p] = image;
        for (char l = 'E'; l <= 'Z'; ++l)
            Fake().lettersInUse.insert(l);
        for (char l : c.free)
            Fake().lettersInUse.erase(l);
        // True says that the table could be walked, not that a drive came of it: the third row
        // attaches nothing and still returns true.
        EXPECT_TRUE(MountImage(c.letterText, p.c_str()));
        SCOPED_TRACE(c.letterText);
        ExpectAttaches(c.attaches, p);
        EXPECT_EQ(Fake().Messages(), c.messages);
    }
}

TEST_F(PartitionWalk, AFirstLetterOutsideAToZIsRefusedBeforeAnything)
{
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x83, 100, 10}});
    Pad(image, 110);
    // "1:" would bind a hidden DOS name; "[" and "e" lie past 'Z' (callers
    // upper-case), "@" before 'A'.
    for (const char* text : {"1:", "@:", "[:", "e:", ""}) {
        SetUp();
        Fake().images["/l.img"] = image;
        EXPECT_FALSE(MountImage(text, "/l.img")) << text;
        EXPECT_EQ(Fake().Messages(),
                  std::vector<std::string>{"Drive letter \"" + std::string(text) +
                                           "\" is not a letter from A to Z: nothing mounted"});
        EXPECT_EQ(Fake().imageOpens, 0) << text;
        EXPECT_TRUE(Fake().attaches.empty()) << text;
    }
    SetUp();
    Fake().images["/l.img"] = image;
    EXPECT_TRUE(MountImage("Z:", "/l.img"));
    ExpectAttaches({{'Z', 0, 100 * 512, 10 * 512}}, "/l.img");
}

TEST_F(PartitionWalk, EachPartitionGoesToTheLowestDeviceThatHoldsNoImage)
{
    // Devices 0 and 2 still hold images (device 1 was ejected before 2).
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x83, 100, 10}, {0x83, 200, 10}, {0x83, 300, 10}});
    Pad(image, 310);
    Fake().images["/d.img"] = image;
    Fake().devicesInUse = {0, 2};
    // The driver reports 2 drives, yet device 2 is taken, so that count cannot serve as the next
    // number. Looking for the lowest free device each time gives 1, then 3 past the busy 2, then
    // 4.
    Fake().driverDrives = 2;
    EXPECT_TRUE(MountImage("E:", "/d.img"));
    ExpectAttaches({{'E', 1, 100 * 512, 5120}, {'F', 3, 200 * 512, 5120}, {'G', 4, 300 * 512, 5120}}, "/d.img");
}

TEST_F(PartitionWalk, LogicalPartitionsOutsideTheirExtendedPartitionOrTheImageAreRefused)
{
    // Extended partition 1000..1999 in a 3000-sector image; the record at
    // 1000 holds one good logical and one bad one of each kind.
    struct Case {
        const char* what;
        Entry bad;
        std::string message;
    };
    // Entries count from 1 in the messages, and sectors are absolute with the last one included:
    // start 900 and count 200 behind the record at 1000 read as 1900 to 2099.
    const std::string rec = "Logical partition in entry 2 of the boot record at sector 1000 ";
    // A start of 0 is the record's own sector, refused although 1000 lies in the extended range.
    // The absurd start needs sums wider than 32 bits: 1000 + 4294967295 would wrap to 999 instead
    // of giving 4294968295.
    const Case cases[] = {
        {"starts past the end", {0x83, 1000, 10},
         rec + "(sectors 2000 to 2009) lies outside its extended partition (sectors 1000 to 1999): not mounted"},
        {"runs past the end", {0x83, 900, 200},
         rec + "(sectors 1900 to 2099) lies outside its extended partition (sectors 1000 to 1999): not mounted"},
        {"covers its own record", {0x83, 0, 10},
         rec + "(sectors 1000 to 1009) lies outside its extended partition (sectors 1000 to 1999): not mounted"},
        {"absurd start", {0x83, 0xFFFFFFFFu, 0xFFFFFFFFu},
         rec + "(sectors 4294968295 to 8589935589) lies outside its extended partition (sectors 1000 to 1999): "
               "not mounted"},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<std::uint8_t> image;
        PutTable(image, 0, {{0x05, 1000, 1000}});
        PutTable(image, 1000, {{0x83, 48, 100}, c.bad});
        Pad(image, 3000);
        Fake().images["/x.img"] = image;
        EXPECT_TRUE(MountImage("E:", "/x.img")) << c.what;
        ExpectAttaches({{'E', 0, 1048 * 512, 100 * 512}}, "/x.img");
        EXPECT_EQ(Fake().Messages(), std::vector<std::string>{c.message}) << c.what;
    }

    // An extended partition that runs past a truncated image: a logical
    // inside the extended partition but beyond the image's last sector.
    SetUp();
    std::vector<std::uint8_t> image;
    // The extended entry claims sectors 1000 to 100999 of a 3000-sector image and is not refused
    // for that, as its record can be read. The logical at 1000 + 2048 = 3048 passes the extended
    // check and fails the image check.
    PutTable(image, 0, {{0x05, 1000, 100000}});
    PutTable(image, 1000, {{0x83, 2048, 100}});
    Pad(image, 3000);
    Fake().images["/t.img"] = image;
    EXPECT_TRUE(MountImage("E:", "/t.img"));
    EXPECT_TRUE(Fake().attaches.empty());
    EXPECT_EQ(Fake().Messages(),
              std::vector<std::string>{"Logical partition in entry 1 of the boot record at sector 1000 (sectors 3048 "
                                       "to 3147) lies past the end of the image (3000 sectors): not mounted"});
}

TEST_F(PartitionWalk, PrimaryPartitionsPastTheEndOfTheImageAreRefused)
{
    // A 3000-sector image: entry 2 reaches past its end, entries 1 and 3
    // are mounted around it. With a lead sector the table is at sector 1
    // and every partition one sector later.
    struct Case {
        const char* what;
        std::uint64_t table;
        Entry bad;
        std::string sectors;
    };
    // The last sector of the image is 2999. 2900 + 101 - 1 = 3000 is one too far, and 2999 would
    // fit in a plain image but becomes 3000 behind a lead sector.
    const Case cases[] = {
        {"starts past the end", 0, {0x83, 3000, 10}, "at sector 0 (sectors 3000 to 3009)"},
        {"runs past the end", 0, {0x83, 2900, 101}, "at sector 0 (sectors 2900 to 3000)"},
        {"absurd", 0, {0x83, 0xFFFFFFFFu, 0xFFFFFFFFu}, "at sector 0 (sectors 4294967295 to 8589934589)"},
        {"past the end after a lead sector", 1, {0x83, 2999, 1}, "at sector 1 (sectors 3000 to 3000)"},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<std::uint8_t> image;
        // Sector 0 carries the signature but no entries, and the table is then taken from sector
        // 1.
        if (c.table == 1)
            PutTable(image, 0, {});
        // Entry 3 ends at 2998, or behind a lead sector at 2999, the last one that fits. The
        // refused entry 2 uses up neither letter nor device, so entry 3 gets F and device 1.
        PutTable(image, c.table, {{0x83, 100, 10}, c.bad, {0x83, 2899, 100}});
        Pad(image, 3000);
        Fake().images["/p.img"] = image;
        EXPECT_TRUE(MountImage("E:", "/p.img")) << c.what;
        const auto at = static_cast<std::int64_t>(c.table);
        ExpectAttaches({{'E', 0, (100 + at) * 512, 10 * 512}, {'F', 1, (2899 + at) * 512, 100 * 512}}, "/p.img");
        EXPECT_EQ(Fake().Messages(),
                  std::vector<std::string>{"Primary partition in entry 2 of the boot record " + c.sectors +
                                           " lies past the end of the image (3000 sectors): not mounted"})
            << c.what;
    }
}

TEST_F(PartitionWalk, FailedPartitionsAreReportedAndTheWalkGoesOn)
{
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x83, 100, 10}, {0x05, 1000, 500}, {0x83, 200, 10}});
    PutTable(image, 1000, {{0x83, 63, 5}, {0x83, 63, 6}});
    Pad(image, 2000);
    Fake().images["/f.img"] = image;
    int call = 0;
    // Results go out in walk order: entry 1 gets -4, the two logicals -3 and -2, entry 3 gets 0.
    // The lambda refers to call, which has to live until the mount returns.
    Fake().attachResult = [&call](const FakeAttach&) {
        const int results[] = {-4, -3, -2, 0};
        return results[call++ % 4];
    };
    EXPECT_TRUE(MountImage("E:", "/f.img"));
    EXPECT_EQ(Fake().attaches.size(), 4u);
    // A failure leaves E and device 0 free for the next partition, so the texts name them again.
    // The request answered with 0 adds no text, and -4 has a wording of its own.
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
        Pad(img, 200);
        cases.push_back({"self link", img, 1, "Extended partition chain loops back to sector 10: the rest of the chain is ignored"});
    }
    {
        std::vector<std::uint8_t> img;  // two records pointing at each other
        PutTable(img, 0, {{0x0F, 10, 100}});
        PutTable(img, 10, {{0x83, 63, 1}, {0x05, 5, 100}});
        // Link 0 leads from the record at 15 to sector 10, as links count from the extended start
        // and not from the record that holds them.
        PutTable(img, 15, {{0x83, 63, 2}, {0x05, 0, 100}});
        Pad(img, 200);
        cases.push_back({"loop of two", img, 2, "Extended partition chain loops back to sector 10: the rest of the chain is ignored"});
    }
    {
        std::vector<std::uint8_t> img;  // link far outside the image
        PutTable(img, 0, {{0x05, 10, 100}});
        // 10 + 0xFFFFFF00 is sector 4294967050, which cannot be read from a 200-sector image; the
        // logical before it is attached by then.
        PutTable(img, 10, {{0x83, 63, 1}, {0x05, 0xFFFFFF00u, 100}});
        Pad(img, 200);
        cases.push_back({"outside", img, 1, "Read Error"});
    }
    {
        std::vector<std::uint8_t> img;  // extended partition beyond a truncated image
        PutTable(img, 0, {{0x05, 4000, 100}});
        cases.push_back({"truncated", img, 0, "Read Error"});
    }
    {
        std::vector<std::uint8_t> img;  // a chain of 200 distinct records
        // Record k sits at sector 10 + k and links to the next one, so no sector repeats and the
        // length limit has to end the walk before the 200 records run out.
        PutTable(img, 0, {{0x05, 10, 100}});
        for (std::uint32_t k = 0; k < 200; ++k)
            PutTable(img, 10 + k, {{0x05, k + 1, 1}});
        cases.push_back({"long", img, 0, "Extended partition chain longer than 128 links: the rest of the chain is ignored"});
    }
    {
        std::vector<std::uint8_t> img;  // every entry a link to the same record
        PutTable(img, 0, {{0x05, 10, 100}});
        // Following four links per record blindly would multiply the work by four at each level,
        // so the walk has to remember where it has been. The record at 11 links to itself, hence
        // the sector in the message.
        PutTable(img, 10, {{0x05, 1, 1}, {0x05, 1, 1}, {0x05, 1, 1}, {0x05, 1, 1}});
        PutTable(img, 11, {{0x05, 1, 1}, {0x05, 1, 1}, {0x05, 1, 1}, {0x05, 1, 1}});
        cases.push_back({"fan-out", img, 0, "Extended partition chain loops back to sector 11: the rest of the chain is ignored"});
    }
    {
        std::vector<std::uint8_t> img;  // absurd counts lie past the end of any image
        PutTable(img, 0, {{0x83, 0xFFFFFFFFu, 0xFFFFFFFFu}});
        cases.push_back({"absurd counts", img, 0,
                         "Primary partition in entry 1 of the boot record at sector 0 (sectors 4294967295 to "
                         "8589934589) lies past the end of the image (1 sectors): not mounted"});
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
        // At most 513 opens, one plus four entries for each of 128 links, so even the fan-out
        // stays bounded.
        EXPECT_LE(Fake().imageOpens, 1 + 4 * 128) << c.what;
        EXPECT_EQ(Fake().openImages, 0) << c.what;
    }
}

TEST_F(PartitionWalk, RecordEntriesStopAtTheNeededDeviceCount)
{
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x05, 10, 100}});
    PutTable(image, 10, {{0x83, 63, 1}, {0x83, 63, 2}, {0x83, 63, 3}});
    Pad(image, 200);
    Fake().images["/n.img"] = image;
    // Letters, extended partition and image have room for all three logicals, so only this limit
    // explains why the third is not requested.
    Fake().neededDevices = 2;
    EXPECT_TRUE(MountImage("E:", "/n.img"));
    EXPECT_EQ(Fake().attaches.size(), 2u);
}

TEST_F(PartitionWalk, PathsTooLongForTheImageNameAreRefused)
{
    // The slash plus 255 letters makes 256 bytes, one over the limit; the path below has 255 with
    // its slash and just fits.
    std::string longPath = "/" + std::string(kMaxImagePath, 'p');
    EXPECT_FALSE(MountImage("E:", longPath.c_str()));
    ASSERT_EQ(Fake().Messages().size(), 1u);
    EXPECT_NE(Fake().Messages()[0].find("Image path too long (256 bytes, at most 255)"), std::string::npos);
    EXPECT_EQ(Fake().imageOpens, 0);

    std::string fits(kMaxImagePath, 'q');
    fits[0] = '/';
    std::vector<std::uint8_t> image;
    PutTable(image, 0, {{0x83, 100, 10}});
    Pad(image, 110);
    Fake().images[fits] = image;
    SetUp();
    Fake().images[fits] = image;
    EXPECT_TRUE(MountImage("E:", fits.c_str()));
    ASSERT_EQ(Fake().attaches.size(), 1u);
    EXPECT_EQ(Fake().attaches[0].name.size(), kMaxImagePath + 4);
}

TEST_F(PartitionWalk, GptEntriesMountInEntryOrderAndNotTheProtectiveEntry)
{
    // First and last sector, both included: 2048 to 4095 is 2048 sectors. The third part lies
    // first on the disk and still gets G, as letters follow the entry order.
    const std::vector<GptPart> parts = {{2048, 4095}, {4096, 6143}, {100, 1099}};
    std::vector<std::uint8_t> disk = BuildGptDisk(8192, parts);
    const std::vector<Expected> expected = {
        {'E', 0, 2048 * 512, 2048 * 512}, {'F', 1, 4096 * 512, 2048 * 512}, {'G', 2, 100 * 512, 1000 * 512}};
    Fake().images["/g.img"] = disk;
    EXPECT_TRUE(MountImage("E:", "/g.img"));
    ExpectAttaches(expected, "/g.img");
    EXPECT_TRUE(Fake().Messages().empty());

    // Hybrid: data entries beside the protective one are not mounted.
    SetUp();
    std::vector<std::uint8_t> hybrid = disk;
    // Replaces the first three entries of sector 0 and leaves the GUID table alone. The two data
    // entries name the same sectors as the first two GUID entries, so mounting them too would show
    // up as extra requests.
    PutTable(hybrid, 0, {{0xEE, 1, 2047}, {0x0C, 2048, 2048}, {0x83, 4096, 2048}});
    Fake().images["/h.img"] = hybrid;
    EXPECT_TRUE(MountImage("E:", "/h.img"));
    ExpectAttaches(expected, "/h.img");

    // The same disk after a lead sector: every offset one sector later.
    SetUp();
    // The numbers in the GUID table still count from the disk's own first sector, which is now
    // image sector 1.
    std::vector<std::uint8_t> lead(512, 0);
    lead.insert(lead.end(), disk.begin(), disk.end());
    Fake().images["/l.img"] = lead;
    EXPECT_TRUE(MountImage("E:", "/l.img"));
    EXPECT_EQ(SectorShift, 1u);
    ExpectAttaches({{'E', 0, 2048 * 512 + 512, 2048 * 512},
                    {'F', 1, 4096 * 512 + 512, 2048 * 512},
                    {'G', 2, 100 * 512 + 512, 1000 * 512}},
                   "/l.img");

    // With the letters running out the walk stops at the first entry that
    // finds none, after the primary walk's message for it.
    SetUp();
    // Only E is left. Entry 1 takes it, entry 2 makes a request that ends in the message, and
    // entry 3 is not tried, or there would be a third request.
    for (char l = 'F'; l <= 'Z'; ++l)
        Fake().lettersInUse.insert(l);
    Fake().images["/g.img"] = disk;
    EXPECT_TRUE(MountImage("E:", "/g.img"));
    EXPECT_EQ(Fake().attaches.size(), 2u);
    EXPECT_EQ(Fake().Messages(), std::vector<std::string>{"加载:/g.img到E：错误:盘符占用"});
}

TEST_F(PartitionWalk, GptBackupHeaderServesWhenThePrimaryIsDamaged)
{
    const std::vector<GptPart> parts = {{2048, 4095}};
    const std::string backupUsed = "; the backup header at sector 8191 is used";
    struct Case {
        const char* what;
        std::size_t at;  // byte to break
        std::string primaryWrong;
    };
    // Byte 30 of the header belongs to its own sector number, yet the CRC is what gets reported,
    // so it is checked before that field. The third row breaks the entry array at sector 2 and
    // leaves the header itself whole.
    const Case cases[] = {
        {"header", 512 + 30, "header CRC mismatch"},
        {"signature", 512 + 1, "no \"EFI PART\" signature"},
        {"entry array", 2 * 512 + 40, "entry array CRC mismatch"},
    };
    for (const Case& c : cases) {
        SetUp();
        std::vector<std::uint8_t> disk = BuildGptDisk(8192, parts);
        disk[c.at] ^= 0x01;
        Fake().images["/b.img"] = disk;
        EXPECT_TRUE(MountImage("E:", "/b.img")) << c.what;
        ExpectAttaches({{'E', 0, 2048 * 512, 2048 * 512}}, "/b.img");
        EXPECT_EQ(Fake().Messages(),
                  std::vector<std::string>{"GUID partition table: the header at sector 1 is damaged (" +
                                           c.primaryWrong + ")" + backupUsed})
            << c.what;

        // Without a sound backup nothing is mounted.
        SetUp();
        // Breaks the backup in the last sector, 8192 - 1, on top of the first damage, which disk
        // still carries. Unlike a walk that refuses single partitions, a mount without a usable
        // header returns false.
        disk[8191 * 512 + 30] ^= 0x01;
        Fake().images["/b.img"] = disk;
        EXPECT_FALSE(MountImage("E:", "/b.img")) << c.what;
        EXPECT_TRUE(Fake().attaches.empty());
        EXPECT_EQ(Fake().Messages(),
                  std::vector<std::string>{"GUID partition table: the header at sector 1 (" + c.primaryWrong +
                                           ") and the backup header at sector 8191 (header CRC mismatch) are both "
                                           "unusable: nothing mounted"})
            << c.what;
    }
}

TEST_F(PartitionWalk, GptHeaderBounds)
{
    struct Case {
        const char* what;
        void (*change)(GptFields&);
        const char* wrong;  // nullptr: sound
    };
    // Header sizes 91 and 513 lie just outside the range, and 512 is its upper end. Entries of
    // 4096 bytes come with a count of 4, which fills 32 sectors, 2 to 33, right before the usable
    // ones. The array past the disk moves the usable range out of its way, so that just the disk's
    // end can refuse it. The far array starts so high that its end would wrap past 64 bits if
    // simply added up.
    const Case cases[] = {
        {"as built", [](GptFields&) {}, nullptr},
        {"header size 91", [](GptFields& f) { f.headerSize = 91; }, "header size out of bounds"},
        {"header size 513", [](GptFields& f) { f.headerSize = 513; }, "header size out of bounds"},
        {"header size 512", [](GptFields& f) { f.headerSize = 512; }, nullptr},
        {"another sector's header", [](GptFields& f) { f.myLba = 2; }, "it names another sector as its own"},
        {"usable from 0", [](GptFields& f) { f.firstUsable = 0; }, "usable sectors out of bounds"},
        {"usable reversed", [](GptFields& f) { f.lastUsable = f.firstUsable - 1; }, "usable sectors out of bounds"},
        {"usable covers the header", [](GptFields& f) { f.firstUsable = 1; }, "usable sectors out of bounds"},
        {"entry size 64", [](GptFields& f) { f.entrySize = 64; }, "entry size out of bounds"},
        {"entry size 192", [](GptFields& f) { f.entrySize = 192; }, "entry size out of bounds"},
        {"entry size 8192", [](GptFields& f) { f.entrySize = 8192; }, "entry size out of bounds"},
        {"entry size 4096", [](GptFields& f) { f.entrySize = 4096; f.entryCount = 4; }, nullptr},
        {"no entries", [](GptFields& f) { f.entryCount = 0; }, "entry count out of bounds"},
        {"array over 1 MB", [](GptFields& f) { f.entryCount = 8193; }, "entry count out of bounds"},
        {"array at 0", [](GptFields& f) { f.entriesLba = 0; }, "entry array out of bounds"},
        {"array over the header", [](GptFields& f) { f.entriesLba = 1; }, "entry array out of bounds"},
        {"array in the usable sectors", [](GptFields& f) { f.entriesLba = 34; }, "entry array out of bounds"},
        {"array past the disk", [](GptFields& f) { f.entriesLba = 8190; f.firstUsable = 2; f.lastUsable = 8000; },
         "entry array out of bounds"},
        {"array far past the disk", [](GptFields& f) { f.entriesLba = ~0ull - 1; }, "entry array out of bounds"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> disk(3 * 512, 0);
        GptFields f;
        f.lastUsable = 8158;
        c.change(f);
        // Written after the change, so the CRC covers the changed values and the bounds are what
        // fails.
        PutGptHeader(disk, f);
        GptHeader h;
        // The row naming sector 2 has its header written there, which is why the buffer holds
        // three sectors. It is then checked as if read from sector 1, so the two numbers disagree.
        const std::uint8_t* at = disk.data() + (f.myLba == 1 ? 512 : 1024);
        const char* wrong = CheckGptHeader(at, 1, 8192, h);
        if (c.wrong == nullptr)
            EXPECT_EQ(wrong, nullptr) << c.what << ": " << wrong;
        else
            EXPECT_STREQ(wrong, c.wrong) << c.what;
    }
    std::vector<std::uint8_t> disk(2 * 512, 0);
    GptFields f;
    f.lastUsable = 8158;
    PutGptHeader(disk, f);
    // Byte 60 lies in the disk GUID, which has no bounds to break, so nothing but the CRC can
    // notice the change.
    disk[512 + 60] ^= 0x10;  // inside the checked bytes
    GptHeader h;
    EXPECT_STREQ(CheckGptHeader(disk.data() + 512, 1, 8192, h), "header CRC mismatch");
}

TEST_F(PartitionWalk, GptEntriesOutsideTheUsableSectorsOverlappingOrPastTheImageAreRefused)
{
    // Usable 34 … 8158 on a disk of 8192 sectors, cut to 6000 sectors: the
    // primary table is whole, the backup gone.
    const std::vector<GptPart> parts = {
        {2048, 2099}, {10, 20}, {8000, 8170}, {3000, 2999}, {2050, 2060}, {5000, 6500}, {2100, 2100}};
    std::vector<std::uint8_t> disk = BuildGptDisk(8192, parts);
    disk.resize(6000 * 512);
    Fake().images["/o.img"] = disk;
    EXPECT_TRUE(MountImage("E:", "/o.img"));
    // Entry 7 starts at 2100, right after entry 1 ends at 2099: touching is no overlap. It is one
    // sector long and gets F, because the refused entries between use up no letter.
    ExpectAttaches({{'E', 0, 2048 * 512, 52 * 512}, {'F', 1, 2100 * 512, 512}}, "/o.img");
    // A refused entry gets one message, for the first check it fails: entry 3 also runs past the
    // 6000-sector image but is reported for the usable range. The cut-off backup header gets none,
    // as the primary is sound.
    const std::vector<std::string> expected = {
        "GUID partition table entry 2 (sectors 10 to 20) lies outside the usable sectors 34 to 8158: not mounted",
        "GUID partition table entry 3 (sectors 8000 to 8170) lies outside the usable sectors 34 to 8158: not mounted",
        "GUID partition table entry 4 (sectors 3000 to 2999) lies outside the usable sectors 34 to 8158: not mounted",
        "GUID partition table entry 5 (sectors 2050 to 2060) overlaps entry 1: not mounted",
        "GUID partition table entry 6 (sectors 5000 to 6500) lies past the end of the image (6000 sectors): not "
        "mounted",
    };
    EXPECT_EQ(Fake().Messages(), expected);
}

TEST_F(PartitionWalk, GptImageFromSfdisk)
{
    NeedSfdisk();
    std::string path = dir.File("gpt.img");
    // A table written by sfdisk tests the reading of headers and CRCs independently of
    // BuildGptDisk. 16 MiB is 32768 sectors, and the last partition ends at 18431.
    ASSERT_TRUE(MakeSfdiskImage(path, 16ull << 20,
                                "label: gpt\nstart=2048, size=4096\nstart=6144, size=4096\nstart=10240, size=8192\n"));
    EXPECT_TRUE(MountImage("E:", path.c_str()));
    ExpectAttaches({{'E', 0, 2048 * 512, 4096 * 512}, {'F', 1, 6144 * 512, 4096 * 512},
                    {'G', 2, 10240 * 512, 8192 * 512}},
                   path);
    EXPECT_TRUE(Fake().Messages().empty());
}

} // namespace
