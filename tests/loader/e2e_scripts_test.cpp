// End to end: the front-end as scripts use it: option words, exit status,
// the lines on standard output and the reasons on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "machine_session.h"

namespace {

// Drives the tarnvale and tarnvale-machine executables as child commands and judges them by what a
// script can see: exit status, standard output, standard error and, for tarnvale, the message
// boxes. Each test that is not skipped has its own MachineSession, whose drives live on from one
// command to the next, so the order of the runs inside a test matters. The statuses follow one
// scheme for tarnvale: 0 when nothing went wrong, 1 when nothing was mounted or ejected, 2 when
// only part was done, 3 when the command was refused or no machine could start. Tests that need
// root, mounts or the window skip themselves where those are not to be had.
constexpr std::uint64_t kMiB = 1 << 20;

// Sectors 2048 to 6143 of a 16384-sector image, with no file system inside: the mounts here need
// only the partition table. The JSON test counts on these figures for its offset and length.
bool OnePartition(const std::string& path)
{
    return MakeSfdiskImage(path, 8 * kMiB, "label: dos\nstart=2048, size=4096, type=c\n");
}

// With position 0, rfind can match only at the very start, so nothing further in is searched. An
// empty start matches every text, which is why callers expecting no text compare with ""
// themselves.
bool StartsWith(const std::string& text, const std::string& start)
{
    return text.rfind(start, 0) == 0;
}

TEST(FrontEndScripts, OptionWordsAnswerWithoutStartingAMachine)
{
    MachineSession m;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* outStart;  // "" : nothing on standard output
        const char* errStart;  // "" : nothing on standard error
    };
    // Help wins even when mount arguments follow it, and --read-only with a letter but no image is
    // refused instead of being taken for an eject of E:.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: tarnvale", ""},
        {{"-h"}, 0, "Usage: tarnvale", ""},
        {{"/?"}, 0, "Usage: tarnvale", ""},
        {{"--help", "E:", "/img"}, 0, "Usage: tarnvale", ""},
        {{"--version"}, 0, "tarnvale 1.2.2013.1015\n", ""},
        {{"--bogus"}, 3, "", "tarnvale: unknown option: --bogus\n"},
        {{"--read-only", "E:"}, 3, "", "tarnvale: --read-only needs"},
    };
    for (const Case& c : cases) {
        TarnvaleRun run = m.Tarnvale(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0];
        EXPECT_EQ(run.out.rfind(c.outStart, 0), 0u) << c.args[0] << ": " << run.out;
        // An empty expected start passes the prefix check above for any output, so silence has to
        // be checked on its own.
        if (c.outStart[0] == '\0') {
            EXPECT_EQ(run.out, "") << c.args[0];
        }
        EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << c.args[0] << ": " << run.err;
        if (c.errStart[0] == '\0') {
            EXPECT_EQ(run.err, "") << c.args[0];
        }
        EXPECT_TRUE(run.boxes.empty()) << c.args[0];
    }
    // No machine was booted: its root was never even made.
    EXPECT_FALSE(std::filesystem::exists(m.Root())) << "a machine started";
}

