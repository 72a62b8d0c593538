// krvimg create FILE SIZE [--force]: a new, empty container.
#include "krvimg.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

// Makes an empty container in a temporary file and gives it the name FILE only once everything has
// succeeded. The arguments are checked first, so a bad SIZE or an existing FILE is refused before
// any file is created. The destroy has to come before the two write checks, which then also cover
// what closing the image writes.
int CmdCreate(const std::vector<std::string>& args) {
    bool force = false;
    std::vector<std::string> rest;
    for (const auto& a : args) {
        if (a == "--force") force = true;
        else rest.push_back(a);
    }
    if (rest.size() != 2) return UsageError("create needs FILE and SIZE");
    const std::string& path = rest[0];
    const auto size = ParseSize(rest[1]);
    if (!size) return Fail(path, "SIZE '" + rest[1] + "' is not a size (digits with an optional K, M, G or T)");
    if (!SectorAligned(*size)) return Fail(path, "SIZE must be a multiple of 512 bytes");
    // The limit is one sector short of 2 TiB: 4294967296 sectors are refused, 4294967295 pass, and
    // the narrowing to ULONG below loses nothing.
    if (*size / 512 > 0xFFFFFFFFull) return Fail(path, "SIZE is too large: a container holds at most 4294967295 sectors");
    struct stat st {};
    if (!force && ::stat(path.c_str(), &st) == 0) return Fail(path, "file exists (use --force to replace it)");

    TempOutput out(path);
    if (!out.Open()) return Fail(path, std::string("cannot create a temporary file: ") + std::strerror(errno));
    KRVH_POSIX_FILE file;
    file.fd = out.Fd();
    const ULONG sectors = static_cast<ULONG>(*size / 512);
    // The size reaches KRVH_Header_New as limit + 1; flag 2 lifts the limit.
    KRVH_IMG_RW* rw = KRVH_Img_Create(&file, 0, sectors - 1, KRVH_FLAG_CREATE | KRVH_FLAG_MOUNT);
    if (rw == nullptr) return Fail(path, "cannot make the container");
    KRVH_Img_Destroy(rw);
    // A non-null image does not show that any bytes reached the file, so the write count is looked
    // at too.
    if (file.writes.load() == 0) return Fail(path, "nothing was written");
    if (const int rc = WriteOutcome(path, file)) return rc;
    if (!out.Commit(force)) return Fail(path, std::string("cannot store the file: ") + std::strerror(errno));
    return 0;
}
