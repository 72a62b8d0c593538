// Running programs from a test.
#include "run_program.h"

#include <sys/wait.h>

#include <cstdio>

// Runs shell command lines with popen, collects their output until it ends and turns the wait
// status into an exit status; Quote makes text fit for such a line.
std::string Quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

CommandResult RunShell(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool HaveTool(const std::string& name)
{
    return RunShell("PATH=\"$PATH:/sbin:/usr/sbin\" command -v " + name + " >/dev/null").status == 0;
}
