// Running a program by its argument vector (no shell) with an input, and
// collecting what it prints on each stream; and a child that keeps a file
// open. Safe in a test process that runs threads (FUSE, the kernel).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct ToolResult {
    int exitCode = -1;  // -1: did not run or died of a signal
    std::string out;
    std::string err;
};

// Runs argv (PATH lookup, with /usr/sbin and /sbin added) with `input` on
// its standard input; MTOOLS_SKIP_CHECK is set so mtools take any image.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "");

// A child whose standard output is a pipe that is not read: a tool that
// writes more than a pipe holds stays blocked with its files open.
class BlockedTool {
public:
    explicit BlockedTool(const std::vector<std::string>& argv);
    ~BlockedTool();
    BlockedTool(const BlockedTool&) = delete;
    BlockedTool& operator=(const BlockedTool&) = delete;
    // Reads the first bytes the tool wrote (so it has surely opened its input).
    [[nodiscard]] std::string FirstOutput(size_t bytes);
    // Drains the rest of the output and waits for the exit. Its exit code.
    int Finish();

private:
    pid_t pid_ = -1;
    int out_ = -1;
};
