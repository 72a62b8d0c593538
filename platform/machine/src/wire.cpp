// wire.cpp - field codec and framing of the machine's messages.
#include "wire.h"

#include "tarn/spin.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tarn::wire {
namespace {

// Least significant byte first, whatever the host's byte order: 0x1234 with n = 2 is appended as
// 34 12. GetLe is the inverse.
void PutLe(std::string& buf, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) buf.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t GetLe(const char* p, int n) {
  std::uint64_t v = 0;
  // The step through unsigned char matters where char is signed: a byte 0xFF would otherwise widen
  // to all ones and overwrite the higher bytes.
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of stream before n bytes have come is a failure, so a frame cut short is not taken for a
    // whole one.
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

Writer& Writer::u32(std::uint32_t v) {
  PutLe(buf_, v, 4);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  PutLe(buf_, v, 8);
  return *this;
}

// Never more than kMaxString units, the most a reader takes: a counted
// string cannot hold more, and the calls that take plain strings refuse a
// longer one (STATUS_NAME_TOO_LONG) before it gets here.
Writer& Writer::str(const char16_t* s) {
  // NULL and empty stay distinct on the wire: NULL is the count 0xFFFFFFFF alone, an empty string
  // is the count 0.
  if (s == nullptr) return u32(kNullString);
  std::size_t n = 0;
  while (s[n] != 0 && n < kMaxString) ++n;
  return str(std::u16string_view(s, n));
}

Writer& Writer::str(std::optional<std::u16string_view> s) {
  if (!s) return u32(kNullString);
  std::size_t n = s->size() > kMaxString ? kMaxString : s->size();
  u32(static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) PutLe(buf_, (*s)[i], 2);
  return *this;
}

Writer& Writer::bytes(const void* data, std::size_t size) {
  // The length is not clamped as a string's is; Reader::bytes refuses one above kMaxTransfer, so
  // callers must stay within it.
  u32(static_cast<std::uint32_t>(size));
  if (size > 0) buf_.append(static_cast<const char*>(data), size);
  return *this;
}

std::optional<std::uint32_t> PeekU32(std::string_view payload, std::size_t offset) {
  // Written as a subtraction after the first test because offset + 4 could wrap around for a huge
  // offset.
  if (offset > payload.size() || payload.size() - offset < 4) return std::nullopt;
  return static_cast<std::uint32_t>(GetLe(payload.data() + offset, 4));
}

bool Reader::u32(std::uint32_t& v) {
  if (!Need(4)) return false;
  v = static_cast<std::uint32_t>(GetLe(p_.data() + at_, 4));
  at_ += 4;
  return true;
}

bool Reader::u64(std::uint64_t& v) {
  if (!Need(8)) return false;
  v = GetLe(p_.data() + at_, 8);
  at_ += 8;
  return true;
}

bool Reader::str(std::optional<std::u16string>& s) {
  std::uint32_t n = 0;
  if (!u32(n)) return false;
  // Must come before the limit test, which the NULL marker would fail.
  if (n == kNullString) {
    s.reset();
    return true;
  }
  // Setting bad_ makes the Need below fail, and each later read too. The string is allocated only
  // after Need has found all its bytes present, so a false count costs no memory.
  if (n > kMaxString) bad_ = true;
  if (!Need(std::size_t{n} * 2)) return false;
  std::u16string units(n, u'\0');
  for (std::uint32_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(GetLe(p_.data() + at_ + 2 * i, 2));
  at_ += std::size_t{n} * 2;
  s = std::move(units);
  return true;
}

bool Reader::bytes(std::string_view& b) {
  std::uint32_t n = 0;
  if (!u32(n)) return false;
  if (n > kMaxTransfer) bad_ = true;
  if (!Need(n)) return false;
  // No copy is made: b stays valid only as long as the memory behind the payload does.
  b = p_.substr(at_, n);
  at_ += n;
  return true;
}

// Overwrites in place and does not grow the payload, so all four bytes at offset must have been
// written already, for instance as a placeholder u32.
void PatchU32(std::string& payload, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) payload[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool WriteFrame(int fd, const std::string& payload) { return WriteFrameWithFd(fd, payload, -1); }

bool WriteFrameWithFd(int fd, const std::string& payload, int passFd) {
  const int pass[kMaxPassedFds] = {passFd, -1};
  return WriteFrameWithFds(fd, payload, pass);
}

bool WriteFrameWithFds(int fd, const std::string& payload, const int (&pass)[kMaxPassedFds]) {
  // Tested before the first byte goes out, so a refused frame leaves the stream in step.
  if (payload.size() > kMaxFrame) return false;
  char head[4];
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  // One sendmsg for head and body keeps small messages in one segment.
  iovec iov[2] = {{head, 4}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  int fds[kMaxPassedFds];
  std::size_t count = 0;
  // Negative entries are squeezed out, so positions are not kept: {-1, 7} sends one descriptor,
  // which arrives in passed[0].
  for (int p : pass)
    if (p >= 0) fds[count++] = p;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
  if (count > 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    // Sized by the descriptors really sent, not by the array, because the receiver works out their
    // number from the lengths given here.
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  std::size_t total = 4 + payload.size();
  ssize_t w;
  do {
    w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return false;
  auto done = static_cast<std::size_t>(w);
  if (done == total) return true;
  // A short send may stop inside the length word. With a 10-byte payload and w = 2, the last 2
  // head bytes go first, then done = 4 and all 10 payload bytes follow. The descriptors went with
  // the first part and are not sent again.
  if (done < 4) {
    if (!SendAll(fd, head + done, 4 - done)) return false;
    done = 4;
  }
  return SendAll(fd, payload.data() + (done - 4), total - done);
}

bool ReadFrame(int fd, std::string& payload) {
  char head[4];
  if (!RecvAll(fd, head, 4)) return false;
  auto n = static_cast<std::uint32_t>(GetLe(head, 4));
  if (n > kMaxFrame) return false;
  payload.resize(n);
  return n == 0 || RecvAll(fd, payload.data(), n);
}

namespace {
// Room for every small frame and a 64 KiB transfer with its fields (64 KiB
// is kSpinTransferLimit: larger answers are slept for, and a sleep costs
// more than a second receive); larger frames are received straight into
// their payload.
constexpr std::size_t kReaderBuffer = 128u << 10;
}  // namespace

FrameReader::FrameReader() : buf_(new char[kReaderBuffer]) {}

bool FrameReader::Receive(int fd, bool spin) {
  // Nothing is pending, so both indexes go back to the front and the whole buffer is free without
  // a move.
  if (start_ == end_) start_ = end_ = 0;
  // A full buffer would leave room 0, and a receive of 0 bytes returns 0, which reads as end of
  // stream. Callers ask for more only while the pending frame is incomplete and fits, so the move
  // frees some room.
  if (end_ == kReaderBuffer) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  char* at = buf_.get() + end_;
  const std::size_t room = kReaderBuffer - end_;
  ssize_t r = -1;
  int error = 0;
  unsigned looks = 0;
  auto poll = [&] {
    // A receive is a system call: look only every eighth turn of the spin,
    // which keeps the spin light on a CPU that shares its core with the
    // thread that will answer.
    if (looks++ % 8 != 0) return false;
    r = ::recv(fd, at, room, MSG_DONTWAIT);
    error = errno;
    // Data, end of stream and real errors all end the spin; only "nothing there yet" goes on.
    return r >= 0 || (error != EAGAIN && error != EWOULDBLOCK);
  };
  // Without a spin (busy host, one CPU, spinning off) the blocking receive
  // is the only one.
  if (!spin || !SpinBriefly(poll)) {
    do {
      r = ::recv(fd, at, room, 0);
      error = errno;
    } while (r < 0 && error == EINTR);
  }
  // A signal during a poll ends the spin with EINTR; the indexes have not moved, so starting over
  // is harmless.
  if (r < 0 && error == EINTR) return Receive(fd, spin);
  if (r <= 0) return false;
  end_ += static_cast<std::size_t>(r);
  return true;
}

// Bytes of later frames may stay in buf_, so one connection must keep to one FrameReader and not
// mix it with ReadFrame. Its plain recv also drops descriptors sent along; those frames need
// ReadFrameWithFds.
bool FrameReader::Read(int fd, std::string& payload, bool spin) {
  while (end_ - start_ < 4) {
    if (!Receive(fd, spin)) return false;
  }
  auto n = static_cast<std::uint32_t>(GetLe(buf_.get() + start_, 4));
  if (n > kMaxFrame) return false;
  const std::size_t have = end_ - start_ - 4;
  // With a buffer of 131072 bytes, payloads up to 131068 take the path through the buffer. A
  // longer one cannot be complete in it, so this branch uses up all that is pending.
  if (4 + std::size_t{n} > kReaderBuffer) {
    // A large frame: its bytes so far, then the rest straight into place.
    const std::size_t part = have < n ? have : n;
    payload.resize(n);
    std::memcpy(payload.data(), buf_.get() + start_ + 4, part);
    start_ += 4 + part;
    return part == n || RecvAll(fd, payload.data() + part, n - part);
  }
  while (end_ - start_ - 4 < n) {
    // Moves the frame to the front only when its end would pass the buffer's: at start_ = 130000 a
    // 2000-byte payload needs 2004 bytes but 1072 remain.
    if (start_ > 0 && kReaderBuffer - start_ < 4 + std::size_t{n}) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (!Receive(fd, spin)) return false;
  }
  payload.assign(buf_.get() + start_ + 4, n);
  start_ += 4 + n;
  return true;
}

bool ReadFrameWithFd(int fd, std::string& payload, int& passedFd) {
  int passed[kMaxPassedFds];
  const bool ok = ReadFrameWithFds(fd, payload, passed);
  passedFd = passed[0];
  // The caller learns of one descriptor only, so a second is closed here instead of leaking.
  for (std::size_t i = 1; i < kMaxPassedFds; ++i)
    if (passed[i] >= 0) ::close(passed[i]);
  return ok;
}

bool ReadFrameWithFds(int fd, std::string& payload, int (&passed)[kMaxPassedFds]) {
  // Done first, so that each early failure leaves the caller no stale number to close.
  for (int& p : passed) p = -1;
  char head[4];
  // Asks for the length word alone: the descriptors come with the frame's first bytes, and no
  // payload byte is taken before its size is known.
  iovec iov{head, 4};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxPassedFds * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r;
  do {
    // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's
    // fork and exec could inherit them.
    r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  std::size_t taken = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header, so that is taken off first: 8 bytes of data give 2
    // descriptors.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (taken < kMaxPassedFds) passed[taken++] = got;
      else ::close(got);
    }
  }
  // From here on this process owns the received descriptors, so every failure must go through this
  // to close them and reset the entries to -1.
  auto closePassed = [&] {
    for (int& p : passed) {
      if (p >= 0) ::close(p);
      p = -1;
    }
    return false;
  };
  // The control data did not fit and some descriptors were lost, so the frame is refused rather
  // than handed over with an incomplete set.
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return closePassed();
  if (r < 4 && !RecvAll(fd, head + r, 4 - static_cast<std::size_t>(r))) return closePassed();
  auto n = static_cast<std::uint32_t>(GetLe(head, 4));
  if (n > kMaxFrame) return closePassed();
  payload.resize(n);
  if (n != 0 && !RecvAll(fd, payload.data(), n)) return closePassed();
  return true;
}

}  // namespace tarn::wire
