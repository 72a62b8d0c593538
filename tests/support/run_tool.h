// Running a program by its argument vector (no shell) with an input, and
// collecting what it prints on each stream; a child that keeps a file
// open; and a child the test talks to line by line. Safe in a test process
// that runs threads (FUSE, the kernel).
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// Variables set for a child, each replacing one of its name in the test's
// environment.
using ToolEnvironment = std::vector<std::pair<std::string, std::string>>;

struct ToolResult {
    int exitCode = -1;  // -1: did not run or died of a signal
    std::string out;
    std::string err;
};

// Runs argv (PATH lookup, with /usr/sbin and /sbin added) with `input` on
// its standard input; MTOOLS_SKIP_CHECK is set so mtools take any image.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "",
                   const ToolEnvironment& env = {});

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

// A child whose standard input and output are pipes of the test's (its
// standard error is the test's own): a program that answers line by line,
// or holds something until its input ends. The destructor kills one that
// is still running (it may be stuck in a request a failed test left);
// a test that wants its end calls Wait.
class HeldTool {
public:
    explicit HeldTool(const std::vector<std::string>& argv, const ToolEnvironment& env = {});
    ~HeldTool();
    HeldTool(const HeldTool&) = delete;
    HeldTool& operator=(const HeldTool&) = delete;

    // Its process id; -1 when it did not start or has been waited for.
    [[nodiscard]] pid_t Pid() const { return pid_; }
    // Sends it a signal while it runs (never to a process id of -1, which
    // would reach every process the test may signal).
    void Kill(int signal);
    // The next line of its output without the line feed; what came before
    // the end of the output, or before 60 s without output (a hang guard).
    [[nodiscard]] std::string ReadLine();
    // The rest of its output (same guard between reads).
    [[nodiscard]] std::string ReadRest();
    // Sends text to its standard input.
    void Write(const std::string& text);
    // Ends its input: a program that holds until then goes on to its end.
    void CloseInput();
    // Closes its input and waits for the exit: its exit code, 128 + the
    // signal that ended it, or -1 when it did not start (again: the same).
    int Wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
};
