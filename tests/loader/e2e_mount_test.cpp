// End to end: the tarnvale executable against a machine of its own, with
// images built by sfdisk and mkfs. A mount binds letters through the
// TarnDisk driver; the drive then reads back exactly its partition's slice
// of the image; failures show their message boxes in order.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk_images.h"
#include "machine_session.h"

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

class FrontEndMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"sfdisk", "mkfs.vfat", "mkfs.ext4", "mcopy"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
    }

    void ExpectSlice(char letter, const std::string& image, std::uint64_t offset, std::size_t length)
    {
        std::vector<std::uint8_t> drive = m.ReadVolume(letter, 0, length);
        std::vector<std::uint8_t> slice = ReadFileBytes(image, offset, length);
        ASSERT_EQ(drive.size(), length) << letter << ": reads back whole";
        EXPECT_TRUE(drive == slice) << letter << ": shows the image bytes from " << offset;
    }

    MachineSession m;
};

// P1 FAT at 2048, an extended partition with two logicals (ext4 first, FAT
// second, each one sector after the record that sfdisk puts before it), and
// P3 after it.
std::string ChainScript()
{
    return "label: dos\n"
           "start=2048, size=16384, type=c\n"
           "start=20480, size=40960, type=5\n"
           "start=100000, size=8192, type=83\n"
           "start=20543, size=16384, type=83\n"
           "start=40960, size=16384, type=c\n";
}

TEST_F(FrontEndMount, EveryPartitionBindsInWalkOrder)
{
    std::string image = m.File("chain.img");
    ASSERT_TRUE(MakeSfdiskImage(image, 64 * kMiB, ChainScript()));
    ASSERT_TRUE(PutFileSystem(image, 2048, 16384, "mkfs.vfat", "HELLO.TXT", "first partition\n"));
    ASSERT_TRUE(PutFileSystem(image, 20543, 16384, "mkfs.ext4 -F -q"));

    // Every partition of the one file at its own letter, in the walk's
    // order: P1, the logicals of the chain (each from where its entry says,
    // one sector after the record sfdisk puts before the second), then P3.
    TarnvaleRun run = m.Tarnvale({"e:", image});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    EXPECT_EQ(run.out, "E:\t1\t" + image + "\nF:\t5\t" + image + "\nG:\t6\t" + image + "\nH:\t3\t" + image + "\n");
    const struct {
        char letter;
        std::uint64_t start, sectors;
        const char* device;
    } drives[] = {{'E', 2048, 16384, "\\Device\\TarnDisk\\TarnDisk0"},
                  {'F', 20543, 16384, "\\Device\\TarnDisk\\TarnDisk1"},
                  {'G', 40960, 16384, "\\Device\\TarnDisk\\TarnDisk2"},
                  {'H', 100000, 8192, "\\Device\\TarnDisk\\TarnDisk3"}};
    for (const auto& d : drives) {
        EXPECT_EQ(m.DefinitionOf(d.letter), d.device);
        ExpectSlice(d.letter, image, d.start * 512, d.sectors * 512);
    }

    // Mounting the same image again does nothing and shows nothing, also
    // under a path that differs only in the case of its letters.
    std::string upper = image;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& again : {image, upper}) {
        run = m.Tarnvale({"K:", again});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.boxes, std::vector<std::string>{});
        EXPECT_EQ(m.DefinitionOf('K'), "");
    }
}

TEST_F(FrontEndMount, LogicalPartitionOfTheOldLayoutIsPresentedSixtyThreeSectorsAfterItsRecord)
{
    // Extended first, the old layout: the first logical's entry says 63
    // sectors after its record (at the extended start), so it is presented
    // there exactly as before.
    std::string image = m.File("logical.img");
    ASSERT_TRUE(MakeSfdiskImage(image, 32 * kMiB,
                                "label: dos\nstart=2048, size=40000, type=f\nstart=2111, size=16384, type=83\n"));
    ASSERT_TRUE(PutFileSystem(image, 2111, 16384, "mkfs.ext4 -F -q"));
    TarnvaleRun run = m.Tarnvale({"E:", image});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    ExpectSlice('E', image, 2111 * 512, 16384 * 512);
}

