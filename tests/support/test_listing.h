// What the end of a ctest run takes down for a test program that ended
// before it could (ctest killed it at its time-out, or it crashed): a
// machine it started (TestMachine), or a host view it ran in its own
// process. Under ctest each is listed in the build's test-machines folder
// ($TARNVALE_TEST_MACHINES) for as long as its listing lives, with the test
// program's process id and start time; the step at the end of the run
// (machine_guard_stop.cmake) acts on the entries whose program has gone.
// Outside ctest (the variable unset) nothing is listed.
#pragma once

#include <string>
#include <utility>
#include <vector>

class TestListing {
public:
    // Fields of the entry, "name=value" each: "root" and "exe" for a
    // machine; "mount" and "folder" (the test's own, removed with it) for
    // a view.
    explicit TestListing(const std::vector<std::pair<std::string, std::string>>& fields);
    // Removes the entry: what it names has been taken down.
    ~TestListing();
    TestListing(const TestListing&) = delete;
    TestListing& operator=(const TestListing&) = delete;

private:
    std::string entry_;  // "" when nothing was listed
};
