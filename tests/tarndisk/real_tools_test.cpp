// A FAT file system that mkfs.fat and mtools built, copied through a
// TarnDisk drive onto a container and back out with `krvimg convert`, must
// still pass fsck.fat and hold its file; and a raw FAT image served by the
// driver reads back byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "driver_harness.h"
#include "run_program.h"

namespace tarndisk_test {
namespace {

bool Shell(const std::string& command) { return RunShell("(" + command + ") >/dev/null").status == 0; }

TEST(RealTools, FatImageSurvivesTheTripThroughAContainerDrive)
{
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mtype"}) {
        if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    DriverMachine machine;
    machine.Start(2);
    const fs::path fat = machine.Scratch() / "fat.img";
    const fs::path note = machine.Scratch() / "note.txt";
    const fs::path container = machine.Scratch() / "fat.krv";
    const fs::path back = machine.Scratch() / "back.img";
    constexpr LONGLONG kBytes = 16 << 20;
    std::ofstream(note) << "served by TarnDisk\n";
    ASSERT_TRUE(Shell("mkfs.fat -C '" + fat.string() + "' 16384"));
    ASSERT_TRUE(Shell("mcopy -i '" + fat.string() + "' '" + note.string() + "' ::/NOTE.TXT"));
    MakeContainer(container, static_cast<ULONG>(kBytes / 512));

    Client client;
    HANDLE raw = client.OpenDevice(0);
    HANDLE krv = client.OpenDevice(1);
    ASSERT_EQ(client.Attach(raw, kBytes, 0, false, ObjectName(fat)), STATUS_SUCCESS);
    ASSERT_EQ(client.Attach(krv, kBytes, 0, false, ObjectName(container)), STATUS_SUCCESS);
    AlignedBuffer piece(1 << 20);
    for (LONGLONG offset = 0; offset < kBytes; offset += piece.size) {
        ULONG_PTR done = 0;
        ASSERT_EQ(client.Read(raw, offset, piece.data, static_cast<ULONG>(piece.size), &done), STATUS_SUCCESS);
        ASSERT_EQ(done, piece.size);
        ASSERT_EQ(ReadHostFile(fat, offset, piece.size), std::vector<unsigned char>(piece.data, piece.data + piece.size));
        // Only the 64 KiB blocks that hold anything go to the container.
        for (size_t at = 0; at < piece.size; at += 65536) {
            const unsigned char* block = piece.data + at;
            if (block[0] == 0 && std::memcmp(block, block + 1, 65535) == 0) continue;
            ASSERT_EQ(client.Write(krv, offset + static_cast<LONGLONG>(at), block, 65536, &done), STATUS_SUCCESS);
        }
    }
    ASSERT_EQ(client.Detach(krv), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(raw), STATUS_SUCCESS);
    (void)client.Close(raw);
    (void)client.Close(krv);

    const std::string krvimg = std::string("'") + TARNDISK_KRVIMG + "'";
    EXPECT_TRUE(Shell(krvimg + " check '" + container.string() + "'"));
    ASSERT_TRUE(Shell(krvimg + " convert --to raw '" + container.string() + "' '" + back.string() + "'"));
    EXPECT_TRUE(Shell("fsck.fat -n '" + back.string() + "'"));
    const fs::path typed = machine.Scratch() / "typed.txt";
    ASSERT_TRUE(Shell("mtype -i '" + back.string() + "' ::/NOTE.TXT > '" + typed.string() + "'"));
    std::ifstream in(typed);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "served by TarnDisk\n");
}

}  // namespace
}  // namespace tarndisk_test