TEST_F(FrontEndMount, LeadSectorImageMountsOneSectorLater)
{
    std::string plain = m.File("plain.img");
    ASSERT_TRUE(MakeSfdiskImage(plain, 16 * kMiB, "label: dos\nstart=63, size=8192, type=c\n"));
    ASSERT_TRUE(PutFileSystem(plain, 63, 8192, "mkfs.vfat"));
    std::string lead = m.File("lead.img");
    ASSERT_TRUE(MakeLeadSectorCopy(plain, lead, 16 * kMiB));
    TarnvaleRun run = m.Tarnvale({"E:", lead});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    ExpectSlice('E', lead, 64 * 512, 8192 * 512);
    EXPECT_TRUE(m.ReadVolume('E', 0, 8192 * 512) == ReadFileBytes(plain, 63 * 512, 8192 * 512));
}

TEST_F(FrontEndMount, ContainerImageMountsAndEjectStampsANewGeneration)
{
    std::string raw = m.File("disk.img");
    ASSERT_TRUE(MakeSfdiskImage(raw, 16 * kMiB, "label: dos\nstart=2048, size=16384, type=c\n"));
    ASSERT_TRUE(PutFileSystem(raw, 2048, 16384, "mkfs.vfat", "HELLO.TXT", "inside a container\n"));
    std::string krv = m.File("disk.krv");
    CommandResult convert = RunShell(Quote(KRVIMG_EXE) + " convert " + Quote(raw) + " " + Quote(krv));
    ASSERT_EQ(convert.status, 0) << convert.output;
    std::vector<std::uint8_t> before = ReadFileBytes(krv, 0, 1024);
    ASSERT_EQ(std::string(before.begin() + 4, before.begin() + 12), "KRVMDISK");

    TarnvaleRun run = m.Tarnvale({"E:", krv});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    std::vector<std::uint8_t> drive = m.ReadVolume('E', 0, 16384 * 512);
    EXPECT_TRUE(drive == ReadFileBytes(raw, 2048 * 512, 16384 * 512));
    // The drive's file system as mtools sees it.
    std::string copy = m.File("e.bin");
    std::ofstream{copy};
    ASSERT_TRUE(WriteFileBytes(copy, 0, drive));
    CommandResult type = RunShell("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(copy) + " ::HELLO.TXT");
    EXPECT_EQ(type.output, "inside a container\n");

    run = m.Tarnvale({"E:"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.boxes, std::vector<std::string>{});
    EXPECT_EQ(m.DefinitionOf('E'), "");
    auto u32 = [](const std::vector<std::uint8_t>& h, std::size_t at) {
        return static_cast<std::uint32_t>(h[at]) | h[at + 1] << 8 | h[at + 2] << 16 |
               static_cast<std::uint32_t>(h[at + 3]) << 24;
    };
    std::vector<std::uint8_t> after = ReadFileBytes(krv, 0, 1024);
    EXPECT_EQ(u32(after, 0x46), u32(before, 0x46) + 1) << "ModifyTag: a new generation per mount";
    EXPECT_NE(u32(after, 0xF0), 0u) << "MapHead: the ModifyTag map was written";

    // Table 0 naming a table past Used: the mount says the container is
    // damaged, mounts nothing and leaves the file as it is.
    std::vector<std::uint8_t> entry = {0xF0, 0xFF, 0xFF, 0x0F};
    ASSERT_TRUE(WriteFileBytes(krv, 8 * 512 + 4, entry));
    std::vector<std::uint8_t> damaged = ReadFileBytes(krv, 0, 64 * 1024);
    run = m.Tarnvale({"E:", krv});
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_NE(run.boxes[0].find("container is damaged"), std::string::npos) << run.boxes[0];
    EXPECT_EQ(m.DefinitionOf('E'), "");
    EXPECT_TRUE(ReadFileBytes(krv, 0, 64 * 1024) == damaged);
}

TEST_F(FrontEndMount, BadImagesEndWithTheirMessage)
{
    std::string noTable = m.File("zeros.img");
    ASSERT_EQ(RunShell("truncate -s 1M " + Quote(noTable)).status, 0);

    // An extended record that links back to itself.
    std::string loop = m.File("loop.img");
    ASSERT_TRUE(MakeSfdiskImage(loop, 8 * kMiB, "label: dos\nstart=2048, size=8192, type=5\nstart=2111, size=100, type=83\n"));
    std::vector<std::uint8_t> link = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};  // start 0: itself
    ASSERT_TRUE(WriteFileBytes(loop, 2048 * 512 + 446 + 16, link));

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> firstBoxes;
        int status;
    };
    std::string longPath = "/" + std::string(300, 'x') + ".img";
    const std::vector<Case> cases = {
        {{"E:", noTable}, {"错误的磁盘文件格式"}, 1},
        {{"E:", m.File("missing.img")}, {"Open DISK/IMG Error !"}, 1},
        {{"E:", longPath}, {"Image path too long (305 bytes, at most 255): /" + std::string(63, 'x') + "..."}, 1},
        {{"E:"}, {"UnMOunt Err:-1"}, 1},
        {{"image-only"}, {"Open DISK/IMG Error !"}, 1},
        {{"E:", loop}, {"Extended partition chain loops back to sector 2048: the rest of the chain is ignored"}, 2},
    };
    TarnvaleRun many = m.Tarnvale(std::vector<std::string>(88, "Q:"));
    ASSERT_EQ(many.boxes.size(), 1u + 86u);
    EXPECT_EQ(many.boxes[0], "Too many drives to eject: 2 beyond the first 86 are ignored");
    EXPECT_EQ(many.boxes[86], "UnMOunt Err:-1");

    for (const Case& c : cases) {
        TarnvaleRun run = m.Tarnvale(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.back();
        ASSERT_GE(run.boxes.size(), c.firstBoxes.size()) << c.args.back();
        EXPECT_EQ(std::vector<std::string>(run.boxes.begin(), run.boxes.begin() + c.firstBoxes.size()), c.firstBoxes)
            << c.args.back();
    }
    // The loop's one logical partition did bind.
    EXPECT_EQ(m.DefinitionOf('E'), "\\Device\\TarnDisk\\TarnDisk0");
}

// A primary entry past the image's end (its raw size, or a container's
// virtual disk size) is refused; the good one before it still binds, and
// the image file keeps its size.
TEST_F(FrontEndMount, APrimaryPartitionPastTheImageEndIsRefused)
{
    std::string raw = m.File("short.img");
    ASSERT_TRUE(MakeSfdiskImage(raw, 16 * kMiB, "label: dos\nstart=2048, size=8192, type=c\n"));
    // Entry 2: sectors 30000 to 39999 of a 32768-sector image.
    std::vector<std::uint8_t> bad = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x30, 0x75, 0, 0, 0x10, 0x27, 0, 0};
    ASSERT_TRUE(WriteFileBytes(raw, 446 + 16, bad));
    std::string krv = m.File("short.krv");
    CommandResult convert = RunShell(Quote(KRVIMG_EXE) + " convert " + Quote(raw) + " " + Quote(krv));
    ASSERT_EQ(convert.status, 0) << convert.output;

    for (const std::string& image : {raw, krv}) {
        const auto size = std::filesystem::file_size(image);
        TarnvaleRun run = m.Tarnvale({"E:", image});
        EXPECT_EQ(run.status, 2) << image;
        EXPECT_EQ(run.boxes, std::vector<std::string>{"Primary partition in entry 2 of the boot record at sector 0 "
                                                      "(sectors 30000 to 39999) lies past the end of the image "
                                                      "(32768 sectors): not mounted"})
            << image;
        EXPECT_EQ(m.DefinitionOf('E'), "\\Device\\TarnDisk\\TarnDisk0") << image;
        EXPECT_EQ(m.DefinitionOf('F'), "") << image;
        EXPECT_EQ(m.Tarnvale({"E:"}).status, 0) << image;
        if (image == raw) {
            EXPECT_EQ(std::filesystem::file_size(image), size);
        }
    }
}

