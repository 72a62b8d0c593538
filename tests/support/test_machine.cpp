// A machine of a test's own.
#include "test_machine.h"

#include <cstdlib>
#include <filesystem>

TestMachine::TestMachine(std::string machineExe) : exe_(std::move(machineExe))
{
    if (dir_.Path().empty())
        return;
    const std::string root = dir_.File("machine");
    std::error_code error;
    // Clients of other users (tests that run a program as another user)
    // must reach the root through this folder.
    std::filesystem::permissions(dir_.Path(), std::filesystem::perms(0755), error);
    std::filesystem::create_directory(root, error);
    // The machine refuses a root that others may write.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, error);
    if (error)
        return;
    root_ = root;
    setenv("TARNVALE_MACHINE", root_.c_str(), 1);
    setenv("TARNVALE_MACHINE_EXE", exe_.c_str(), 1);
}

TestMachine::~TestMachine()
{
    Stop();
    if (!root_.empty())
        unsetenv("TARNVALE_MACHINE");
}

CommandResult TestMachine::Admin(const std::string& arguments) const
{
    return RunShell(Quote(exe_) + " " + arguments);
}

void TestMachine::Stop()
{
    if (!root_.empty())
        (void)Admin("stop");
}
