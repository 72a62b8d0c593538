// The container code on one host side (built once per side: posix, nt,
// win32), checked against krvimg, the POSIX tool, as the peer: what the side
// writes, the tool reads and checks, and the other way round; and the
// transfer results the side reports where the sides differ by design.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "container_side.h"
#include "krvh.h"
#include "krvh_host.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_bytes.h"

namespace {

// Replaces whatever the path held. An empty vector still leaves a file of length zero, which is
// enough for side::Open, as that opens existing files only.
void Store(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, so a missing result shows up as a failed
// comparison.
std::vector<unsigned char> Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The arguments are passed on as shell text: callers may redirect with < and >, and must Quote
// each path themselves.
CommandResult Krvimg(const std::string& arguments) { return RunShell(Quote(KRVIMG_EXE) + " " + arguments); }

// The side is started once for the program: a machine or a kernel boot per
// test would only repeat itself.
class SideTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        // Without a folder the side is not started at all; started_ then stays false and SetUp
        // fails each test.
        started_ = !dir_->Path().empty() && side::Start(dir_->Path());
    }
    static void TearDownTestSuite() {
        // The side stops before its folder is deleted, since it may keep state below that folder.
        if (started_) side::Stop();
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(started_) << side::kName << " side did not start"; }

    static std::string File(const std::string& name) { return dir_->File(name); }

    static TempDir* dir_;
    static bool started_;
};
TempDir* SideTest::dir_ = nullptr;
bool SideTest::started_ = false;

// An open container on the side, in the driver's manner: a mount for
// writing starts a new generation, and its end writes the ModifyTag map and
// the tables back before the container goes.
struct SideContainer {
    // Opening the file or the container may fail; rw then stays nullptr, so a test must check it
    // before use. The file may be open even so, and the destructor closes it.
    SideContainer(const std::string& path, bool writable, ULONG flags, ULONG limit = 0) : writable(writable) {
        file = side::Open(path, writable);
        if (file != nullptr) rw = KRVH_Img_Create(file, 0, limit, flags);
        if (rw == nullptr) return;
        // A container being created has no earlier generation to set apart, so only a writable
        // mount of an existing one gets a new tag.
        if (writable && (flags & KRVH_FLAG_EXISTING)) (void)rw->Image->NewModifyTag();
        rw->ZeroFill = 1;
    }
    // The order matters: the map is built while the container is still open, Flush follows it, and
    // the file is closed last because rw works on it. Failures are reported with EXPECT, as
    // gtest's ASSERT macros cannot be used in a destructor.
    ~SideContainer() {
        if (rw != nullptr) {
            if (writable) {
                auto writer = std::make_unique<KRVH_MAP_WRITER>();
                EXPECT_EQ(BuildModifyTagMap(writer.get(), rw), 0);
                EXPECT_EQ(rw->Flush(), 0);
            }
            KRVH_Img_Destroy(rw);
        }
        side::Close(file);
    }
    bool writable;
    KRVH_FILE file = nullptr;
    KRVH_IMG_RW* rw = nullptr;
};

TEST_F(SideTest, WhatTheToolWroteTheSideReadsAndWhatTheSideWroteTheToolReads) {
    const std::string path = File("peer.krv");
    ASSERT_EQ(Krvimg("create " + Quote(path) + " 16M --force").status, 0);
    const auto first = Pattern(1 << 20, 1);
    Store(File("first.bin"), first);
    ASSERT_EQ(Krvimg("write " + Quote(path) + " 1048576 < " + Quote(File("first.bin"))).status, 0);

    // 300 sectors from sector 4000 cross block borders.
    const auto second = Pattern(300 * 512, 2);
    {
        SideContainer open(path, true, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING);
        ASSERT_NE(open.rw, nullptr) << side::kName;
        // The 0xEE fill keeps a read that reports success but leaves the buffer untouched from
        // passing; the zero check below depends on it even more.
        std::vector<unsigned char> got(first.size(), 0xEE);
        // Sector 2048 is byte 1048576 (2048 * 512), the offset the tool wrote to.
        ASSERT_EQ(open.rw->Read(nullptr, 2048, 0, got.data(), static_cast<LONG>(got.size())),
                  static_cast<LONG>(got.size()));
        EXPECT_EQ(got, first);
        std::vector<unsigned char> empty(64 * 512, 0xEE);
        // Sectors 20000 to 20063 lie inside the 16 MiB disk (32768 sectors) but were written by
        // neither side, so they must read as zeros.
        ASSERT_EQ(open.rw->Read(nullptr, 20000, 0, empty.data(), static_cast<LONG>(empty.size())),
                  static_cast<LONG>(empty.size()));
        EXPECT_EQ(empty, std::vector<unsigned char>(empty.size(), 0));
        // The tool's data fills sectors 2048 to 4095, so this write replaces its last 96 sectors
        // and runs 204 sectors past it.
        ASSERT_EQ(open.rw->Write(nullptr, 4000, 0, second.data(), static_cast<LONG>(second.size())),
                  static_cast<LONG>(second.size()));
    }
    // The block above has ended, so the container is written back and closed before the tool opens
    // the file.
    const CommandResult check = Krvimg("check " + Quote(path));
    EXPECT_EQ(check.status, 0) << check.output;
    ASSERT_EQ(Krvimg("read " + Quote(path) + " " + std::to_string(4000 * 512) + " " +
                     std::to_string(second.size()) + " > " + Quote(File("second.bin")))
                  .status,
              0);
    EXPECT_EQ(Load(File("second.bin")), second);
}