TEST_F(FrontEndMount, AFreedDeviceIsReusedWhateverTheOrderOfEjects)
{
    std::vector<std::string> images;
    for (const char* name : {"a.img", "b.img", "c.img"}) {
        images.push_back(m.File(name));
        ASSERT_TRUE(MakeSfdiskImage(images.back(), 4 * kMiB, "label: dos\nstart=2048, size=4096, type=c\n"));
        ASSERT_TRUE(WriteFileBytes(images.back(), 2048 * 512, std::vector<std::uint8_t>(512, name[0])));
    }
    EXPECT_EQ(m.Tarnvale({"E:", images[0]}).boxes, std::vector<std::string>{});
    EXPECT_EQ(m.Tarnvale({"F:", images[1]}).boxes, std::vector<std::string>{});
    EXPECT_EQ(m.DefinitionOf('F'), "\\Device\\TarnDisk\\TarnDisk1");
    // Device 0 freed while device 1 stays: the next mount takes device 0.
    EXPECT_EQ(m.Tarnvale({"E:"}).boxes, std::vector<std::string>{});
    EXPECT_EQ(m.Tarnvale({"G:", images[2]}).boxes, std::vector<std::string>{});
    EXPECT_EQ(m.DefinitionOf('G'), "\\Device\\TarnDisk\\TarnDisk0");
    ExpectSlice('G', images[2], 2048 * 512, 4096 * 512);
    ExpectSlice('F', images[1], 2048 * 512, 4096 * 512);
}

