// The texts of --help and --version, and the refusal of an unusable
// command line; none of them touches the machine.
#pragma once

#include <cstdio>

// The usage text, to out.
void PrintUsage(std::FILE* out);
// "tarnvale VERSION", to standard output.
void PrintVersion();
// "tarnvale: REASON[: WORD]" and a pointer to --help, to standard error.
void PrintRefusal(const char* reason, const char* word);
