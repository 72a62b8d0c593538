// Shared pieces of the krvimg benchmarks (see bench_support.h).
#include "bench_support.h"

#include <filesystem>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace bench {

// Gives the benchmarks a scratch folder, empty containers and reads and writes by byte offset.
// MakeContainer creates a container and closes it again; Mounted then reopens it and holds the rw
// that RwWrite and RwRead take. Destructors do the cleanup: a Scratch deletes its folder, and one
// whose Make never succeeded has an empty path and deletes nothing.
Scratch::~Scratch() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool Scratch::Make(const std::string& base) {
    std::string pattern = base + "/krvimg-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return false;
    path_ = name.data();
    return true;
}

bool MakeContainer(const std::string& path, std::uint64_t bytes) {
    KrvhPosixFile file;
    if (!file.Open(path, true, true)) return false;
    // Takes the last sector's number, not the count: 1 MiB is 2048 sectors and passes 2047.
    KRVH_IMG_RW* rw = KRVH_Img_Create(file.Handle(), 0, static_cast<ULONG>(bytes / 512) - 1,
                                      KRVH_FLAG_CREATE | KRVH_FLAG_MOUNT);
    if (rw == nullptr) return false;
    KRVH_Img_Destroy(rw);
    return true;
}

bool Mounted::Open(const std::string& path) {
    if (!file.Open(path, true)) return false;
    rw = OpenMounted(file.Handle());
    if (rw == nullptr) return false;
    rw->Image->NewModifyTag();
    return true;
}

void Mounted::Close() {
    // Destroyed while the file is still open, so the fdatasync below covers what it writes.
    KRVH_Img_Destroy(rw);
    rw = nullptr;
    if (file.IsOpen()) ::fdatasync(file.Fd());
    file.Close();
}

LONG RwWrite(KRVH_IMG_RW* rw, std::uint64_t offset, const unsigned char* data, std::size_t n) {
    const std::uint64_t sector = offset / 512;
    return rw->Write(nullptr, static_cast<ULONG>(sector), static_cast<ULONG>(sector >> 32), data, static_cast<LONG>(n));
}

LONG RwRead(KRVH_IMG_RW* rw, std::uint64_t offset, unsigned char* data, std::size_t n) {
    const std::uint64_t sector = offset / 512;
    return rw->Read(nullptr, static_cast<ULONG>(sector), static_cast<ULONG>(sector >> 32), data, static_cast<LONG>(n));
}

}  // namespace bench
