// admin.h - the admin subcommands of tarnvale-machine. Each runs as a client
// of the machine (through the client library), prints plain text, one
// record per line, and returns the process exit code: 0 done, 1 failed
// (a message on standard error), 2 bad usage.
#pragma once

#include <cstdio>

namespace tarn::machine {

[[nodiscard]] int RunAdmin(int argc, char** argv);
// The usage text: on standard error for a command line that cannot be
// used, on standard output for --help.
void PrintUsage(std::FILE* out = stderr);

}  // namespace tarn::machine
