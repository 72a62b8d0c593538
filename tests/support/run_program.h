// Running programs from a test: a shell command line with its output
// captured, and whether a tool is there at all.
#pragma once

#include <string>

struct CommandResult {
    int status = -1;     // exit status, -1 when it did not run or exit normally
    std::string output;  // standard output and standard error together
};

// Runs a shell command line; its output is captured.
CommandResult RunShell(const std::string& command);

// Whether a program is on PATH (or in /sbin, /usr/sbin).
[[nodiscard]] bool HaveTool(const std::string& name);

// Shell quoting for a path or an argument.
[[nodiscard]] std::string Quote(const std::string& text);
