// window.h - the transfer window of a connection: memory that the client
// and the machine both map, so the bulk data of reads, writes and control
// requests does not cross the socket.
//
//   client: memfd (sealed against shrinking) ──SCM_RIGHTS with the hello──► machine: mmap
//   read:   the kernel fills the window, the client copies it out
//   write:  the client fills the window, the kernel reads it
//
// The client can only ever change what it sends or receives itself; the
// seal keeps it from shrinking the file under the machine's mapping.
#pragma once

#include <cstddef>

namespace tarn::wire {

inline constexpr std::size_t kWindowSize = 4u << 20;

class Window {
 public:
  Window() = default;
  ~Window();
  Window(Window&& o) noexcept { *this = static_cast<Window&&>(o); }
  Window& operator=(Window&& o) noexcept;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Client side: a new sealed window of kWindowSize bytes; empty on failure
  // (the connection then carries everything on the socket).
  [[nodiscard]] static Window Create();
  // Machine side: maps a window received from a client, taking the
  // descriptor. Empty unless it is a memfd sealed against shrinking and of
  // at least kWindowSize bytes.
  [[nodiscard]] static Window Adopt(int fd);

  [[nodiscard]] bool valid() const { return data_ != nullptr; }
  [[nodiscard]] char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  // Maps kWindowSize bytes of fd, taking the descriptor: closed on failure.
  [[nodiscard]] static Window Map(int fd);
  void Release();

  int fd_ = -1;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarn::wire
