// The POSIX side of the container tests: file descriptors, nothing to start.
#include <fcntl.h>
#include <unistd.h>

#include "container_side.h"
#include "krvh_host_posix.h"

namespace side {

const char* const kName = "posix";
const TransferResults kResults = {2048, 0, 0};

bool Start(const std::string&) { return true; }
void Stop() {}

namespace {

KRVH_FILE Wrap(int fd, bool writable) {
    // A failed open arrives here as a negative descriptor and becomes nullptr, so no file object
    // is allocated for it.
    if (fd < 0) return nullptr;
    auto* file = new KRVH_POSIX_FILE;
    file->fd = fd;
    file->readOnly = !writable;
    return file;
}

}  // namespace

KRVH_FILE Open(const std::string& path, bool writable) {
    return Wrap(KrvhOpenImageFd(path, writable ? O_RDWR : O_RDONLY), writable);
}

KRVH_FILE Create(const std::string& path) { return Wrap(KrvhOpenImageFd(path, O_RDWR | O_CREAT | O_EXCL, 0644), true); }

void Close(KRVH_FILE file) {
    // The descriptor and the object that Wrap allocated end together here, so the handle must not
    // be used or closed again; nullptr is accepted and does nothing.
    if (file == nullptr) return;
    ::close(file->fd);
    delete file;
}

}  // namespace side
