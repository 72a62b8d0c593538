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

KRVH_FILE Open(const std::string& path, bool writable) {
    const int fd = KrvhOpenImageFd(path, writable ? O_RDWR : O_RDONLY);
    if (fd < 0) return nullptr;
    auto* file = new KRVH_POSIX_FILE;
    file->fd = fd;
    file->readOnly = !writable;
    return file;
}

void Close(KRVH_FILE file) {
    if (file == nullptr) return;
    ::close(file->fd);
    delete file;
}

}  // namespace side
