// wire.h - the messages between a client process and the machine.
//
// A message travels as one frame on the stream socket:
//
//   +----------------+------------------------------------------+
//   | u32 length (LE)| payload: `length` bytes                  |
//   +----------------+------------------------------------------+
//
//   request payload: u32 op, then the op's request fields
//   reply payload:   u32 op (kProtocolError when the request was not
//                    understood), u32 status, then the op's reply fields
//
// Fields are typed; each op's messages are structs (wire_ops.h) whose
// schema string spells the kinds (wire_codec.h):
//   'u' u32   'q' u64   's' nullable UTF-16 string   'b' byte string
// A string is a u32 count of UTF-16 units (0xFFFFFFFF = NULL) and the units;
// a byte string is a u32 length and the bytes. A payload must hold exactly
// its message: a short or long payload is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::wire {

// The largest payload of one frame. A message carries at most one buffer
// of kMaxTransfer bytes beside fields and strings of at most 64 KiB each,
// so twice kMaxTransfer leaves room for any message; the bound is there
// because a frame's length word alone makes the receiver allocate that
// much before it has read a byte of the payload.
inline constexpr std::uint32_t kMaxFrame = 64u << 20;
// The largest buffer of one read, write, control request, query or value
// (a byte string on the wire, and the session's buffer for the request).
// Far above what the programs here move in one call (the admin tool's
// chunks are 1 MiB); it bounds what one request can make the machine
// allocate. A larger one is refused with STATUS_INVALID_PARAMETER on both
// sides. kMaxFrame must stay above it.
inline constexpr std::uint32_t kMaxTransfer = 32u << 20;
// UTF-16 units of one string: the most a UNICODE_STRING holds (its byte
// Length is a USHORT, and 32767 units are 65534 bytes, its largest even
// value). The client refuses a longer name instead of cutting it.
inline constexpr std::uint32_t kMaxString = 32767;
inline constexpr std::uint32_t kNullString = 0xFFFFFFFFu;

// The statuses the framing itself answers with, on both sides, as the kernel
// numbers them (ntdef.h's STATUS_* values; the framing includes no Windows
// header, and client_nt.cpp checks that the two agree).
inline constexpr std::uint32_t kStatusAccessViolation = 0xC0000005;
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusInvalidSystemService = 0xC000001C;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kStatusPortDisconnected = 0xC0000037;
inline constexpr std::uint32_t kStatusInsufficientResources = 0xC000009A;

// Builds a payload field by field.
class Writer {
 public:
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& str(const char16_t* s);                    // NUL-terminated or NULL
  Writer& str(std::optional<std::u16string_view> s);
  Writer& bytes(const void* data, std::size_t size);
  Writer& bytes(std::string_view b) { return bytes(b.data(), b.size()); }
  [[nodiscard]] const std::string& data() const { return buf_; }
  [[nodiscard]] std::string& data() { return buf_; }

 private:
  std::string buf_;
};

// Reads a payload field by field; every read fails, and reads nothing,
// when the payload is too short or a length is beyond its limit.
class Reader {
 public:
  Reader(std::string_view payload, std::size_t at)
      : p_(payload), at_(at <= payload.size() ? at : payload.size()), bad_(at > payload.size()) {}
  [[nodiscard]] bool u32(std::uint32_t& v);
  [[nodiscard]] bool u64(std::uint64_t& v);
  [[nodiscard]] bool str(std::optional<std::u16string>& s);
  [[nodiscard]] bool bytes(std::string_view& b);  // a view into the payload
  // Whether every byte was read (and nothing failed).
  [[nodiscard]] bool AtEnd() const { return !bad_ && at_ == p_.size(); }

 private:
  [[nodiscard]] bool Need(std::size_t n) {
    if (bad_ || p_.size() - at_ < n) bad_ = true;
    return !bad_;
  }
  std::string_view p_;
  std::size_t at_;
  bool bad_;
};

// Reads one u32 at `offset`; empty when the payload is too short.
[[nodiscard]] std::optional<std::uint32_t> PeekU32(std::string_view payload, std::size_t offset);

// Frame I/O on a connected stream socket. Both retry on EINTR and never
// raise SIGPIPE. ReadFrame gives false on end of stream, an I/O error or a
// length beyond kMaxFrame.
[[nodiscard]] bool WriteFrame(int fd, const std::string& payload);
[[nodiscard]] bool ReadFrame(int fd, std::string& payload);
// Reads the frames of one connection, each with a single receive in the
// common case (head and body together; bytes beyond a frame are kept for
// the next one). Before it blocks it polls the socket for a short while
// (tarn/spin.h): an answer that comes within microseconds is taken without
// a sleep and a wake-up. Fails as ReadFrame does.
class FrameReader {
 public:
  FrameReader();
  // spin false: block at once (an answer that will take long).
  [[nodiscard]] bool Read(int fd, std::string& payload, bool spin = true);

 private:
  [[nodiscard]] bool Receive(int fd, bool spin);  // appends what arrives; false at end or on error
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte received
};

// The same, passing one file descriptor along with the frame (SCM_RIGHTS).
// ReadFrameWithFd sets passedFd to the received descriptor or -1.
[[nodiscard]] bool WriteFrameWithFd(int fd, const std::string& payload, int passFd);
[[nodiscard]] bool ReadFrameWithFd(int fd, std::string& payload, int& passedFd);
// Up to kMaxPassedFds descriptors in one frame (negative entries are not
// sent). ReadFrameWithFds fills passed[0..kMaxPassedFds) with what came, in
// order, -1 for the rest; descriptors beyond that are closed.
inline constexpr std::size_t kMaxPassedFds = 2;
[[nodiscard]] bool WriteFrameWithFds(int fd, const std::string& payload, const int (&pass)[kMaxPassedFds]);
[[nodiscard]] bool ReadFrameWithFds(int fd, std::string& payload, int (&passed)[kMaxPassedFds]);

// Writes a u32 or u64 over bytes already in a payload (fields whose value is
// known only after the data that follows them).
void PatchU32(std::string& payload, std::size_t offset, std::uint32_t v);

}  // namespace tarn::wire