TEST(FrontEndScripts, ExitStatusOutputAndReasonLines)
{
    MachineSession m;
    const std::string work = m.Work();
    ASSERT_TRUE(OnePartition(work + "/rel.img"));
    ASSERT_TRUE(OnePartition(work + "/other.img"));
    // Two partitions need two letters, which lets one mount succeed in part: the first binds at Y:
    // and the second finds no letter.
    ASSERT_TRUE(MakeSfdiskImage(work + "/two.img", 16 * kMiB,
                                "label: dos\nstart=2048, size=4096, type=c\nstart=8192, size=4096, type=c\n"));
    // One MiB of zeros has no boot record signature, so the file opens but holds no partition
    // table.
    ASSERT_EQ(RunShell("truncate -s 1M " + Quote(work + "/zeros.img")).status, 0);
    std::filesystem::create_directories(work + "/folder.img");
    std::filesystem::create_directories(work + "/sub");

    // The status tells how far a command got. For "E:" with "Q:", E: is ejected and Q: has no
    // drive, so it is 2; "Q:" alone achieves nothing, so it is 1.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;        // standard output, whole
        std::string errStart;   // the first reason line ("" : none)
    };
    // In order: each case sees the drives the ones before it left.
    const std::vector<Case> cases = {
        // Relative paths are made absolute, "." and ".." resolved.
        {{"E:", "rel.img"}, 0, "E:\t1\t" + work + "/rel.img\n", ""},
        {{"E:", "rel.img"}, 0, "", ""},  // already mounted: nothing to do
        {{"F:", "./sub/../other.img"}, 0, "F:\t1\t" + work + "/other.img\n", ""},
        {{"G:", "missing.img"}, 1, "", "tarnvale: " + work + "/missing.img: file not found\n"},
        {{"G:", "folder.img"}, 1, "", "tarnvale: " + work + "/folder.img: the file is a folder\n"},
        {{"G:", "zeros.img"}, 1, "", "tarnvale: " + work + "/zeros.img: no partition table"},
        // Y: takes the first partition; no letter after it is free.
        {{"Y:", "two.img"}, 2, "Y:\t1\t" + work + "/two.img\n", "tarnvale: Y: the drive letter is in use\n"},
        {{"Q:"}, 1, "", "tarnvale: Q: no drive at this letter\n"},
        {{"E:", "Q:"}, 2, "", "tarnvale: Q: no drive at this letter\n"},
        {{"F:", "Y:"}, 0, "", ""},
        // A takeover names the volume it did not find, not the letter it took.
        {{"X:", "Q:\\"}, 1, "", "tarnvale: Q:\\: no local volume to take over (no volume at this letter)\n"},
        {{"--bogus", "E:"}, 3, "", "tarnvale: unknown option: --bogus\n"},
    };
    for (const Case& c : cases) {
        TarnvaleRun run = m.Tarnvale(c.args);
        std::string label = c.args[0] + " " + c.args.back();
        EXPECT_EQ(run.status, c.status) << label << "\n" << run.err;
        EXPECT_EQ(run.out, c.out) << label;
        // A case without a reason must be silent on both channels, including the second mount of
        // rel.img, which finds its work already done.
        if (c.errStart.empty()) {
            EXPECT_EQ(run.err, "") << label;
            EXPECT_TRUE(run.boxes.empty()) << label;
        } else {
            EXPECT_TRUE(StartsWith(run.err, c.errStart)) << label << ": " << run.err;
            // A refusal comes before anything that shows boxes.
            EXPECT_EQ(run.boxes.empty(), c.status == 3) << label << ": a reason line goes with a box";
        }
    }
    // E: went in the case that ended with status 2, which shows that the failure at Q: did not
    // undo or prevent the eject beside it.
    EXPECT_EQ(m.DefinitionOf('E'), "");
    EXPECT_EQ(m.DefinitionOf('Y'), "");
}

