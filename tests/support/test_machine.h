// A machine of a test's own: a fresh machine root (TARNVALE_MACHINE) in a
// temporary folder, for the machine that the first client call starts; the
// machine is stopped and the folder removed when the object goes.
#pragma once

#include <string>

#include "run_program.h"
#include "temp_dir.h"

class TestMachine {
public:
    // machineExe: the tarnvale-machine executable that clients start and
    // that takes the admin commands.
    explicit TestMachine(std::string machineExe);
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    // False when the folder could not be made.
    [[nodiscard]] bool Ready() const { return !root_.empty(); }
    [[nodiscard]] const std::string& Root() const { return root_; }
    // The folder that holds the root, and a scratch file there; removed
    // with it.
    [[nodiscard]] const std::string& Folder() const { return dir_.Path(); }
    [[nodiscard]] std::string File(const std::string& name) const { return dir_.File(name); }
    // tarnvale-machine with an admin command line (arguments as the shell splits them).
    CommandResult Admin(const std::string& arguments) const;
    // Stops the machine (again harmless).
    void Stop();

private:
    TempDir dir_;
    std::string exe_;
    std::string root_;
};
