// The texts of --help and --version, and the refusal of an unusable
// command line.
#include "usage.h"

#ifndef TARNVALE_FILE_VERSION_TEXT
// Writes the front-end's command-line texts: the usage goes to the stream the caller picks, the
// version to standard output and a refusal to standard error. The version is a string macro that
// the build may define; this fallback keeps the file compiling without it.
#define TARNVALE_FILE_VERSION_TEXT "unknown"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: tarnvale [--read-only] E: IMAGE   mount the image's partitions from E: on\n"
    "       tarnvale E: [F: ...]              eject the drives, in order\n"
    "       tarnvale X: 'D:\\'                 take volume D: over at X:\n"
    "       tarnvale 'D:\\' 'D:\\'              take volume D: over at its own letter\n"
    "       tarnvale [debug]                  the main window (debug: keep the driver file)\n"
    "       tarnvale --help | -h | /?         this text\n"
    "       tarnvale --version                the program's version\n"
    "\n"
    "Options (before the other arguments):\n"
    "  --read-only   attach the image's partitions read-only\n"
    "\n"
    "A mount prints one line per attached partition: LETTER: TAB PARTITION TAB IMAGE.\n"
    "Exit status: 0 done (every partition attached, every drive ejected, or the image\n"
    "already mounted); 1 nothing attached or ejected; 2 partly done; 3 refused before\n"
    "starting (unusable arguments, no administrator rights, no machine).\n";

} // namespace

void PrintUsage(std::FILE* out)
{
    // fputs prints the text as it stands, so a percent sign added to kUsage needs no doubling.
    std::fputs(kUsage, out);
}

void PrintVersion()
{
    std::printf("tarnvale %s\n", TARNVALE_FILE_VERSION_TEXT);
}

void PrintRefusal(const char* reason, const char* word)
{
    // A null or empty word also drops its colon: the reason "no machine" alone gives "tarnvale: no
    // machine".
    if (word != nullptr && word[0] != '\0')
        std::fprintf(stderr, "tarnvale: %s: %s\n", reason, word);
    else
        std::fprintf(stderr, "tarnvale: %s\n", reason);
    std::fputs("Try 'tarnvale --help'.\n", stderr);
}