TEST_F(FrontEndMount, AFirstLetterOutsideAToZMountsNothing)
{
    std::string image = m.File("one.img");
    ASSERT_TRUE(MakeSfdiskImage(image, 4 * kMiB, "label: dos\nstart=2048, size=4096, type=c\n"));
    TarnvaleRun run = m.Tarnvale({"1:", image});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tarnvale: Drive letter \"1:\" is not a letter from A to Z: nothing mounted\n");
    EXPECT_EQ(run.boxes, std::vector<std::string>{"Drive letter \"1:\" is not a letter from A to Z: nothing mounted"});
    EXPECT_EQ(m.DefinitionOf('1'), "");
    EXPECT_EQ(m.DefinitionOf('E'), "");
}

// A GPT disk from sfdisk with three partitions mounts them in entry order,
// as it is, as a hybrid (a data entry beside the protective one), with a
// damaged primary header (the backup serves), after a lead sector, and as
// a container.
TEST_F(FrontEndMount, GptDisksMountEveryEntry)
{
    const std::string gpt = m.File("gpt.img");
    ASSERT_TRUE(MakeSfdiskImage(gpt, 32 * kMiB,
                                "label: gpt\nstart=2048, size=8192\nstart=10240, size=16384\nstart=30720, size=8192\n"));
    ASSERT_TRUE(PutFileSystem(gpt, 2048, 8192, "mkfs.vfat", "ONE.TXT", "first\n"));
    ASSERT_TRUE(PutFileSystem(gpt, 10240, 16384, "mkfs.ext4 -F -q"));
    ASSERT_TRUE(PutFileSystem(gpt, 30720, 8192, "mkfs.vfat", "THREE.TXT", "third\n"));

    const std::string hybrid = m.File("hybrid.img");
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(gpt) + " " + Quote(hybrid)).status, 0);
    // Entry 2 of the partition table sector: FAT at 2048, 8192 sectors.
    ASSERT_TRUE(WriteFileBytes(hybrid, 446 + 16, {0, 0, 0, 0, 0x0C, 0, 0, 0, 0, 8, 0, 0, 0, 0x20, 0, 0}));
    const std::string damaged = m.File("damaged.img");
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(gpt) + " " + Quote(damaged)).status, 0);
    ASSERT_TRUE(WriteFileBytes(damaged, 512 + 40, {0xFF}));  // first usable LBA: header CRC mismatch
    const std::string lead = m.File("lead.img");
    ASSERT_TRUE(MakeLeadSectorCopy(gpt, lead, 32 * kMiB));
    std::string container;
    container = m.File("gpt.krv");
    CommandResult convert = RunShell(Quote(KRVIMG_EXE) + " convert " + Quote(gpt) + " " + Quote(container));
    ASSERT_EQ(convert.status, 0) << convert.output;

    struct Case {
        std::string image;
        std::uint64_t shift;
        std::vector<std::string> boxes;
    };
    std::vector<Case> cases = {
        {gpt, 0, {}},
        {hybrid, 0, {}},
        {damaged, 0,
         {"GUID partition table: the header at sector 1 is damaged (header CRC mismatch); the backup header at "
          "sector 65535 is used"}},
        {lead, 1, {}},
    };
    if (!container.empty())
        cases.push_back({container, 0, {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        TarnvaleRun run = m.Tarnvale({"E:", c.image});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.boxes, c.boxes);
        EXPECT_EQ(run.out, "E:\t1\t" + c.image + "\nF:\t2\t" + c.image + "\nG:\t3\t" + c.image + "\n");
        if (c.image != container) {
            ExpectSlice('E', c.image, (2048 + c.shift) * 512, 8192 * 512);
            ExpectSlice('F', c.image, (10240 + c.shift) * 512, 16384 * 512);
            ExpectSlice('G', c.image, (30720 + c.shift) * 512, 8192 * 512);
        } else {
            EXPECT_TRUE(m.ReadVolume('G', 0, 8192 * 512) == ReadFileBytes(gpt, 30720 * 512, 8192 * 512));
        }
        EXPECT_EQ(m.Tarnvale({"E:", "F:", "G:"}).status, 0);
    }
}

