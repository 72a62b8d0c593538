// A machine of a test's own: a fresh machine root (TARNVALE_MACHINE) in a
// temporary folder, for the machine that the first client call starts. At
// the end the machine is stopped, a host view that a dead machine left
// mounted is taken off, the machine's stderr.log is checked for sanitizer
// reports, and the folder is removed (a test failure when it stays).
//
// Under ctest the machine is also listed (test_listing.h) until its end: a
// test program that ends before its TestMachine does (killed at ctest's
// time-out, or crashed) leaves its machine running, and the step at the end
// of the ctest run stops it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "run_program.h"
#include "run_tool.h"
#include "temp_dir.h"
#include "test_listing.h"

class TestMachine {
public:
    struct Options {
        // Whether the root is made here (mode 0700, as the machine wants
        // it) or left for the first machine to make, as a user's first
        // start makes it.
        bool makeRoot = true;
    };

    // machineExe: the tarnvale-machine executable that clients start and
    // that takes the admin commands.
    explicit TestMachine(std::string machineExe);
    TestMachine(std::string machineExe, Options options);
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    // False when the folder could not be made.
    [[nodiscard]] bool Ready() const { return !root_.empty(); }
    [[nodiscard]] const std::string& Root() const { return root_; }
    [[nodiscard]] const std::string& Exe() const { return exe_; }
    // The folder that holds the root, and a scratch file there; removed
    // with it. Its mode is 0755, so that clients of other users reach the
    // root (whose own mode then decides).
    [[nodiscard]] const std::string& Folder() const { return dir_.Path(); }
    [[nodiscard]] std::string File(const std::string& name) const { return dir_.File(name); }
    // tarnvale-machine with an admin command line (arguments as the shell
    // splits them), for this machine's root whatever TARNVALE_MACHINE says
    // now; standard output and error together.
    CommandResult Admin(const std::string& arguments) const;
    // tarnvale-machine with an argument vector and an input, for the root
    // that TARNVALE_MACHINE names now; the streams apart.
    ToolResult Run(const std::vector<std::string>& arguments, const std::string& input = "") const;
    // Stops the machine (again harmless).
    void Stop();
    // Whether the host view is mounted at the root's "drives" folder (also
    // a dead one, whose folder no longer answers).
    [[nodiscard]] bool ViewMounted() const;
    // What a file of the root holds ("" when there is none), such as
    // "debug.log" or "stderr.log".
    [[nodiscard]] std::string RootFile(const std::string& name) const;
    // Whether the machine has ended (its lock in the root is free), after a
    // kill or a signal; waits up to 30 s (a hang guard, not a timing check).
    [[nodiscard]] bool AwaitEnd() const;

private:
    void TakeOffDeadView();

    TempDir dir_;
    std::string exe_;
    Options options_;
    std::string root_;
    // TARNVALE_MACHINE and TARNVALE_MACHINE_EXE as they were (the run's
    // guard root under ctest), given back at the end: with them unset, a
    // later call of the process would start a machine at the user's root.
    struct SavedVariable {
        static SavedVariable Of(const char* name);
        void Restore(const char* name) const;
        bool set = false;
        std::string value;
    };
    SavedVariable oldRoot_, oldExe_;
    std::unique_ptr<TestListing> listing_;  // its root and the executable that stops it
};
