// A machine of its own for one end-to-end test: a TestMachine whose root
// the first machine makes (as a user's first start makes it), a working
// directory for the front-end (where its autorun.ini lands), runs of the
// tarnvale executable with its message boxes recorded, and the machine's
// admin commands. At the end the machine is stopped and checked, and its
// folder removed (see test_machine.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk_images.h"
#include "test_machine.h"

struct TarnvaleRun {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<std::string> boxes;  // message box texts, in order
};

class MachineSession {
public:
    MachineSession();
    ~MachineSession();
    MachineSession(const MachineSession&) = delete;
    MachineSession& operator=(const MachineSession&) = delete;

    [[nodiscard]] const std::string& Root() const { return machine_.Root(); }
    [[nodiscard]] const std::string& Work() const { return work_; }
    [[nodiscard]] std::string File(const std::string& name) const { return machine_.File(name); }

    // Runs build/bin/tarnvale with args in the working directory; prefix is a
    // command that runs it (such as setpriv to run it as another user).
    TarnvaleRun Tarnvale(const std::vector<std::string>& args, const std::string& prefix = "");
    // Runs tarnvale-machine with an admin command line.
    CommandResult Admin(const std::string& arguments);
    // The bytes of a drive letter's volume, through "tarnvale-machine read".
    std::vector<std::uint8_t> ReadVolume(char letter, std::uint64_t offset, std::size_t length);
    // The definition in force for a letter ("" when none), from "drives".
    std::string DefinitionOf(char letter);
    // Adds a volume backed by a host file (type fixed, removable, cdrom, remote).
    bool AddFileVolume(char letter, const std::string& path, const std::string& type = "fixed");
    // The recorded boxes of the last Tarnvale run, parsed.
    static std::vector<std::string> ParseBoxes(const std::string& recording);

private:
    TestMachine machine_;
    std::string work_;
};
