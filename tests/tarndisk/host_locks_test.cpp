// Share modes as host advisory locks, checked against QEMU's own image
// locking with qemu-io in both directions: an image the driver holds for
// writing refuses qemu's writers, and an image qemu holds for writing
// refuses the attach (which does not share writing), while openers that
// share what the other holds go on. qemu-io itself shares everything it
// holds, so its readers and openers that share writing are not blocked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver_harness.h"
#include "run_program.h"
#include "run_tool.h"

namespace tarndisk_test {
namespace {

// qemu-io with one command on the raw image; its exit status.
int QemuIo(const fs::path& image, const std::string& options, const std::string& command)
{
    return RunShell("qemu-io " + options + " -f raw -c " + Quote(command) + " " + Quote(image.string()) +
                    " >/dev/null")
        .status;
}

// An interactive qemu-io that holds the image open until it is ended.
class QemuHolder {
public:
    explicit QemuHolder(const fs::path& image) : qemu_({"qemu-io", "-f", "raw", image.string()})
    {
        // Once it answers a command the image is open and locked.
        qemu_.Write("length\n");
        // "4194304" or "4 MiB": the answer is the first line with a digit
        // (a qemu-io that ended gives empty lines).
        for (int lines = 0; lines < 20 && output.find_first_of("0123456789") == std::string::npos; ++lines)
            output += qemu_.ReadLine() + "\n";
    }
    ~QemuHolder() { (void)End(); }
    int End()
    {
        qemu_.Write("quit\n");
        return qemu_.Wait();
    }
    std::string output;

private:
    HeldTool qemu_;
};

class HostLocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveTool("qemu-io")) GTEST_SKIP() << "qemu-io is not installed";
        machine.Start(2);
        image = machine.Scratch() / "disk.img";
        MakePatternFile(image, 4 << 20);
        device = client.OpenDevice(0);
    }
    void TearDown() override
    {
        if (device != nullptr) (void)client.Close(device);
    }
    NTSTATUS OpenAndClose(ACCESS_MASK access, ULONG share)
    {
        HANDLE h = nullptr;
        NTSTATUS s = client.Open(tarn::kernel::Utf16(ObjectName(image)), access, share, &h);
        if (h != nullptr) (void)client.Close(h);
        return s;
    }

    DriverMachine machine;
    Client client;
    fs::path image;
    HANDLE device = nullptr;
};

TEST_F(HostLocks, AnAttachedImageRefusesQemuWriters)
{
    ASSERT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(image)), STATUS_SUCCESS);
    EXPECT_NE(QemuIo(image, "", "write 0 512"), 0) << "qemu-io may not write an attached image";
    EXPECT_EQ(QemuIo(image, "-r", "read 0 512"), 0) << "a reader that shares writing goes on";
    EXPECT_EQ(SectorStamp(ReadHostFile(image, 0, 512).data()), 0u);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
    EXPECT_EQ(QemuIo(image, "", "write 0 512"), 0) << "detached, the image is free";
}

TEST_F(HostLocks, SharingReadAndWriteLetsQemuWrite)
{
    HANDLE h = nullptr;
    ASSERT_EQ(client.Open(tarn::kernel::Utf16(ObjectName(image)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &h),
              STATUS_SUCCESS);
    EXPECT_EQ(QemuIo(image, "", "write 0 512"), 0);
    (void)client.Close(h);
    ASSERT_EQ(client.Open(tarn::kernel::Utf16(ObjectName(image)), GENERIC_READ, FILE_SHARE_READ, &h), STATUS_SUCCESS);
    EXPECT_NE(QemuIo(image, "", "write 0 512"), 0) << "a reader that does not share writing keeps writers out";
    (void)client.Close(h);
}

TEST_F(HostLocks, AnImageQemuHoldsForWritingIsNotAttached)
{
    {
        QemuHolder qemu(image);
        ASSERT_NE(qemu.output.find_first_of("0123456789"), std::string::npos) << qemu.output;
        EXPECT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(image)), STATUS_SHARING_VIOLATION);
        EXPECT_EQ(client.Attach(device, 4 << 20, 0, true, ObjectName(image)), STATUS_SHARING_VIOLATION)
            << "the driver's read-only open does not share writing either";
        EXPECT_EQ(OpenAndClose(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), STATUS_SUCCESS)
            << "a reader that shares writing is not blocked";
        EXPECT_EQ(OpenAndClose(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE), STATUS_SUCCESS)
            << "a writer that shares writing beside qemu's, which shares it too";
        EXPECT_EQ(OpenAndClose(GENERIC_READ, FILE_SHARE_READ), STATUS_SHARING_VIOLATION)
            << "a reader that keeps writers out";
        EXPECT_EQ(qemu.End(), 0);
    }
    EXPECT_EQ(client.Attach(device, 4 << 20, 0, false, ObjectName(image)), STATUS_SUCCESS);
    ASSERT_EQ(client.Detach(device), STATUS_SUCCESS);
}

}  // namespace
}  // namespace tarndisk_test
