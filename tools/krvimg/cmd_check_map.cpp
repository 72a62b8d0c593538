// krvimg check FILE: every problem with its place, exit 1 when there is any.
// krvimg map FILE: the ModifyTag map as "count tag" lines.
#include "container_check.h"
#include "krvimg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool Inspect(const std::string& path, CheckReport& report) {
    const int fd = KrvhOpenImageFd(path, O_RDONLY);
    if (fd < 0) return false;
    report = CheckContainer(fd);
    ::close(fd);
    return true;
}

}  // namespace

int CmdCheck(const std::vector<std::string>& args) {
    if (args.size() != 1) return UsageError("check needs FILE");
    const std::string& path = args[0];
    CheckReport report;
    if (!Inspect(path, report)) return Fail(path, OpenErrorText(errno));
    for (const auto& p : report.problems) std::printf("%s: %s\n", path.c_str(), p.c_str());
    if (!report.problems.empty()) {
        std::fprintf(stderr, "krvimg: %s: %zu problem%s found\n", path.c_str(), report.problems.size(),
                     report.problems.size() == 1 ? "" : "s");
        return 1;
    }
    std::printf("%s: no problems (%llu blocks, %llu tables)\n", path.c_str(),
                static_cast<unsigned long long>(report.allocatedBlocks), static_cast<unsigned long long>(report.tables));
    return 0;
}

int CmdMap(const std::vector<std::string>& args) {
    if (args.size() != 1) return UsageError("map needs FILE");
    const std::string& path = args[0];
    CheckReport report;
    if (!Inspect(path, report)) return Fail(path, OpenErrorText(errno));
    if (report.headerCode != 0) return Fail(path, HeaderCodeText(report.headerCode));
    if (!report.mapPresent) return Fail(path, "no ModifyTag map yet (MapHead is 0)");
    if (!report.mapError.empty()) return Fail(path, report.mapError);
    for (const auto& [count, tag] : report.mapPairs) std::printf("%u %u\n", count, tag);
    return 0;
}
