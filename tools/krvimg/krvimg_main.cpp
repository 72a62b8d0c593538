// krvimg: create, inspect, check, convert and benchmark KRVMDISK containers.
#include "krvimg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef KRVIMG_VERSION
// Turns the command line into one call of a subcommand and its result into the exit status. The
// name in argv[1] is looked up in kCommands, whose entries pair a handler with its help text. Help
// and version requests are answered before any handler runs; otherwise NormaliseOutputOption
// rewrites the arguments first, so that handlers meet a single spelling of the JSON option. After
// the handler returns, standard output is flushed and tested, because a lost write must not end in
// status 0.
#define KRVIMG_VERSION "unknown"
#endif

namespace {

// The general help. It lists the same eight commands as kCommands but is separate text, so a new
// or changed command has to be edited in both places.
constexpr const char* kUsage =
    "usage: krvimg COMMAND ...\n"
    "  create FILE SIZE [--force]        a new container of SIZE bytes (suffixes K, M, G, T)\n"
    "  info FILE [--json]                the header fields, the virtual size in bytes, the allocated blocks\n"
    "  read FILE OFFSET LENGTH           virtual disk bytes to standard output\n"
    "  write FILE OFFSET                 standard input into the virtual disk, as one mount\n"
    "  convert [--to raw|krv] [--force] [-f FORMAT] [-p] IN OUT\n"
    "                                    raw image to container or container to raw image\n"
    "  check FILE [--json]               validate the structure; exit 0 clean, 2 corrupt, 3 leaks only,\n"
    "                                    1 when the check cannot run\n"
    "  map FILE                          the ModifyTag map as 'count tag' lines\n"
    "  bench [--dir DIR] [--json] [--peer qemu] [sizes]\n"
    "                                    container against raw file (and qemu-img) throughput\n"
    "OFFSET and LENGTH are byte counts, multiples of 512. --output=json is --json.\n"
    "'krvimg COMMAND --help' describes one command; 'krvimg --version' prints the version.\n";

// run receives the arguments after the command name, and its return value becomes the exit status
// unless writing standard output fails.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* usage;
};

// Searched from top to bottom by exact name. Adjacent string literals join into one usage text, so
// every line needs its own \n.
constexpr Command kCommands[] = {
    {"create", CmdCreate,
     "usage: krvimg create FILE SIZE [--force]\n"
     "A new, empty container of a SIZE-byte virtual disk (a multiple of 512; suffixes K, M, G, T\n"
     "are binary multiples; at most 4294967295 sectors).\n"
     "  --force   replace an existing FILE\n"},
    {"info", CmdInfo,
     "usage: krvimg info [--json | --output=json] FILE\n"
     "The header fields (Size in 512-byte sectors), VirtualSize (the disk's length in bytes)\n"
     "and the number of allocated blocks; --json prints one JSON object.\n"},
    {"read", CmdRead,
     "usage: krvimg read FILE OFFSET LENGTH\n"
     "LENGTH bytes of the virtual disk from OFFSET to standard output (multiples of 512);\n"
     "unwritten sectors read as zeros. The container is not changed.\n"},
    {"write", CmdWrite,
     "usage: krvimg write FILE OFFSET\n"
     "Standard input into the virtual disk at OFFSET, as one mount of the driver writes it:\n"
     "a new generation, the writes, the ModifyTag map and the write-back of tables and header.\n"},
    {"convert", CmdConvert,
     "usage: krvimg convert [--to raw|krv] [--force] [-f FORMAT] [-p] IN OUT\n"
     "A raw disk image into a sparse container, or a container into a sparse raw image; the\n"
     "direction follows IN (a valid container header: to raw) unless --to is given.\n"
     "Images of other formats (qcow2, VHD, VHDX, VMDK, VDI) are refused; -f FORMAT (a qemu-img\n"
     "format name: qcow2, vpc, vhdx, vmdk, vdi, ...) converts IN through qemu-img (Debian package\n"
     "qemu-utils). An ISO 9660 file is a raw image. -f raw takes IN as raw whatever it holds.\n"
     "  --force   replace an existing OUT\n"
     "  -p        show the progress on a terminal\n"},
    {"check", CmdCheck,
     "usage: krvimg check [--json | --output=json] FILE\n"
     "Validates the header, the block map, the tables and the ModifyTag map; prints every\n"
     "problem with its place. Exit status as qemu-img check's: 0 no problems, 2 corruption,\n"
     "3 leaked sectors only, 1 when the check cannot run (also for a command line it cannot use).\n"},
    {"map", CmdMap,
     "usage: krvimg map FILE\n"
     "The ModifyTag map as 'count tag' lines.\n"},
    {"bench", CmdBench,
     "usage: krvimg bench [--dir DIR] [--json] [--peer qemu] [--seq-size N] [--rand-disk N]\n"
     "                    [--sparse-disk N] [--ops N] [--sparse-blocks N] [--map-blocks N]\n"
     "The container against a raw file in the same folder (and, with --peer qemu, qcow2 and\n"
     "raw images through qemu-img bench): MB/s, IOPS and ratios of one run.\n"},
};

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

// --output=json (and "--output json") is --json; --output=human is the default.
bool NormaliseOutputOption(std::vector<std::string>& args, std::string& wrong) {
    // The new list is built aside and replaces args only at the end, so a refused value leaves
    // args as it was. Other arguments keep their order.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string value;
        if (args[i].rfind("--output=", 0) == 0) {
            // The prefix "--output=" is 9 characters long, so "--output=json" leaves "json".
            value = args[i].substr(9);
        } else if (args[i] == "--output" && i + 1 < args.size()) {
            // The increment consumes the value as well, so it isn't taken for a positional
            // argument. A final "--output" with nothing after it fails the bounds test above and
            // is passed on unchanged.
            value = args[++i];
        } else {
            out.push_back(args[i]);
            continue;
        }
        if (value == "json") {
            out.push_back("--json");
        } else if (value != "human") {
            // An empty value, as in "--output=", ends here too, since it is neither json nor
            // human.
            wrong = value;
            return false;
        }
    }
    args = out;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string name = argv[1];
    // A bare "help" must be answered here: the lookup below reads args[0] for "help" and relies on
    // a further argument being present.
    if (IsHelp(name) || (name == "help" && argc == 2)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (name == "--version" || name == "-V") {
        std::printf("krvimg %s\n", KRVIMG_VERSION);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // For "krvimg help check", args is {"check"} and the command looked up is "check"; otherwise
    // it is argv[1] itself.
    const std::string wanted = name == "help" ? args[0] : name;
    for (const auto& c : kCommands) {
        if (wanted != c.name) continue;
        for (const auto& a : args) {
            // With "help" the first pass already prints the usage. Otherwise a help option counts
            // at any position, even after other arguments, and the command doesn't run.
            if (name == "help" || IsHelp(a)) {
                std::fputs(c.usage, stdout);
                return 0;
            }
        }
        std::string wrong;
        if (!NormaliseOutputOption(args, wrong)) return UsageError("--output takes json or human, not '" + wrong + "'");
        const int rc = c.run(args);
        // Output that never reached its file (a full disk, a closed pipe) is a
        // failure like any other.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            // Copied at once, since later library calls may overwrite errno.
            const int error = errno;
            // A failure status from the command takes precedence: a 2 from check stays 2 even if
            // its report couldn't be written.
            return rc != 0 ? rc : Fail("standard output", std::strerror(error));
        }
        return rc;
    }
    return UsageError("unknown command '" + wanted + "'");
}
