// krvimg: create, inspect, check, convert and benchmark KRVMDISK containers.
#include "krvimg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "usage: krvimg COMMAND ...\n"
    "  create FILE SIZE [--force]        a new container of SIZE bytes (suffixes K, M, G, T)\n"
    "  info FILE [--json]                the header fields and the number of allocated blocks\n"
    "  read FILE OFFSET LENGTH           virtual disk bytes to standard output\n"
    "  write FILE OFFSET                 standard input into the virtual disk, as one mount\n"
    "  convert [--to raw|krv] [--force] IN OUT\n"
    "                                    raw image to container or container to raw image\n"
    "  check FILE                        validate the structure; exit 1 on any problem\n"
    "  map FILE                          the ModifyTag map as 'count tag' lines\n"
    "  bench [--dir DIR] [--json] [--peer qemu] [sizes]\n"
    "                                    container against raw file (and qemu-img) throughput\n"
    "OFFSET and LENGTH are byte counts, multiples of 512.\n";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

constexpr Command kCommands[] = {
    {"create", CmdCreate}, {"info", CmdInfo},   {"read", CmdRead}, {"write", CmdWrite},
    {"convert", CmdConvert}, {"check", CmdCheck}, {"map", CmdMap},   {"bench", CmdBench},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "help" || name == "--help" || name == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& c : kCommands) {
        if (name != c.name) continue;
        const int rc = c.run(args);
        // Output that never reached its file (a full disk, a closed pipe) is a
        // failure like any other.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            const int error = errno;
            return rc != 0 ? rc : Fail("standard output", std::strerror(error));
        }
        return rc;
    }
    return UsageError("unknown command '" + name + "'");
}
