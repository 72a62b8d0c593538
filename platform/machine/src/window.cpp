// window.cpp - creating, sealing, checking and mapping transfer windows.
#include "window.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarn::wire {

void Window::Release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
}

Window::~Window() { Release(); }

Window& Window::operator=(Window&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    data_ = o.data_;
    size_ = o.size_;
    o.fd_ = -1;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

Window Window::Map(int fd) {
  Window w;
  void* p = ::mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return w;
  }
  w.fd_ = fd;
  w.data_ = static_cast<char*>(p);
  w.size_ = kWindowSize;
  return w;
}

Window Window::Create() {
  Window w;
  int fd = ::memfd_create("tarnvale-window", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return w;
  if (::ftruncate(fd, static_cast<off_t>(kWindowSize)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return w;
  }
  return Map(fd);
}

Window Window::Adopt(int fd) {
  Window w;
  if (fd < 0) return w;
  int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kWindowSize)) {
    ::close(fd);
    return w;
  }
  return Map(fd);
}

}  // namespace tarn::wire