TEST_F(SideTest, AContainerMadeOnTheSideChecksCleanWithTheTool) {
    const std::string path = File("made.krv");
    Store(path, {});
    constexpr ULONG kSectors = 8 * 2048;  // 8 MiB
    const auto data = Pattern(128 * 1024, 3);
    {
        // The limit is the last sector number, not a count: 16383 for 16384 sectors, which the
        // tool must report as 8388608 bytes.
        SideContainer made(path, true, KRVH_FLAG_CREATE | KRVH_FLAG_MOUNT, kSectors - 1);
        ASSERT_NE(made.rw, nullptr) << side::kName;
        // 128 KiB is 256 sectors, so the write ends exactly on the last sector, 16383.
        ASSERT_EQ(made.rw->Write(nullptr, kSectors - 256, 0, data.data(), static_cast<LONG>(data.size())),
                  static_cast<LONG>(data.size()));
    }
    const CommandResult check = Krvimg("check " + Quote(path));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(Krvimg("info " + Quote(path)).output.find("8388608"), std::string::npos);
    ASSERT_EQ(Krvimg("read " + Quote(path) + " " + std::to_string((kSectors - 256) * 512ull) + " " +
                     std::to_string(data.size()) + " > " + Quote(File("made.bin")))
                  .status,
              0);
    EXPECT_EQ(Load(File("made.bin")), data);
}

TEST_F(SideTest, TransferResultsAreTheSidesOwn) {
    const std::string path = File("raw.bin");
    const auto bytes = Pattern(4096, 4);
    Store(path, bytes);
    std::vector<unsigned char> buffer(4096, 0);

    KRVH_FILE reader = side::Open(path, false);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(KrvhHostRead(reader, 0, buffer.data(), 4096), 4096);
    EXPECT_EQ(buffer, bytes);
    // Only 2048 of the 4096 bytes asked for are left in the file from here.
    EXPECT_EQ(KrvhHostRead(reader, 2048, buffer.data(), 4096), side::kResults.cutShortRead);
    // Only the first half is compared, because a side may report the full 4096 although the file
    // held just 2048 more bytes.
    EXPECT_EQ(std::memcmp(buffer.data(), bytes.data() + 2048, 2048), 0);
    EXPECT_EQ(KrvhHostRead(reader, 4096, buffer.data(), 4096), side::kResults.readAtEnd);
    // The buffer now starts with the file's second half, so a write that got through would put
    // other data at offset 0 for the comparison below to find.
    EXPECT_EQ(KrvhHostWrite(reader, 0, buffer.data(), 512), side::kResults.refusedWrite);
    // The nt and win32 sides open files with read sharing only, so the reader has to be closed
    // before the writable open below.
    side::Close(reader);
    EXPECT_EQ(Load(path), bytes);  // the refused write changed nothing

    KRVH_FILE writer = side::Open(path, true);
    ASSERT_NE(writer, nullptr);
    const auto more = Pattern(512, 5);
    // Writing at the old end of the file extends it, from 4096 to 4608 bytes.
    EXPECT_EQ(KrvhHostWrite(writer, 4096, more.data(), 512), 512);
    EXPECT_EQ(KrvhHostFlush(writer), 0);
    side::Close(writer);
    const auto now = Load(path);
    ASSERT_EQ(now.size(), 4608u);
    EXPECT_EQ(std::vector<unsigned char>(now.begin() + 4096, now.end()), more);
}

}  // namespace
