// socket_address.cpp - sockaddr_un for any socket path.
#include "socket_address.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarn::machine {

SocketAddress::SocketAddress(const std::string& path) {
  addr_.sun_family = AF_UNIX;
  std::string use = path;
  // A path as long as the array is already too long, since the terminating NUL needs a byte.
  if (path.size() >= sizeof(addr_.sun_path)) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      errno = ENAMETOOLONG;
      return;
    }
    // The /proc path resolves only while this descriptor is open, so the object must outlive the
    // bind or connect that uses the address; the destructor closes it.
    dirFd_ = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) return;
    use = "/proc/self/fd/" + std::to_string(dirFd_) + path.substr(slash);
    if (use.size() >= sizeof(addr_.sun_path)) {
      errno = ENAMETOOLONG;
      return;
    }
  }
  std::memcpy(addr_.sun_path, use.c_str(), use.size() + 1);
  valid_ = true;
}

SocketAddress::~SocketAddress() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

}  // namespace tarn::machine
