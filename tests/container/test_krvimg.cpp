// krvimg end to end: each command on real files, its refusals and errors,
// a write that matches a mount, and round trips checked with sfdisk,
// mkfs.fat, mtools and fsck.fat.
#include "container_fixture.h"
#include "run_program.h"

#include <algorithm>
#include <sys/stat.h>

#ifndef KRVIMG_PATH
#error "KRVIMG_PATH names the krvimg executable"
#endif

namespace {

// What one run leaves behind: exit status and both output streams in full.
struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// Runs the real executable through a shell in the fixture's folder, so that exit status, messages
// and files are checked as a user would meet them.
class KrvimgTest : public ContainerTest {
protected:
    // Runs krvimg with args (shell words) and optional standard input file,
    // after the shell commands of prefix.
    Outcome Krvimg(const std::string& args, const std::string& input = "/dev/null", const std::string& prefix = "") {
        // The two capture files are reused by each run. A test that reads Path("stdout") itself
        // must do so before the next Krvimg call.
        const std::string out = Path("stdout"), err = Path("stderr");
        const std::string cmd =
            prefix + std::string(KRVIMG_PATH) + " " + args + " <" + input + " >" + out + " 2>" + err;
        // The subshell keeps a limit or trap set by prefix from outliving the run. A prefix may
        // also be words placed right before the command, such as an assignment or timeout.
        const int status = RunShell("(" + cmd + ")").status;
        return Outcome{status, Text(out), Text(err)};
    }
    static std::string Text(const std::string& path) {
        const auto b = Bytes(path);
        return {b.begin(), b.end()};
    }
    static bool Has(const std::string& tool) { return HaveTool(tool); }
    static bool Sh(const std::string& cmd) { return RunShell("(" + cmd + ")").status == 0; }
};

// Follows one container from create through both info forms, then goes through the size argument
// and the rule for existing files.
TEST_F(KrvimgTest, CreateAndInfo) {
    const auto file = Path("a.krv");
    const Outcome created = Krvimg("create " + file + " 64M");
    ASSERT_EQ(created.code, 0) << created.err;
    const auto bytes = Bytes(file);
    // 64 MiB / 512 = 131072 sectors.
    EXPECT_EQ(+HeaderOf(bytes).Size, 131072u);
    EXPECT_EQ(+HeaderOf(bytes).Used, 16u);
    EXPECT_EQ(+HeaderOf(bytes).ChkSum, Checksum(bytes.data()));

    const Outcome info = Krvimg("info " + file);
    ASSERT_EQ(info.code, 0);
    for (const char* line : {"HeaderBytes: 78\n", "Magic: KRVMDISK\n", "Size: 131072\n", "Used: 16\n", "TableSecs: 8\n",
                             "ModifyTag: 1\n", "MapHead: 0\n", "ReadLimitBlock: 0\n", "AllocatedBlocks: 0\n",
                             "PrevModifyTime: none\n"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    }
    char sum[32];
    std::snprintf(sum, sizeof sum, "ChkSum: 0x%08X\n", static_cast<unsigned>(HeaderOf(bytes).ChkSum));
    EXPECT_NE(info.out.find(sum), std::string::npos);
    const Outcome json = Krvimg("info --json " + file);
    ASSERT_EQ(json.code, 0);
    EXPECT_EQ(json.out.front(), '{');
    EXPECT_NE(json.out.find("\"Size\": 131072"), std::string::npos);
    // No map has been built yet, so its time is null in JSON rather than a zero date.
    EXPECT_NE(json.out.find("\"MapTime\": null"), std::string::npos);
    // The capture file still holds the JSON run, as no other command has run since.
    if (Has("python3")) {
        EXPECT_TRUE(Sh("python3 -c 'import json,sys; json.load(sys.stdin)' <" + Path("stdout")));
    }

    // Sizes: suffixes, the largest container, refusals.
    struct Case {
        const char* size;
        int code;
        ULONG sectors;
    };
    // Sizes must be whole sectors that fit a 32-bit count. 2047G is 2047 * 2^21 = 0xFFE00000
    // sectors; 2T would be 2^32, one too many. 1000 is no multiple of 512, and Q is no known
    // suffix.
    const std::vector<Case> cases = {
        {"0", 0, 0}, {"512", 0, 1}, {"1K", 0, 2}, {"2047G", 0, 0xFFE00000u},
        {"2T", 1, 0}, {"1000", 1, 0}, {"12Q", 1, 0}, {"", 2, 0},
    };
    for (const auto& c : cases) {
        const auto path = Path("s.krv");
        std::filesystem::remove(path);
        // An empty size simply drops out of the shell command, so that case tests a missing
        // argument: status 2 for usage, against 1 for a refused value.
        const Outcome r = Krvimg("create " + path + " " + (c.size[0] ? c.size : ""));
        EXPECT_EQ(r.code, c.code) << c.size << r.err;
        if (c.code == 0) {
            EXPECT_EQ(+HeaderOf(Bytes(path)).Size, c.sectors) << c.size;
        }
        if (c.code == 1) {
            // rfind with position 0 tests for a prefix: the message must start with the program
            // and the file it concerns.
            EXPECT_EQ(r.err.rfind("krvimg: " + path + ": ", 0), 0u) << r.err;
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
    // An existing file is kept unless --force; no temporary file stays behind.
    const Outcome again = Krvimg("create " + file + " 1M");
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exists"), std::string::npos);
    // The refused create must leave the first container byte for byte as it was.
    EXPECT_EQ(Bytes(file), bytes);
    ASSERT_EQ(Krvimg("create --force " + file + " 1M").code, 0);
    EXPECT_EQ(+HeaderOf(Bytes(file)).Size, 2048u);
    // A leftover name containing ".tmp-" would mean that a run did not clean up its temporary
    // file.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// The tool's write and a mount's write start from the same bytes and must end in the same bytes,
// tables and map included.
TEST_F(KrvimgTest, WriteLeavesWhatAMountLeaves) {
    const auto tool = Path("tool.krv"), lib = Path("lib.krv"), input = Path("in");
    ASSERT_EQ(Krvimg("create " + tool + " 32M").code, 0);
    // Copying instead of creating twice gives both files the same creation time, which is not
    // masked out below.
    std::filesystem::copy_file(tool, lib);
    const auto data = Pattern(300 * 512, 11);
    Store(input, data);
    ASSERT_EQ(Krvimg("write " + tool + " 1536K", input).code, 0);
    {
        // This open starts a new generation, so the blocks written here get tag 2, as the map
        // output below shows.
        OpenContainer open(lib, true);
        ASSERT_EQ(open.rw->Write(nullptr, 3072, 0, data.data(), static_cast<LONG>(data.size())), static_cast<LONG>(data.size()));
        KRVH_MAP_WRITER state{};
        ASSERT_EQ(BuildModifyTagMap(&state, open.rw), 0);
    }
    auto a = Bytes(tool), b = Bytes(lib);
    ASSERT_EQ(a.size(), b.size());
    // Only the clock may differ: PrevModifyTime, ModifyTime, MapTime and the checksum over them.
    for (auto* bytes : {&a, &b}) {
        // These are the three 8-byte times. They are cleared in both copies, and so is the
        // checksum, which depends on the first two.
        for (std::size_t at : {0x0Eu, 0x16u, 0xE8u}) std::memset(bytes->data() + at, 0, 8);
        std::memset(bytes->data() + 0x4A, 0, 4);
    }
    EXPECT_EQ(a, b);
    const Outcome read = Krvimg("read " + tool + " 1536K " + std::to_string(data.size()));
    ASSERT_EQ(read.code, 0);
    EXPECT_EQ(read.out, std::string(data.begin(), data.end()));
    const Outcome map = Krvimg("map " + tool);
    ASSERT_EQ(map.code, 0);
    // Each line is a run of blocks and its tag. 1536K is sector 3072, block 24; 300 sectors touch
    // 3 blocks; a 32 MiB disk has 512 blocks, so 485 remain after them.
    EXPECT_EQ(map.out, "24 0\n3 2\n485 0\n");
    EXPECT_EQ(Krvimg("check " + tool).code, 0);
}

// Runs each reading command on a filled container and on one without table 0, comparing both the
// bytes and the modification time.
TEST_F(KrvimgTest, ReadOnlyCommandsNeverModifyTheirInput) {
    const auto file = Path("ro.krv"), input = Path("in");
    ASSERT_EQ(Krvimg("create " + file + " 8M").code, 0);
    // The integer division rounds down to whole sectors: 136 of them, so the data runs into a
    // second block.
    Store(input, Pattern(70000 / 512 * 512, 12));
    ASSERT_EQ(Krvimg("write " + file + " 0", input).code, 0);
    // Also a container without table 0 yet, which an open would otherwise extend.
    const auto bare = Path("bare.krv");
    auto bytes = Bytes(file);
    // Only the two header sectors are kept. Used, TableSecs and the map head at 0xF0 are then set
    // back, since the tables they described are gone.
    std::vector<unsigned char> header(bytes.begin(), bytes.begin() + 1024);
    const ULONG eight = 8, zero = 0;
    std::memcpy(header.data() + 0x218, &eight, 4);
    std::memcpy(header.data() + 0x220, &zero, 4);
    std::memset(header.data() + 0xF0, 0, 4);
    Reseal(header);
    Store(bare, header);
    for (const auto& path : {file, bare}) {
        const auto before = Bytes(path);
        struct stat st0 {};
        ::stat(path.c_str(), &st0);
        for (const std::string& cmd : {"info " + path, "info --json " + path, "read " + path + " 0 65536",
                                       "check " + path, "map " + path, "convert " + path + " " + Path("out.raw")}) {
            (void)Krvimg(cmd);
            // A leftover output would make the next convert fail on an existing file before it
            // reads its input.
            std::filesystem::remove(Path("out.raw"));
            EXPECT_EQ(Bytes(path), before) << cmd;
        }
        struct stat st1 {};
        ::stat(path.c_str(), &st1);
        // Together with the nanoseconds this catches a write of identical bytes, which the content
        // check cannot see.
        EXPECT_EQ(st0.st_mtim.tv_sec, st1.st_mtim.tv_sec);
        EXPECT_EQ(st0.st_mtim.tv_nsec, st1.st_mtim.tv_nsec);
    }
}

// Each failing command must give its status, print exactly one line that names the file at fault,
// and leave the container as it was.
TEST_F(KrvimgTest, ErrorsNameTheFileAndChangeNothing) {
    const auto file = Path("e.krv"), odd = Path("odd"), raw = Path("raw.img");
    ASSERT_EQ(Krvimg("create " + file + " 1M").code, 0);
    // 700 bytes are not a whole number of sectors, so a write from this file has to be refused.
    Store(odd, std::vector<unsigned char>(700, 1));
    Store(raw, std::vector<unsigned char>(4096, 0));
    const auto before = Bytes(file);
    struct Case {
        std::string args;
        std::string input;
        int code;
        std::string named;  // the file the message names
    };
    // On the 1 MiB disk, offset 100 and length 1000 are off the sector grid, and 1M is the first
    // byte past the end. The map case fails because no map was ever built, the last convert
    // because its output exists.
    const std::vector<Case> cases = {
        {"info " + Path("missing"), "/dev/null", 1, Path("missing")},
        {"info " + raw, "/dev/null", 1, raw},
        {"read " + file + " 100 512", "/dev/null", 1, file},
        {"read " + file + " 0 1000", "/dev/null", 1, file},
        {"read " + file + " 1M 512", "/dev/null", 1, file},
        {"write " + file + " 0", odd, 1, file},
        {"write " + file + " 1M", Path("odd2"), 1, file},
        {"write " + raw + " 0", "/dev/null", 1, raw},
        {"map " + file, "/dev/null", 1, file},
        {"convert --to raw " + raw + " " + Path("x"), "/dev/null", 1, raw},
        {"convert " + file + " " + odd, "/dev/null", 1, odd},
        {"frobnicate", "/dev/null", 2, ""},
        {"create " + Path("only"), "/dev/null", 2, ""},
    };
    // The case above holds only the path, so the file has to exist before the loop runs.
    Store(Path("odd2"), std::vector<unsigned char>(512, 7));
    // Output that cannot be written is a failure too.
    for (const char* cmd : {"info ", "info --json ", "check "}) {
        // Writes to /dev/full fail for lack of space. Short output may sit in a buffer until the
        // end, so the tool has to notice a failed flush as well.
        EXPECT_FALSE(Sh(std::string(KRVIMG_PATH) + " " + cmd + file + " >/dev/full 2>/dev/null")) << cmd;
    }
    for (const auto& c : cases) {
        const Outcome r = Krvimg(c.args, c.input);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
        // Counting line breaks rules out a silent failure as well as a second message or a usage
        // dump.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        if (!c.named.empty()) {
            EXPECT_EQ(r.err.rfind("krvimg: " + c.named + ": ", 0), 0u) << r.err;
        }
        EXPECT_EQ(Bytes(file), before) << c.args;
    }
    EXPECT_EQ(Bytes(raw), std::vector<unsigned char>(4096, 0));
    // A refused conversion must not leave an output file, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(Path("x")));
}

// A FIFO with no writer, a socket or a terminal named as an image would hold
// the open or the first read for ever; each is refused at once by name.
TEST_F(KrvimgTest, FilesThatAreNoImagesAreRefusedWithoutWaiting) {
    const auto fifo = Path("f.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The vector is spelled out so that both names become std::string before the reference binds
    // to them.
    for (const std::string& hostile : std::vector<std::string>{fifo, "/dev/null"}) {
        for (const std::string cmd : {"info ", "check ", "map ", "read ", "write ", "convert ", "convert --to raw "}) {
            std::string args = cmd + hostile;
            // Completes each command line, so that the refusal comes from the file type and not
            // from missing arguments.
            if (cmd == "read ") args += " 0 512";
            if (cmd == "write ") args += " 0";
            if (cmd.rfind("convert", 0) == 0) args += " " + Path("out");
            // timeout only guards against a hang; the refusal comes at once.
            const Outcome r = Krvimg(args, "/dev/null", "timeout 60 ");
            // If the tool did hang, timeout would end it with status 124 and this check would
            // fail.
            EXPECT_EQ(r.code, 1) << args << "\n" << r.err;
            EXPECT_EQ(r.err, "krvimg: " + hostile + ": not a regular file or block device\n") << args;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(Path("out")));
}

TEST_F(KrvimgTest, FailedWritesOfTablesAndMapAreReported) {
    // Under a file-size limit the data writes succeed and a later write of
    // table 0 or of the map table (at sector 168, past the limit) fails; the
    // container code ignores those results, the tool must not.
    const std::string limit = "trap '' XFSZ; ulimit -f 64; ";  // 32 KiB in 512-byte units (64 KiB in 1 KiB units)
    // The ignored XFSZ signal stays ignored in the program the shell starts, so a write past the
    // limit returns an error instead of killing the tool.
    const auto raw = Path("one.raw"), existing = Path("e.krv"), sector = Path("sector");
    Store(sector, std::vector<unsigned char>(512, 0x5C));
    Store(raw, std::vector<unsigned char>(512, 0x5C));
    ASSERT_EQ(Krvimg("create " + existing + " 1M").code, 0);
    struct Case {
        std::string args, input, prefix, named;
        bool outputAbsent;
    };
    // A limit of 4 units is 2 or 4 KiB: enough for the 1024 header bytes, but not for table 0 at
    // byte 4096. Under the larger limit the data at sector 40 (byte 20480) fits, while the map at
    // sector 168 (byte 86016) does not.
    const std::vector<Case> cases = {
        {"create " + Path("c.krv") + " 1M", "/dev/null", "trap '' XFSZ; ulimit -f 4; ", Path("c.krv"), true},
        {"convert --to krv " + raw + " " + Path("o.krv"), "/dev/null", limit, Path("o.krv"), true},
        {"write " + existing + " 0", sector, limit, existing, false},
    };
    for (const auto& c : cases) {
        const Outcome r = Krvimg(c.args, c.input, c.prefix);
        EXPECT_EQ(r.code, 1) << c.args << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("krvimg: " + c.named + ": ", 0), 0u) << r.err;
        // A failed create or convert leaves no output. A failed write works on the user's own
        // container, so that file stays.
        if (c.outputAbsent) {
            EXPECT_FALSE(std::filesystem::exists(c.named)) << c.args;
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

// Converts a partitioned disk to a container and back, then lets outside tools judge the result,
// so a mistake shared by both directions would still show.
TEST_F(KrvimgTest, ConvertRoundTripsAPartitionedFatImage) {
    for (const char* tool : {"sfdisk", "mkfs.fat", "mcopy", "fsck.fat"}) {
        if (!Has(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    const auto raw = Path("disk.raw"), krv = Path("disk.krv"), back = Path("back.raw"), part = Path("part");
    // The file is sparse: 48 MiB long with almost nothing stored, which the two size checks below
    // depend on.
    ASSERT_TRUE(Sh("truncate -s 48M " + raw));
    ASSERT_TRUE(Sh("echo 'start=2048, size=65536, type=c' | sfdisk -q " + raw + " >/dev/null 2>&1"));
    // Three units meet here: the partition starts at sector 2048, which is 1 MiB, and has 65536
    // sectors, while mkfs.fat takes its length as 32768 blocks of 1 KiB. Both come to 32 MiB.
    ASSERT_TRUE(Sh("mkfs.fat -F 16 --offset 2048 " + raw + " 32768 >/dev/null 2>&1"));
    Store(Path("hello.txt"), Pattern(200000, 13));
    ASSERT_TRUE(Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + raw + "@@1M " + Path("hello.txt") + " ::/HELLO.TXT"));

    const Outcome toKrv = Krvimg("convert " + raw + " " + krv);
    ASSERT_EQ(toKrv.code, 0) << toKrv.err;
    // Well below the 48 MiB of the disk, so empty stretches must have been left out.
    EXPECT_LT(std::filesystem::file_size(krv), 4u << 20) << "only written sectors are stored";
    const Outcome check = Krvimg("check " + krv);
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_EQ(+HeaderOf(Bytes(krv)).Size, 48u * 2048);

    const Outcome toRaw = Krvimg("convert --to raw " + krv + " " + back);
    ASSERT_EQ(toRaw.code, 0) << toRaw.err;
    EXPECT_EQ(Bytes(back), Bytes(raw));
    struct stat st {};
    ::stat(back.c_str(), &st);
    // st_blocks counts units of 512 bytes really allocated, whereas the file's length is the full
    // 48 MiB.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 8u << 20) << "the raw output is sparse";
    // The tools agree on the result: partition table, file system, file.
    EXPECT_TRUE(Sh("sfdisk -d " + raw + " | sed 's#" + raw + "#D#' >" + Path("a.dump") + " && sfdisk -d " + back +
                   " | sed 's#" + back + "#D#' >" + Path("b.dump") + " && cmp -s " + Path("a.dump") + " " + Path("b.dump")));
    // Reads just the partition, 32 MiB from byte 1 MiB, so the FAT tools below need no offset.
    const Outcome partBytes = Krvimg("read " + krv + " 1M 32M");
    ASSERT_EQ(partBytes.code, 0);
    Store(part, std::vector<unsigned char>(partBytes.out.begin(), partBytes.out.end()));
    EXPECT_TRUE(Sh("fsck.fat -n " + part + " >/dev/null 2>&1"));
    EXPECT_TRUE(Sh("MTOOLS_SKIP_CHECK=1 mtype -i " + part + " ::/HELLO.TXT | cmp -s - " + Path("hello.txt")));
}

// One 4-byte overwrite, or a truncation, in a good container, with the words the check report must
// contain and the exit status it must give.
struct Damage {
    const char* name;
    std::size_t offset;  // byte offset in the file; SIZE_MAX: truncate to value sectors
    ULONG value;
    bool reseal;
    const char* expect;  // in the report
    int code = 2;        // corruption; 3: a leak only
};

// Exit status as qemu-img check's: 0 clean, 3 leaked sectors only, 2
// corruption, 1 no check; --json gives the counts apart.
TEST_F(KrvimgTest, CheckExitStatusAndJsonTellCorruptionFromLeaks) {
    const auto good = Path("good.krv"), input = Path("in");
    ASSERT_EQ(Krvimg("create " + good + " 16M").code, 0);
    // 64 KiB fill exactly one block of 128 sectors.
    Store(input, Pattern(65536, 3));
    ASSERT_EQ(Krvimg("write " + good + " 0", input).code, 0);
    const Outcome clean = Krvimg("check --json " + good);
    EXPECT_EQ(clean.code, 0) << clean.out;
    EXPECT_NE(clean.out.find("\"corruptions\": 0,"), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find("\"leaks\": 0,"), std::string::npos) << clean.out;

    // Used 136 sectors further (outside the checksum, as a crash after a
    // grown header leaves it): leaked, nothing else.
    auto bytes = Bytes(good);
    // 136 sectors are one block and one table (128 + 8), so the new Used stays a multiple of 8 and
    // only the leak is reported.
    const ULONG used = HeaderOf(bytes).Used + 136;
    std::memcpy(bytes.data() + 0x218, &used, 4);
    const auto leaky = Path("leaky.krv");
    Store(leaky, bytes);
    const Outcome leak = Krvimg("check " + leaky);
    EXPECT_EQ(leak.code, 3) << leak.out;
    EXPECT_NE(leak.out.find("136 leaked sectors"), std::string::npos) << leak.out;
    // The option is also accepted after the file name.
    const Outcome leakJson = Krvimg("check " + leaky + " --json");
    EXPECT_EQ(leakJson.code, 3);
    EXPECT_NE(leakJson.out.find("\"leaks\": 136,"), std::string::npos) << leakJson.out;
    EXPECT_NE(leakJson.out.find("\"corruptions\": 0,"), std::string::npos) << leakJson.out;
    Store(Path("check.json"), std::vector<unsigned char>(leakJson.out.begin(), leakJson.out.end()));
    // The leaked sectors lie together, so they must come as a single range, with an empty list of
    // corruptions.
    EXPECT_TRUE(Sh("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                   "sys.exit(0 if d[\"leaks\"] == 136 and d[\"corruption\"] == [] and len(d[\"leaked\"]) == 1 "
                   "else 1)' " + Path("check.json")))
        << leakJson.out;

    // A data block named twice, and the leak: both counted, corruption wins.
    std::memcpy(bytes.data() + 32 * 512 + 32, &bytes[32 * 512], 4);
    // Leaf entries are 32 bytes, so the second entry of the leaf at sector 32 now names the same
    // data block as the first.
    Store(leaky, bytes);
    const Outcome both = Krvimg("check --json " + leaky);
    EXPECT_EQ(both.code, 2) << both.out;
    EXPECT_NE(both.out.find("\"corruptions\": 1,"), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("\"leaks\": 136,"), std::string::npos) << both.out;

    // No container, no file: the check cannot run.
    Store(input, std::vector<unsigned char>(4096, 0));
    // The input file is reused here as 4096 zero bytes, which is no container.
    EXPECT_EQ(Krvimg("check " + input).code, 1);
    EXPECT_EQ(Krvimg("check " + Path("missing")).code, 1);
    // Nor can it with a command line it cannot use: 2 would read as corruption.
    EXPECT_EQ(Krvimg("check").code, 1);
    EXPECT_EQ(Krvimg("check --jsn " + good).code, 1);
}

// Damages one good container in one place at a time. Each expected text belongs to the rule that
// the change breaks.
TEST_F(KrvimgTest, CheckReportsEachKindOfDamage) {
    // One 64 KiB write at 0: level-1 table 16, level-2 24, leaf 32, data 40-167, map table 168.
    const auto good = Path("good.krv"), input = Path("in");
    ASSERT_EQ(Krvimg("create " + good + " 16M").code, 0);
    Store(input, Pattern(65536, 14));
    ASSERT_EQ(Krvimg("write " + good + " 0", input).code, 0);
    // The offsets in the table below are counted from this layout; if allocation order changes,
    // this stops the test before they point at the wrong sectors.
    ASSERT_EQ(+HeaderOf(Bytes(good)).MapHead, 168u);
    const Outcome clean = Krvimg("check " + good);
    ASSERT_EQ(clean.code, 0) << clean.out;

    // The values break one rule each: 44 and 170 are no multiples of 8, 48 lies inside the block
    // at 40 to 167, and 4096 and 8000 are far above Used. Level-1 entry 300 lies past the 256 that
    // sector numbers can reach. Cutting the file at sector 100 leaves part of the data block
    // outside.
    const std::vector<Damage> cases = {
        {"data below 16", 32 * 512, 13, false, "below 16"},
        {"data off the grid", 32 * 512, 44, false, "8-sector boundary"},
        {"data past Used", 32 * 512, 4096, false, "not below Used"},
        {"leaf referenced twice", 24 * 512 + 4, 32, false, "referenced twice"},
        {"blocks overlap", 32 * 512 + 32, 48, false, "overlaps"},
        {"table 0 entry past Used", 8 * 512 + 4, 8000, false, "table 0 entry 1"},
        {"unreachable level-1 entry", 16 * 512 + 300 * 4, 24, false, "unreachable"},
        {"map head past Used", 0xF0, 4096, true, "header MapHead: map table at sector 4096 is not below Used"},
        {"map head off the grid", 0xF0, 170, true, "8-sector boundary"},
        {"map count wrong", 168 * 512 + 8, 7, false, "covers"},
        {"TableSecs", 0x220, 8, true, "TableSecs", 3},
        {"Used off the grid", 0x218, 180, true, "header: Used 180 is not a multiple of 8"},
        {"checksum", 0x4A, 1, false, "checksum"},
        {"truncated", SIZE_MAX, 100, false, "outside the file"},
    };
    for (const auto& c : cases) {
        const auto path = Path("bad.krv");
        auto bytes = Bytes(good);
        // SIZE_MAX marks the truncation case, where value counts sectors to keep instead of being
        // written.
        if (c.offset == SIZE_MAX) {
            bytes.resize(static_cast<std::size_t>(c.value) * 512);
        } else {
            std::memcpy(bytes.data() + c.offset, &c.value, 4);
        }
        if (c.reseal) Reseal(bytes);
        Store(path, bytes);
        const Outcome r = Krvimg("check " + path);
        EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.rfind(path + ": ", 0), 0u) << r.out;
        // The check only reports; it must not repair what it finds.
        EXPECT_EQ(Bytes(path), bytes) << c.name;
    }

    // Cross-linked tables: every reachable level-1 entry names the one level-2
    // table, every level-2 entry the one leaf. Each table is walked once, so
    // its single block counts once and the walk stays small.
    auto bytes = Bytes(good);
    const ULONG level2 = 24, leaf = 32;
    // A leaf covers 128 blocks (8 MiB) and a level-2 table 1024 leaves (8 GiB), so 256 level-1
    // entries cover the 2 TiB that 32-bit sector numbers reach. Following each link would visit
    // 256 * 1024 = 262144 leaves.
    for (ULONG j = 0; j < 256; ++j) std::memcpy(bytes.data() + 16 * 512 + j * 4, &level2, 4);
    for (ULONG k = 0; k < 1024; ++k) std::memcpy(bytes.data() + 24 * 512 + k * 4, &leaf, 4);
    const auto linked = Path("linked.krv");
    Store(linked, bytes);
    const Outcome r = Krvimg("check " + linked);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.out.find("referenced twice"), std::string::npos) << r.out;
    const Outcome info = Krvimg("info " + linked);
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("AllocatedBlocks: 1\n"), std::string::npos) << info.out;
    // A conversion shows what a mount reads, the shared leaf's block at 0 and
    // again at block 128.
    const Outcome shown = Krvimg("read " + linked + " 0 16M");
    ASSERT_EQ(shown.code, 0) << shown.err;
    // The second level-2 entry covers the disk from 8 MiB on and leads to the same leaf, so the
    // same 64 KiB appear again there.
    ASSERT_EQ(shown.out.substr(128 * 65536, 65536), shown.out.substr(0, 65536));
    ASSERT_EQ(Krvimg("convert --to raw " + linked + " " + Path("linked.raw")).code, 0);
    const auto converted = Bytes(Path("linked.raw"));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 16 MiB of data.
    EXPECT_TRUE(std::string(converted.begin(), converted.end()) == shown.out);
}

}  // namespace

namespace {

// Builds a map too long for one table, then shortens it, then bends the chain into a loop. Both
// check and map must follow the first two and stop at the last.
TEST_F(KrvimgTest, CheckAndMapFollowAMapChainAndCatchALoop) {
    // 600 blocks of alternating tags need two map tables.
    const auto path = Path("chain.krv");
    MakeContainer(path, 600 * 128);
    const std::vector<unsigned char> data(512, 0x21);
    // The first pass writes all 600 blocks, the second only the odd ones. Neighbouring blocks so
    // differ in tag and no two join into one run.
    for (ULONG step = 0; step < 2; ++step) {
        // Each pass needs its own open, because the tag goes up once per open: 2 in the first
        // pass, 3 in the second.
        OpenContainer open(path, true);
        for (ULONG b = step; b < 600; b += 1 + step) ASSERT_EQ(open.rw->Write(nullptr, b * 128, 0, data.data(), 512), 512);
        KRVH_MAP_WRITER state{};
        ASSERT_EQ(BuildModifyTagMap(&state, open.rw), 0);
    }
    const Outcome check = Krvimg("check " + path);
    EXPECT_EQ(check.code, 0) << check.out;
    const Outcome map = Krvimg("map " + path);
    ASSERT_EQ(map.code, 0);
    // One line per run: 600 runs of a single block.
    EXPECT_EQ(std::count(map.out.begin(), map.out.end(), '\n'), 600);
    EXPECT_EQ(map.out.substr(0, 12), "1 2\n1 3\n1 2\n");

    {  // A shorter map later: the chain is reused, its second table stays linked.
        const auto copy = Path("short.krv");
        std::filesystem::copy_file(path, copy);
        OpenContainer open(copy, true);
        // Writing each block under one new tag, 4, merges the whole disk into one run, which needs
        // only one map table.
        for (ULONG b = 0; b < 600; ++b) ASSERT_EQ(open.rw->Write(nullptr, b * 128, 0, data.data(), 512), 512);
        KRVH_MAP_WRITER state{};
        ASSERT_EQ(BuildModifyTagMap(&state, open.rw), 0);
        // Closes the container before the tool reads it, so that all changes are in the file.
        open.Close();
        const Outcome shortCheck = Krvimg("check " + copy);
        EXPECT_EQ(shortCheck.code, 0) << shortCheck.out;
        EXPECT_EQ(Krvimg("map " + copy).out, "600 4\n");
    }

    auto bytes = Bytes(path);
    const ULONG head = HeaderOf(bytes).MapHead;
    std::memcpy(bytes.data() + static_cast<std::size_t>(head) * 512, &head, 4);  // the first table links to itself
    Store(path, bytes);
    const Outcome loop = Krvimg("check " + path);
    // check reports the loop as corruption, status 2. map cannot give a complete answer and fails
    // with 1.
    EXPECT_EQ(loop.code, 2);
    EXPECT_NE(loop.out.find("returns to the map table"), std::string::npos) << loop.out;
    const Outcome badMap = Krvimg("map " + path);
    EXPECT_EQ(badMap.code, 1);
    EXPECT_NE(badMap.err.find("returns to the map table"), std::string::npos) << badMap.err;
}

}  // namespace

namespace {

// Sizes small enough for a quick run. The leading space lets the options be appended straight
// after the folder name.
constexpr const char* kTinyBench =
    " --seq-size 4M --rand-disk 8M --sparse-disk 64M --ops 200 --sparse-blocks 16 --map-blocks 64";
constexpr const char* kQemuSkipped = "qemu-img not found on PATH; qemu peer comparison skipped";

}  // namespace

// The qemu-img peer run: every shared pattern on all three sides in the same
// JSON array, nothing left behind in the folder. Figures are not checked.
TEST_F(KrvimgTest, BenchPeerQemuRunsTheSharedPatterns) {
    if (!Has("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    const std::string dir = Path("bench");
    // The benchmark gets a folder of its own, since the capture files would keep the fixture's
    // folder from ever being empty.
    std::filesystem::create_directory(dir);
    const Outcome json = Krvimg("bench --peer qemu --json --dir " + dir + kTinyBench);
    ASSERT_EQ(json.code, 0) << json.err;
    for (const char* pattern : {"qemu-seq-write", "qemu-seq-read", "qemu-rand-write", "qemu-rand-read"}) {
        // The key ties the pattern name to the first field of its object, so this also fixes the
        // order of those two.
        const std::string key = std::string("{\"pattern\": \"") + pattern + "\", \"container_mbps\": ";
        const auto at = json.out.find(key);
        ASSERT_NE(at, std::string::npos) << pattern << "\n" << json.out;
        // The objects hold no nested braces, so the first closing brace ends this one, and fields
        // of a later pattern cannot satisfy the search.
        const std::string object = json.out.substr(at, json.out.find('}', at) - at);
        for (const char* field : {"plain_mbps", "qcow2_mbps", "qemu_raw_mbps", "qcow2_iops", "qemu_raw_iops", "container_qcow2_ratio",
                                  "qcow2_qemu_raw_ratio"}) {
            EXPECT_NE(object.find(field), std::string::npos) << field << " in " << object;
        }
    }
    EXPECT_NE(json.out.find("\"pattern\": \"map-2t\""), std::string::npos);
    if (Has("python3")) {
        EXPECT_TRUE(Sh("python3 -c 'import json,sys; json.load(sys.stdin)' <" + Path("stdout")));
    }
    // Both the tool's work files and the ones made for qemu-img have to be gone after a successful
    // run.
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    // The text form must show the same ratios under readable names, and say how they were
    // measured.
    const Outcome text = Krvimg("bench --peer qemu --dir " + dir + kTinyBench);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("container/qcow2"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("qcow2/qemu-raw"), std::string::npos);
    EXPECT_NE(text.out.find("how: "), std::string::npos);
}

// Without qemu-img the run still prints everything else and succeeds; the
// note goes to standard error under --json so the array stays valid.
TEST_F(KrvimgTest, BenchPeerQemuWithoutQemuImgSkipsWithOneLine) {
    const std::string dir = Path("bench");
    std::filesystem::create_directory(dir);
    // The assignment hides qemu-img from the tool's own search only; the shell running the test
    // keeps its PATH.
    const Outcome text = Krvimg("bench --peer qemu --dir " + dir + kTinyBench, "/dev/null", "PATH=/nonexistent ");
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("map-2t: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(kQemuSkipped), std::string::npos) << text.out;
    // The skip note itself does not contain this word, so a match would mean a half-printed
    // comparison.
    EXPECT_EQ(text.out.find("qcow2"), std::string::npos);

    const Outcome json = Krvimg("bench --peer qemu --json --dir " + dir + kTinyBench, "/dev/null", "PATH=/nonexistent ");
    ASSERT_EQ(json.code, 0) << json.err;
    EXPECT_EQ(json.out.find("qemu-"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"pattern\": \"map-2t\""), std::string::npos);
    EXPECT_NE(json.err.find(kQemuSkipped), std::string::npos) << json.err;
    // The note is a single line and nothing else goes to standard error.
    EXPECT_EQ(std::count(json.err.begin(), json.err.end(), '\n'), 1);

    // A peer the tool does not know is a usage error, status 2, and not something to skip.
    EXPECT_EQ(Krvimg("bench --peer fio --dir " + dir).code, 2);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

namespace {

// Help must work for each command in four spellings and win over other arguments: the last form
// passes an operand that is no valid file, yet must still succeed.
TEST_F(KrvimgTest, HelpVersionAndTheJsonSynonym) {
    for (const char* command : {"create", "info", "read", "write", "convert", "check", "map", "bench"}) {
        for (const std::string& form : {std::string(command) + " --help", std::string(command) + " -h",
                                       "help " + std::string(command), std::string(command) + " x --help"}) {
            const Outcome help = Krvimg(form);
            EXPECT_EQ(help.code, 0) << form;
            EXPECT_EQ(help.out.rfind(std::string("usage: krvimg ") + command, 0), 0u) << form << ": " << help.out;
            // Help that was asked for goes to standard output, with nothing on standard error.
            EXPECT_EQ(help.err, "") << form;
        }
    }
    const Outcome version = Krvimg("--version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("krvimg ", 0), 0u) << version.out;

    const auto file = Path("v.krv");
    // 8 GiB is above 2^32 bytes, so a byte size kept in 32 bits would show up here. In sectors it
    // is 8589934592 / 512 = 16777216.
    ASSERT_EQ(Krvimg("create " + file + " 8G").code, 0);
    EXPECT_NE(Krvimg("info " + file).out.find("VirtualSize: 8589934592\n"), std::string::npos);
    // Three spellings of one option; the last has its value as a separate word.
    for (const char* option : {"--json", "--output=json", "--output json"}) {
        const Outcome json = Krvimg(std::string("info ") + option + " " + file);
        ASSERT_EQ(json.code, 0) << option << json.err;
        Store(Path("info.json"), std::vector<unsigned char>(json.out.begin(), json.out.end()));
        EXPECT_TRUE(Sh("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                       "sys.exit(0 if d[\"VirtualSize\"] == 8589934592 and d[\"Size\"] == 16777216 else 1)' " +
                       Path("info.json")))
            << option << ": " << json.out;
    }
    // An output format that is not known is a usage error, not a silent fall back to text.
    EXPECT_EQ(Krvimg("info --output=xml " + file).code, 2);
}

// Taking another format's file as raw would store its headers as disk contents. The tool must
// refuse it by name, and with -f convert the disk inside it.
TEST_F(KrvimgTest, ConvertRefusesOtherContainerFormatsAndTakesThemThroughQemuImg) {
    if (!Has("qemu-img")) GTEST_SKIP() << "qemu-img is not installed";
    // A raw disk with data in two places, and the same disk in each format.
    const auto raw = Path("disk.raw");
    ASSERT_TRUE(Sh("truncate -s 8M " + raw));
    Store(Path("a.bin"), Pattern(70000, 3));
    // The data lands at byte 51200. Without notrunc, dd would cut the 8 MiB image off at the end
    // of its output, byte 121200.
    ASSERT_TRUE(Sh("dd if=" + Path("a.bin") + " of=" + raw + " bs=512 seek=100 conv=notrunc status=none"));
    struct Case {
        const char* format;  // qemu-img's name
        const char* options;
        const char* title;   // as the refusal names it
    };
    // qemu-img's name and the title shown differ for VHD, which it calls vpc. VHD is there twice
    // because a fixed one has its marker only in a footer at the end of the file, so looking at
    // the start is not enough.
    const Case cases[] = {
        {"qcow2", "", "qcow2"},
        {"vpc", "", "VHD"},
        {"vpc", "-o subformat=fixed", "VHD"},
        {"vhdx", "", "VHDX"},
        {"vmdk", "", "VMDK"},
        {"vdi", "", "VDI"},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.format) + " " + c.options;
        const auto image = Path("disk.img");
        const auto out = Path("disk.krv");
        // The container from the previous case has to go, or convert would refuse for an existing
        // output.
        std::filesystem::remove(out);
        ASSERT_TRUE(Sh(std::string("qemu-img convert -q -f raw -O ") + c.format + " " + c.options + " " + raw + " " +
                       image))
            << label;
        const auto before = Bytes(image);
        const Outcome refused = Krvimg("convert " + image + " " + out);
        EXPECT_EQ(refused.code, 1) << label;
        EXPECT_NE(refused.err.find(std::string("a ") + c.title + " image, not a raw disk image"), std::string::npos)
            << label << ": " << refused.err;
        // The refusal also gives the command that would turn the image into a raw one.
        EXPECT_NE(refused.err.find(std::string("qemu-img convert -f ") + c.format + " -O raw"), std::string::npos)
            << refused.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << label;
        EXPECT_EQ(Bytes(image), before) << label << ": the input is left alone";

        // Same input and output as the refused run; only -f is new, so it alone makes the
        // difference.
        const Outcome through = Krvimg(std::string("convert -f ") + c.format + " " + image + " " + out);
        ASSERT_EQ(through.code, 0) << label << ": " << through.err;
        const Outcome disk = Krvimg("read " + out + " 0 8M");
        ASSERT_EQ(disk.code, 0) << label;
        const auto expected = Bytes(raw);
        // The whole 8 MiB disk is compared, including the empty parts around the data.
        EXPECT_TRUE(std::vector<unsigned char>(disk.out.begin(), disk.out.end()) == expected) << label;
        EXPECT_EQ(Krvimg("check " + out).code, 0) << label;
        std::filesystem::remove(image);
    }
    // Through qemu-img straight to a raw image, too.
    ASSERT_TRUE(Sh("qemu-img convert -q -f raw -O qcow2 " + raw + " " + Path("q.qcow2")));
    // With a raw target no container is involved, so this shows that -f works in both directions
    // of convert.
    const Outcome toRaw = Krvimg("convert --to raw -f qcow2 " + Path("q.qcow2") + " " + Path("back.raw"));
    ASSERT_EQ(toRaw.code, 0) << toRaw.err;
    EXPECT_EQ(Bytes(Path("back.raw")), Bytes(raw));
    // Without qemu-img on PATH, -f FORMAT says what is missing.
    const Outcome missing =
        Krvimg("convert -f qcow2 " + Path("q.qcow2") + " " + Path("none.krv"), "/dev/null", "PATH=/nonexistent ");
    EXPECT_EQ(missing.code, 1);
    // The message names the package to install, not just the missing program.
    EXPECT_NE(missing.err.find("qemu-utils"), std::string::npos) << missing.err;
    // The failed run must not leave a started container behind.
    EXPECT_FALSE(std::filesystem::exists(Path("none.krv")));
}

// An ISO image has a signature of its own but is a plain sector image, so the format check must
// let it pass without -f.
TEST_F(KrvimgTest, AnIsoFileConvertsAsTheRawImageItIs) {
    // ISO 9660: the volume descriptor "CD001" at byte 32769, no container magic.
    const auto iso = Path("cd.iso");
    std::vector<unsigned char> bytes(64 * 1024, 0);
    // The descriptor sits in the 2048-byte sector 16, at byte 32768. Its first byte is the type, 1
    // for the primary one, and the identifier follows.
    std::memcpy(bytes.data() + 32769, "CD001", 5);
    bytes[32768] = 1;
    Store(iso, bytes);
    const Outcome converted = Krvimg("convert " + iso + " " + Path("cd.krv"));
    ASSERT_EQ(converted.code, 0) << converted.err;
    const Outcome back = Krvimg("read " + Path("cd.krv") + " 0 64K");
    // 64K is the full length of the input, so nothing was cut or added in front.
    EXPECT_TRUE(std::vector<unsigned char>(back.out.begin(), back.out.end()) == bytes);
}

// Progress is for a person watching; in a log or pipe the same option has to stay silent.
TEST_F(KrvimgTest, ConvertShowsProgressOnlyOnATerminal) {
    if (!Has("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    const auto raw = Path("p.raw");
    ASSERT_TRUE(Sh("truncate -s 16M " + raw));
    // On a terminal (script gives the command one): the line ends at 100 %.
    ASSERT_TRUE(Sh("script -qec '" + std::string(KRVIMG_PATH) + " convert -p " + raw + " " + Path("t.krv") + "' " +
                   Path("typescript") + " >/dev/null"));
    // script records what the terminal showed, including the progress line as it was redrawn.
    const std::string shown = Text(Path("typescript"));
    EXPECT_NE(shown.find("(100.00/100%)"), std::string::npos) << shown;
    // Not on a terminal: nothing.
    const Outcome quiet = Krvimg("convert -p " + raw + " " + Path("q.krv"));
    EXPECT_EQ(quiet.code, 0);
    // Krvimg sends standard error to a file, so the tool sees no terminal there and -p has no
    // visible effect.
    EXPECT_EQ(quiet.err, "");
}

}  // namespace
