// krvimg info FILE [--json]: the header fields, the virtual size in bytes and
// the number of allocated blocks.
#include "container_check.h"
#include "krvimg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string Printable(const char* bytes, std::size_t n, bool json) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, json ? "\\u%04x" : "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

}  // namespace

int CmdInfo(const std::vector<std::string>& args) {
    bool json = false;
    std::vector<std::string> rest;
    for (const auto& a : args) {
        if (a == "--json") json = true;
        else rest.push_back(a);
    }
    if (rest.size() != 1) return UsageError("info needs FILE");
    const std::string& path = rest[0];
    const int fd = KrvhOpenImageFd(path, O_RDONLY);
    if (fd < 0) return Fail(path, OpenErrorText(errno));
    // The whole table tree is walked, since the allocated blocks are counted from the leaf
    // entries. Only an unusable header stops the command; other problems in the report are not
    // shown here.
    const CheckReport report = CheckContainer(fd);
    ::close(fd);
    if (report.headerCode != 0) return Fail(path, HeaderCodeText(report.headerCode));
    const KRVH_HEADER& h = report.header;

    struct Field {
        const char* name;
        std::string text;  // as printed
        bool quoted;       // a string in JSON
    };
    auto num = [](std::uint64_t v) { return std::to_string(v); };
    auto time = [json](KRVH_TIME t) -> std::string {
        // JSON null must stand without quotes, which is why the time fields below are quoted only
        // when the value is not 0.
        if (t == 0) return json ? "null" : "none";
        return FormatLocalTime(t);
    };
    char sum[16];
    std::snprintf(sum, sizeof sum, "0x%08X", static_cast<unsigned>(h.ChkSum));
    // Size counts sectors and is widened before the multiplication: 8388608 sectors are already
    // 4294967296 bytes, one more than 32 bits hold. ChkSum is quoted because JSON has no
    // hexadecimal numbers.
    const std::vector<Field> fields = {
        {"HeaderBytes", num(h.HeaderBytes), false},
        {"Magic", Printable(h.Magic, sizeof h.Magic, json), true},
        {"Size", num(h.Size), false},
        {"VirtualSize", num(static_cast<std::uint64_t>(h.Size) * 512), false},
        {"Used", num(h.Used), false},
        {"TableSecs", num(h.TableSecs), false},
        {"ModifyTag", num(h.ModifyTag), false},
        {"ChkSum", sum, true},
        {"CreateTime", time(h.CreateTime), h.CreateTime != 0},
        {"ModifyTime", time(h.ModifyTime), h.ModifyTime != 0},
        {"PrevModifyTime", time(h.PrevModifyTime), h.PrevModifyTime != 0},
        {"MapTime", time(h.MapTime), h.MapTime != 0},
        {"MapHead", num(h.MapHead), false},
        {"ReadLimitBlock", num(h.ReadLimitBlock), false},
        {"AllocatedBlocks", num(report.allocatedBlocks), false},
    };
    if (json) {
        std::printf("{");
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const auto& f = fields[i];
            std::printf("%s\"%s\": %s%s%s", i ? ", " : "", f.name, f.quoted ? "\"" : "", f.text.c_str(),
                        f.quoted ? "\"" : "");
        }
        std::printf("}\n");
    } else {
        for (const auto& f : fields) std::printf("%s: %s\n", f.name, f.text.c_str());
    }
    return 0;
}
