// A machine of a test's own.
#include "test_machine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>


TestMachine::TestMachine(std::string machineExe) : TestMachine(std::move(machineExe), Options{}) {}

TestMachine::TestMachine(std::string machineExe, Options options) : exe_(std::move(machineExe)), options_(options)
{
    if (dir_.Path().empty())
        return;
    const std::string root = dir_.File("machine");
    std::error_code error;
    // Clients of other users (tests that run a program as another user)
    // must reach the root through this folder.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755), error);
    if (options_.makeRoot) {
        std::filesystem::create_directory(root, error);
        // The machine refuses a root that others may write.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, error);
    }
    if (error)
        return;
    root_ = root;
    oldRoot_ = SavedVariable::Of("TARNVALE_MACHINE");
    oldExe_ = SavedVariable::Of("TARNVALE_MACHINE_EXE");
    setenv("TARNVALE_MACHINE", root_.c_str(), 1);
    setenv("TARNVALE_MACHINE_EXE", exe_.c_str(), 1);
    listing_ = std::make_unique<TestListing>(std::vector<std::pair<std::string, std::string>>{{"root", root_},
                                                                                             {"exe", exe_}});
}

TestMachine::~TestMachine()
{
    if (root_.empty())
        return;
    Stop();
    TakeOffDeadView();
    // A sanitizer build of the machine reports into its stderr.log, as a
    // machine that a client started has no terminal.
    const std::string log = RootFile("stderr.log");
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    std::error_code error;
    std::filesystem::remove_all(dir_.Path(), error);
    EXPECT_FALSE(error) << "the machine's folder stays: " << error.message();
    oldRoot_.Restore("TARNVALE_MACHINE");
    oldExe_.Restore("TARNVALE_MACHINE_EXE");
    listing_.reset();
}


TestMachine::SavedVariable TestMachine::SavedVariable::Of(const char* name)
{
    const char* value = getenv(name);
    return {value != nullptr, value ? value : ""};
}

void TestMachine::SavedVariable::Restore(const char* name) const
{
    if (set)
        setenv(name, value.c_str(), 1);
    else
        unsetenv(name);
}

CommandResult TestMachine::Admin(const std::string& arguments) const
{
    return RunShell("TARNVALE_MACHINE=" + Quote(root_) + " " + Quote(exe_) + " " + arguments);
}

ToolResult TestMachine::Run(const std::vector<std::string>& arguments, const std::string& input) const
{
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunTool(argv, input);
}

void TestMachine::Stop()
{
    if (!root_.empty())
        (void)Admin("stop");
}

bool TestMachine::ViewMounted() const
{
    const std::string drives = root_ + "/drives";
    struct stat self {}, parent {};
    if (lstat(drives.c_str(), &self) != 0)
        return errno == ENOTCONN;  // a dead view is still mounted
    if (lstat(root_.c_str(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev;
}

std::string TestMachine::RootFile(const std::string& name) const
{
    std::ifstream in(root_ + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool TestMachine::AwaitEnd() const
{
    // The machine holds the lock while it runs; it goes with its last
    // descriptor.
    int lock = open((root_ + "/machine.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0)
        return false;
    bool free = false;
    for (int i = 0; i < 600 && !(free = flock(lock, LOCK_EX | LOCK_NB) == 0); ++i)
        usleep(50 * 1000);
    close(lock);
    return free;
}

void TestMachine::TakeOffDeadView()
{
    // The stop answers before the machine has quite ended; its view goes
    // with it. One that stays (a machine that died) is taken off here.
    for (int i = 0; i < 100 && ViewMounted(); ++i)
        usleep(100 * 1000);
    if (!ViewMounted())
        return;
    const std::string drives = root_ + "/drives";
    if (umount2(drives.c_str(), MNT_DETACH) != 0)
        (void)RunShell("fusermount3 -u -z " + Quote(drives));
}
