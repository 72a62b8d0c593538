// socket_address.h - the address of a socket file whose path may be longer
// than a sockaddr_un holds: such a path is reached through the descriptor of
// its directory ("/proc/self/fd/N/name"), which stays short.
#pragma once

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace tarn::machine {

class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path);
  ~SocketAddress();
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  // False when even the short form cannot be made (errno tells why).
  [[nodiscard]] bool valid() const { return valid_; }
  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  [[nodiscard]] socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
  int dirFd_ = -1;
  bool valid_ = false;
};

}  // namespace tarn::machine
