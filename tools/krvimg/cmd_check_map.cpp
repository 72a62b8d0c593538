// krvimg check FILE [--json]: every problem with its place, corruption and
// leaked sectors apart; exit 0 clean, 2 corruption, 3 leaks only, 1 no check.
// krvimg map FILE: the ModifyTag map as "count tag" lines.
#include "container_check.h"
#include "krvimg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Runs the container check on a file and reports the outcome: CmdCheck prints problems, leaks and
// notes, or one JSON object, and turns them into an exit status, while CmdMap prints just the
// stored ModifyTag pairs. Both go through Inspect, which opens the file read-only and fills a
// CheckReport. It returns false only when the open fails, so callers read errno straight after it.
// A file that opens but has a bad header shows in headerCode, which both commands look at before
// the rest.
bool Inspect(const std::string& path, CheckReport& report) {
    const int fd = KrvhOpenImageFd(path, O_RDONLY);
    if (fd < 0) return false;
    report = CheckContainer(fd);
    ::close(fd);
    return true;
}

}  // namespace

namespace {

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up do not turn negative and count as control
    // characters; UTF-8 passes through unchanged.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void PrintJson(const std::string& path, const CheckReport& report, int code) {
    std::printf("{\n    \"filename\": %s,\n    \"format\": \"krvmdisk\",\n", JsonText(path).c_str());
    // Code 1 alone means the check could not run; corruption and leaks are not check errors.
    std::printf("    \"check-errors\": %d,\n", code == 1 ? 1 : 0);
    std::printf("    \"corruptions\": %zu,\n    \"leaks\": %llu,\n", report.problems.size(),
                static_cast<unsigned long long>(report.leakedSectors));
    std::printf("    \"allocated-blocks\": %llu,\n    \"tables\": %llu,\n",
                static_cast<unsigned long long>(report.allocatedBlocks), static_cast<unsigned long long>(report.tables));
    std::printf("    \"cleanly-closed\": %s,\n", report.cleanlyClosed ? "true" : "false");
    // The last list must leave out its comma to keep the object valid.
    auto list = [](const char* name, const std::vector<std::string>& items, bool last) {
        std::printf("    \"%s\": [", name);
        for (std::size_t n = 0; n < items.size(); ++n) std::printf("%s%s", n ? ", " : "", JsonText(items[n]).c_str());
        std::printf("]%s\n", last ? "" : ",");
    };
    list("corruption", report.problems, false);
    list("leaked", report.leaks, false);
    list("notes", report.notes, true);
    std::printf("}\n");
}

}  // namespace

// Exit status as qemu-img check gives it: 0 clean, 2 corruption, 3 leaked
// sectors only, 1 when the check could not run (no file, no container, a
// command line it cannot use).
int CmdCheck(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> files;
    // Anything other than --json counts as a file, so a mistyped option next to a file makes two
    // and ends in the usage error.
    for (const auto& a : args) {
        if (a == "--json") json = true;
        else files.push_back(a);
    }
    if (files.size() != 1) {
        // Not 2, which says corruption here: the check did not run.
        (void)UsageError("check needs FILE");
        return 1;
    }
    const std::string& path = files[0];
    CheckReport report;
    if (!Inspect(path, report)) return Fail(path, OpenErrorText(errno));
    // These two codes end the check. Any other header code goes on, and the problems and leaks
    // found decide the status.
    if (report.headerCode == -1 || report.headerCode == -2) {
        if (json) PrintJson(path, report, 1);
        return Fail(path, HeaderCodeText(report.headerCode));
    }
    // Corruption outranks leaks: one problem with 8 leaked sectors gives 2. Either a sector count
    // or a listed leak is enough for 3.
    const int code = !report.problems.empty() ? 2 : report.leakedSectors != 0 || !report.leaks.empty() ? 3 : 0;
    if (json) {
        PrintJson(path, report, code);
        return code;
    }
    for (const auto& p : report.problems) std::printf("%s: %s\n", path.c_str(), p.c_str());
    for (const auto& p : report.leaks) std::printf("%s: leak: %s\n", path.c_str(), p.c_str());
    for (const auto& p : report.notes) std::printf("%s: note: %s\n", path.c_str(), p.c_str());
    const auto blocks = static_cast<unsigned long long>(report.allocatedBlocks);
    const auto tables = static_cast<unsigned long long>(report.tables);
    const auto leaked = static_cast<unsigned long long>(report.leakedSectors);
    // Only this summary goes to stderr; the problem lines above it and the other two summaries go
    // to stdout.
    if (code == 2) {
        std::fprintf(stderr, "krvimg: %s: %zu problem%s found (corruption), %llu leaked sector%s\n", path.c_str(),
                     report.problems.size(), report.problems.size() == 1 ? "" : "s", leaked, leaked == 1 ? "" : "s");
    } else if (code == 3) {
        std::printf("%s: no corruption; %llu leaked sector%s (%llu blocks, %llu tables)\n", path.c_str(), leaked,
                    leaked == 1 ? "" : "s", blocks, tables);
    } else {
        std::printf("%s: no problems (%llu blocks, %llu tables)\n", path.c_str(), blocks, tables);
    }
    return code;
}

int CmdMap(const std::vector<std::string>& args) {
    if (args.size() != 1) return UsageError("map needs FILE");
    const std::string& path = args[0];
    CheckReport report;
    if (!Inspect(path, report)) return Fail(path, OpenErrorText(errno));
    // Stricter than CmdCheck: any non-zero header code is refused here.
    if (report.headerCode != 0) return Fail(path, HeaderCodeText(report.headerCode));
    if (!report.mapPresent) return Fail(path, "no ModifyTag map yet (MapHead is 0)");
    // Tested before the loop, so no pairs are printed from a map that has an error.
    if (!report.mapError.empty()) return Fail(path, report.mapError);
    for (const auto& [count, tag] : report.mapPairs) std::printf("%u %u\n", count, tag);
    return 0;
}
