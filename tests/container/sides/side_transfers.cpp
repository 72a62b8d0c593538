// Counts and logs the container code's host transfers on the sides whose host
// file is a bare handle (the driver's and the front-end's), as the POSIX
// side's file does for itself: the program is linked with the linker's
// --wrap for KrvhHostRead and KrvhHostWrite, so the container's calls come
// here first and go on to the side's own.
#include <map>
#include <mutex>

#include "container_side.h"

// The side's own calls (the linker's __real_ names of the two C++ symbols).
LONG RealHostRead(KRVH_FILE file, std::uint64_t position, void* buffer, LONG bytes) __asm__(
    "__real__Z12KrvhHostReadPvmS_i");
LONG RealHostWrite(KRVH_FILE file, std::uint64_t position, const void* buffer, LONG bytes) __asm__(
    "__real__Z13KrvhHostWritePvmPKvi");
LONG WrappedHostRead(KRVH_FILE file, std::uint64_t position, void* buffer, LONG bytes) __asm__(
    "__wrap__Z12KrvhHostReadPvmS_i");
LONG WrappedHostWrite(KRVH_FILE file, std::uint64_t position, const void* buffer, LONG bytes) __asm__(
    "__wrap__Z13KrvhHostWritePvmPKvi");

namespace side {
namespace {

struct Transfers {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::vector<KrvhTransfer>* log = nullptr;
};

std::mutex mutex;
std::map<KRVH_FILE, Transfers> files;

void Note(KRVH_FILE file, bool write, std::uint64_t position, LONG bytes) {
    if (file == nullptr || bytes <= 0) return;  // as the POSIX side: such a call counts for nothing
    const std::lock_guard<std::mutex> guard(mutex);
    Transfers& transfers = files[file];
    ++(write ? transfers.writes : transfers.reads);
    if (transfers.log != nullptr) transfers.log->push_back({write, position, bytes});
}

}  // namespace

void ForgetTransfers(KRVH_FILE file) {
    const std::lock_guard<std::mutex> guard(mutex);
    files.erase(file);
}

void LogTransfers(KRVH_FILE file, std::vector<KrvhTransfer>* log) {
    const std::lock_guard<std::mutex> guard(mutex);
    files[file].log = log;
}

std::uint64_t Reads(KRVH_FILE file) {
    const std::lock_guard<std::mutex> guard(mutex);
    return files[file].reads;
}

std::uint64_t Writes(KRVH_FILE file) {
    const std::lock_guard<std::mutex> guard(mutex);
    return files[file].writes;
}

}  // namespace side

LONG WrappedHostRead(KRVH_FILE file, std::uint64_t position, void* buffer, LONG bytes) {
    side::Note(file, false, position, bytes);
    return RealHostRead(file, position, buffer, bytes);
}

LONG WrappedHostWrite(KRVH_FILE file, std::uint64_t position, const void* buffer, LONG bytes) {
    side::Note(file, true, position, bytes);
    return RealHostWrite(file, position, buffer, bytes);
}
