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
    explicit QemuHolder(const fs::path& image)
    {
        (void)signal(SIGPIPE, SIG_IGN);  // a qemu-io that ended early must not end the test
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[1]);
            close(out[0]);
            execlp("qemu-io", "qemu-io", "-f", "raw", image.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        // Once it answers a command the image is open and locked.
        const char ask[] = "length\n";
        (void)!write(input_, ask, sizeof ask - 1);
        std::string seen;
        char c;
        // "4194304" or "4 MiB": the answer ends with a line feed after a digit.
        while (read(output_, &c, 1) == 1) {
            seen += c;
            if (c == '\n' && seen.find_first_of("0123456789") != std::string::npos) break;
        }
        output = seen;
    }
    ~QemuHolder() { End(); }
    int End()
    {
        if (pid_ <= 0) return -1;
        const char quit[] = "quit\n";
        (void)!write(input_, quit, sizeof quit - 1);
        close(input_);
        close(output_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output;

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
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