// QEMU's tools and the mount keep out of each other's way: a mounted image
// refuses qemu-io's writes, and an image qemu-io holds for writing is not
// mounted, with the reason on standard error.
TEST_F(FrontEndMount, QemuAndTheMountRefuseEachOther)
{
    if (!HaveTool("qemu-io"))
        GTEST_SKIP() << "qemu-io is not installed";
    std::string image = m.File("q.img");
    ASSERT_TRUE(MakeSfdiskImage(image, 4 * kMiB, "label: dos\nstart=2048, size=4096, type=c\n"));

    ASSERT_EQ(m.Tarnvale({"E:", image}).status, 0);
    CommandResult write = RunShell("qemu-io -f raw -c 'write 0 512' " + Quote(image));
    EXPECT_NE(write.status, 0) << write.output;
    EXPECT_NE(write.output.find("lock"), std::string::npos) << write.output;
    ASSERT_EQ(m.Tarnvale({"E:"}).status, 0);

    // qemu-io holds the image open for writing while its standard input
    // stays open; it has opened (and locked) it once it answers "length".
    const std::string fifo = m.File("qemu.in"), out = m.File("qemu.out"), writer = m.File("writer.pid");
    ASSERT_EQ(RunShell("mkfifo " + Quote(fifo)).status, 0);
    ASSERT_EQ(RunShell("qemu-io -f raw " + Quote(image) + " < " + Quote(fifo) + " > " + Quote(out) +
                       " 2>&1 & (echo length; exec sleep 120) > " + Quote(fifo) + " 2>/dev/null & echo $! > " +
                       Quote(writer) + "; for i in $(seq 200); do grep -q '[0-9]' " + Quote(out) +
                       " 2>/dev/null && exit 0; sleep 0.05; done; exit 1")
                  .status,
              0);
    TarnvaleRun run = m.Tarnvale({"E:", image});
    (void)RunShell("kill $(cat " + Quote(writer) + ")");
    EXPECT_EQ(run.status, 1) << "nothing attached";
    EXPECT_NE(run.err.find("E: " + image + ": sharing violation: the image is in use by another drive or program"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(m.DefinitionOf('E'), "");
}

} // namespace
