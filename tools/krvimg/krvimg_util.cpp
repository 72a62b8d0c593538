// Helpers shared by the krvimg subcommands: errors, sizes, times, temporary
// output files, and opening a container as a mount does.
#include "krvimg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Supplies what the subcommands share: error lines with their exit codes, parsing and formatting
// of values, output files that appear only when complete, and access to containers. Fail returns 1
// and UsageError 2, so a caller can report and return in one statement. A TempOutput must be used
// in the order Open, write through Fd, Commit; its destructor removes the temporary file if Commit
// didn't succeed.
int Fail(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "krvimg: %s: %s\n", file.c_str(), reason.c_str());
    return 1;
}

std::string OpenErrorText(int error) {
    if (error == ENODEV) return "not a regular file or block device";
    return std::strerror(error);
}

int UsageError(const std::string& reason) {
    std::fprintf(stderr, "krvimg: %s (see 'krvimg help')\n", reason.c_str());
    return 2;
}

std::optional<std::uint64_t> ParseSize(const std::string& text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so that value * 10 + digit can't wrap around.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    unsigned shift = 0;
    if (i < text.size()) {
        switch (text[i]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        case 't': case 'T': shift = 40; break;
        default: return std::nullopt;
        }
        ++i;
    }
    // One suffix letter must end the text, so "64K" gives 65536 but "64KB" is refused.
    if (i != text.size()) return std::nullopt;
    // For T the limit is 16777215: 16777216T would be 2^64, one more than fits.
    if (shift != 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
    return value << shift;
}

std::string FormatLocalTime(KRVH_TIME stamp) {
    // The stamp already holds local wall-clock time, so it is split as UTC.
    constexpr std::int64_t kEpochDelta = 11644473600LL;
    // FILETIME counts 100 ns steps from 1601, so dividing by 10000000 gives seconds, and the delta
    // moves the origin to 1970.
    const std::int64_t seconds = static_cast<std::int64_t>(stamp / 10000000) - kEpochDelta;
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    if (gmtime_r(&t, &parts) == nullptr) return "?";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

TempOutput::TempOutput(std::string target) : target_(std::move(target)) {}

TempOutput::~TempOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

bool TempOutput::Open() {
    // Being in the target's folder keeps both names on one file system, which rename requires.
    std::string pattern = target_ + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) return false;
    // Set only after mkstemp succeeded, so the destructor never unlinks a name that wasn't created
    // here.
    temp_ = name.data();
    ::fchmod(fd_, 0644);
    return true;
}

bool TempOutput::Commit(bool replace) {
    // The data is flushed before the rename, so the target name isn't given to contents still
    // waiting to be written.
    if (::fsync(fd_) != 0) return false;
    if (replace) {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
    } else if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        // File systems without the no-replace rename: a hard link refuses an
        // existing target just as well.
        if (errno != EINVAL || ::link(temp_.c_str(), target_.c_str()) != 0) return false;
        ::unlink(temp_.c_str());
    }
    committed_ = true;
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
    return true;
}

KRVH_IMG_RW* OpenMounted(KRVH_FILE file) {
    KRVH_IMG_RW* rw = KRVH_Img_Create(file, 0, 0, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING);
    if (rw != nullptr) rw->ZeroFill = 1;
    return rw;
}

int WriteOutcome(const std::string& path, const KRVH_POSIX_FILE& file) {
    // Sees only the writes made so far, so call it after the last one.
    if (file.failedWrites.load() == 0) return 0;
    return Fail(path, std::string("writing the container failed: ") + std::strerror(file.writeError.load()));
}

LONG HeaderCodeOf(KRVH_FILE file) {
    KRVH_OBJ_IMG image;
    image.File = file;
    return image.KRVH_Header_Read();
}

bool SectorAligned(std::uint64_t value) { return value % 512 == 0; }

std::string FindOnPath(const char* name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string all = path;
    std::size_t at = 0;
    // With <=, a trailing colon still yields its empty entry: "/usr/bin:" tries /usr/bin, then the
    // current folder.
    while (at <= all.size()) {
        const std::size_t end = std::min(all.find(':', at), all.size());
        std::string dir = all.substr(at, end - at);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        // Folders usually carry execute permission too, so access alone would accept one called
        // name.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return {};
}