TEST(FrontEndScripts, AMachineThatCannotStartIsSaidOnceAndNotTakenForMissingRights)
{
    MachineSession m;
    ASSERT_TRUE(OnePartition(m.Work() + "/a.img"));
    // A root others may write: no machine starts there.
    std::filesystem::create_directories(m.Root());
    // The mode is set by chmod because the umask would take bits away from a directory as it is
    // created.
    ASSERT_EQ(::chmod(m.Root().c_str(), 0777), 0);
    TarnvaleRun run = m.Tarnvale({"E:", "a.img"});
    // The mode goes back before anything is checked, so the root does not stay open to others
    // whatever the checks find.
    ASSERT_EQ(::chmod(m.Root().c_str(), 0700), 0);
    EXPECT_EQ(run.status, 3);
    std::size_t said = 0;
    // Starting again one character after each hit counts every occurrence, so a reason printed
    // twice by either side would raise the total above two.
    for (std::size_t at = run.err.find("no machine"); at != std::string::npos; at = run.err.find("no machine", at + 1))
        ++said;
    EXPECT_EQ(said, 2u) << run.err;  // the client's reason, once, and the command's
    EXPECT_NE(run.err.find("writable by group or others"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("administrator"), std::string::npos) << run.err;
}

TEST(FrontEndScripts, ReadOnlyFileSystemNeedsAReadOnlyMount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a read-only bind mount";
    MachineSession m;
    std::string dir = m.File("images");
    std::string ro = m.File("ro");
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(ro);
    ASSERT_TRUE(OnePartition(dir + "/a.img"));
    // It takes two steps because the kernel ignores the read-only flag while it makes a bind
    // mount; only the remount applies it. The image stays writable under dir, so the refusal can
    // come only from the mount.
    if (RunShell("mount --bind " + Quote(dir) + " " + Quote(ro) + " && mount -o remount,bind,ro " + Quote(ro)).status !=
        0)
        GTEST_SKIP() << "no bind mounts here";
    // Unmounts on every way out from here, a failed ASSERT included. It is declared after m and so
    // destroyed before it, which takes the mount away before the session ends.
    struct Unmount {
        std::string at;
        ~Unmount() { (void)RunShell("umount " + Quote(at)); }
    } unmount{ro};

    TarnvaleRun run = m.Tarnvale({"E:", ro + "/a.img"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("tarnvale: E: " + ro + "/a.img: read-only file system", 0), 0u) << run.err;
    // The boxes give only their general texts; the read-only file system is named on standard
    // error alone.
    const std::vector<std::string> boxes = {"DeviceIoControl", "加载:" + ro + "/a.img到E：错误:Mount 盘符错误"};
    EXPECT_EQ(run.boxes, boxes) << "the boxes keep their texts";

    run = m.Tarnvale({"--read-only", "E:", ro + "/a.img"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "E:\t1\t" + ro + "/a.img\n");
    // Ejecting lets go of the image before the guard unmounts; a file still open there would keep
    // the mount busy.
    EXPECT_EQ(m.Tarnvale({"E:"}).status, 0);
}

TEST(FrontEndScripts, AnEjectOnAFullDiskSaysTheWriteBackFailedAndLosesNothing)
{
    // The tmpfs gives a disk of 2 MiB that can be filled quickly without touching the real one.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a small tmpfs";
    MachineSession m;
    std::string small = m.File("small");
    std::filesystem::create_directories(small);
    // A partition large enough that a write far in needs new tables.
    ASSERT_TRUE(MakeSfdiskImage(m.File("a.img"), 40 * kMiB, "label: dos\nstart=2048, type=83\n"));
    if (RunShell("mount -t tmpfs -o size=2M tmpfs " + Quote(small)).status != 0)
        GTEST_SKIP() << "no tmpfs mounts here";
    struct Unmount {
        std::string at;
        ~Unmount() { (void)RunShell("umount " + Quote(at)); }
    } unmount{small};
    const std::string krv = small + "/a.krv";
    // The 40 MiB image is nearly all zeros, so its container has to come out small enough for the
    // 2 MiB tmpfs; the test rests on that.
    ASSERT_EQ(RunShell(Quote(KRVIMG_EXE) + " convert " + Quote(m.File("a.img")) + " " + Quote(krv)).status, 0);
    ASSERT_EQ(m.Tarnvale({"E:", krv}).status, 0);
    const std::string data = m.File("data.bin");
    // Random bytes cannot be mistaken for the zeros of unwritten space when they are compared at
    // the end.
    ASSERT_EQ(RunShell("head -c 262144 /dev/urandom > " + Quote(data)).status, 0);
    // This write is made while there is still room, so it must survive the failed eject. Byte 0 of
    // the drive is byte 2048 * 512 = 1 MiB of the disk.
    ASSERT_EQ(m.Admin("write E: 0 < " + Quote(data)).status, 0);
    (void)RunShell("dd if=/dev/zero of=" + Quote(small + "/filler") + " bs=4k 2>/dev/null");
    // A write that needs new blocks and tables now fails, and leaves tables to write back.
    EXPECT_NE(m.Admin("write E: 20971520 < " + Quote(data) + " 2>/dev/null").status, 0);

    // The eject has to write the remaining tables to a disk that is still full. It must report
    // that and keep the drive, since detaching would drop what is not yet written.
    TarnvaleRun run = m.Tarnvale({"E:"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(StartsWith(run.err, "tarnvale: E: the image could not be written back")) << run.err;
    EXPECT_EQ(run.boxes, std::vector<std::string>{"UnMOunt Err:-3"}) << "the box keeps its text";
    EXPECT_EQ(m.DefinitionOf('E'), "\\Device\\TarnDisk\\TarnDisk0") << "still attached";

    // With the filler gone the same eject has room to finish, which shows that the failed one left
    // everything needed for another try.
    std::filesystem::remove(small + "/filler");
    EXPECT_EQ(m.Tarnvale({"E:"}).status, 0);
    EXPECT_EQ(RunShell(Quote(KRVIMG_EXE) + " check " + Quote(krv)).status, 0);
    // Reads the 256 KiB back from 1M, where the partition starts, and compares them with data.bin.
    // The later write at 20 MiB failed and is not expected here.
    EXPECT_EQ(RunShell(Quote(KRVIMG_EXE) + " read " + Quote(krv) + " 1M 256K | cmp - " + Quote(data)).status, 0);
}

// JSON as a script reads it: parsed by python3's json module, which
// exits 0 when the checks written in Python hold.
bool PythonAgrees(MachineSession& m, const std::string& json, const std::string& checks)
{
    const std::string file = m.File("out.json");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // python3 opens the file.
    std::ofstream(file) << json;
    // A failed assert, text that is not JSON and a missing python3 all end in a nonzero status, so
    // each of them counts as disagreement.
    return RunShell("python3 -c " + Quote("import json, sys\nd = json.load(open(sys.argv[1]))\n" + checks) + " " +
                    Quote(file))
               .status == 0;
}

TEST(FrontEndScripts, MachineDrivesAndStatusAsJson)
{
    MachineSession m;
    // Asked before any mount, so this also shows that a status query succeeds on a stopped machine
    // and does not start it.
    CommandResult stopped = m.Admin("status --json");
    ASSERT_EQ(stopped.status, 0);
    EXPECT_TRUE(PythonAgrees(m, stopped.output, "assert d['state'] == 'stopped' and d['root']")) << stopped.output;

    ASSERT_TRUE(OnePartition(m.Work() + "/a.img"));
    // The space and the non-ASCII letter test that the path comes through the command line and the
    // JSON unchanged.
    ASSERT_TRUE(OnePartition(m.Work() + "/b ü space.img"));
    ASSERT_EQ(m.Tarnvale({"E:", "a.img"}).status, 0);
    ASSERT_EQ(m.Tarnvale({"--read-only", "F:", "b ü space.img"}).status, 0);
    // Standard error is dropped so that nothing but the JSON reaches the parser.
    CommandResult drives = m.Admin("drives --json 2>/dev/null");
    ASSERT_EQ(drives.status, 0);
    const std::string work = m.Work();
    // Drives are looked up by letter, so their order in the list does not matter. Backslashes are
    // escaped twice, once for C++ and once for Python: four here stand for one in the target. E:
    // must start at byte 1048576 and be 2097152 bytes long. C: is a drive without an image, so its
    // image is null.
    EXPECT_TRUE(PythonAgrees(m, drives.output,
                             "by = {x['letter']: x for x in d}\n"
                             "e, f, c = by['E:'], by['F:'], by['C:']\n"
                             "assert e['target'] == '\\\\Device\\\\TarnDisk\\\\TarnDisk0', e\n"
                             "assert e['image'] == '" + work + "/a.img' and e['readOnly'] is False, e\n"
                             "assert e['offset'] == 2048 * 512 and e['length'] == 4096 * 512, e\n"
                             "assert f['image'] == '" + work + "/b ü space.img' and f['readOnly'] is True, f\n"
                             "assert c['image'] is None and c['type'] == 'fixed', c\n"))
        << drives.output;
    CommandResult status = m.Admin("status --json 2>/dev/null");
    ASSERT_EQ(status.status, 0);
    EXPECT_TRUE(PythonAgrees(m, status.output, "assert d['state'] == 'running' and isinstance(d['pid'], int)"))
        << status.output;

    // With standard error dropped, the usage text must have come on standard output. A wrong
    // option shows the same text but ends with status 2.
    CommandResult help = m.Admin("--help 2>/dev/null");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: tarnvale-machine", 0), 0u) << help.output;
    CommandResult wrong = m.Admin("drives --bogus");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.output.rfind("usage: tarnvale-machine", 0), 0u) << wrong.output;
}

TEST(FrontEndScripts, MachineLogIsTimestampedLinesAndFollows)
{
    MachineSession m;
    ASSERT_TRUE(OnePartition(m.Work() + "/a.img"));
    ASSERT_EQ(m.Admin("start").status, 0);
    const std::string follow = m.File("follow.txt");
    // These commands run inside one shell script, not through the session's own calls, so each
    // must be given the machine's root by hand. Each waiting loop there gives up after 200 * 0.05
    // = 10 seconds.
    const std::string machine = "TARNVALE_MACHINE=" + Quote(m.Root()) + " " + Quote(TARNVALE_MACHINE_EXE);
    // The follower runs while a mount and an eject log their lines, and ends
    // by itself when the machine stops. The loops only guard against a hang.
    CommandResult run = RunShell(
        "(" + machine + " log --follow >" + Quote(follow) + " & f=$!; " +
        "for i in $(seq 200); do grep -q 'booted' " + Quote(follow) + " && break; sleep 0.05; done; " +
        "cd " + Quote(m.Work()) + " && TARNVALE_MACHINE=" + Quote(m.Root()) + " " + Quote(TARNVALE_EXE) +
        " E: a.img >/dev/null && TARNVALE_MACHINE=" + Quote(m.Root()) + " " + Quote(TARNVALE_EXE) + " E: && " +
        "for i in $(seq 200); do grep -q 'TarnDiskCloseFile' " + Quote(follow) + " && break; sleep 0.05; done; " +
        machine + " stop >/dev/null; wait $f; echo follower=$?)");
    // The number is the follower's own exit status, passed on by wait. It also means the follower
    // has ended, so its file is complete before it is read below.
    EXPECT_NE(run.output.find("follower=0"), std::string::npos) << run.output;
    std::ifstream in(follow);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    bool open = false, close = false;
    for (const std::string& line : lines) {
        // "YYYY-MM-DD HH:MM:SS.mmm " before every line, and no line glued to another.
        ASSERT_GE(line.size(), 24u) << line;
        // The stamp takes 10 characters for the date, a space, 12 for the time and a space: 24 in
        // all, the last at index 23. The size check before this keeps these indexes inside the
        // line.
        EXPECT_TRUE(line[4] == '-' && line[10] == ' ' && line[13] == ':' && line[19] == '.' && line[23] == ' ')
            << line;
        // STATUS_SUCCESS has 14 characters, so in a line of 60 it must begin at 46. Two lines run
        // together would put the first one earlier. A line without it compares npos with npos and
        // passes.
        EXPECT_EQ(line.find("STATUS_SUCCESS", 24), line.find("STATUS_SUCCESS", 24) == std::string::npos
                                                          ? std::string::npos
                                                          : line.size() - 14)
            << "a line ends after its status: " << line;
        open = open || line.find("KRV TarnDisk: TarnDiskOpenFile STATUS_SUCCESS") != std::string::npos;
        close = close || line.find("KRV TarnDisk: TarnDiskCloseFile STATUS_SUCCESS") != std::string::npos;
    }
    EXPECT_TRUE(open && close) << "the follower saw the mount and the eject";
}

TEST(FrontEndScripts, AWindowWithoutAUsableDisplaySaysSoInsteadOfAborting)
{
#ifndef TARNVALE_WINDOW
    GTEST_SKIP() << "built without the window";
#else
    MachineSession m;
    // A display number whose X server socket does not exist.
    int number = 900;
    // An X server for display N listens on the socket XN in this directory, so the first number
    // without one has no local server behind it.
    while (number < 999 && std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    // QT_QPA_PLATFORM is cleared because it could choose a Qt platform that needs no display, and
    // the window would then open. The two prefixes cover no display named at all and one named
    // that nobody serves.
    const std::string none = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";
    const std::string missing = "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:" + std::to_string(number);
    for (const std::string& prefix : {none, missing}) {
        // Without arguments the command opens its window, so this run needs a display.
        TarnvaleRun run = m.Tarnvale({}, prefix);
        EXPECT_EQ(run.status, 1) << prefix << ": " << run.err;
        EXPECT_EQ(run.err.rfind("tarnvale: no display for the window (", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("xvfb-run"), std::string::npos) << run.err;
        EXPECT_TRUE(run.boxes.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(m.Root())) << "nothing was done: no machine started";
#endif
}

} // namespace
