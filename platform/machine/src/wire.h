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
// Fields are typed by a schema string per op (see wire_ops.h):
//   'u' u32   'q' u64   's' nullable UTF-16 string   'b' byte string
// A string is a u32 count of UTF-16 units (0xFFFFFFFF = NULL) and the units;
// a byte string is a u32 length and the bytes. A payload must hold exactly
// its schema: a short or long payload is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::wire {

inline constexpr std::uint32_t kMaxFrame = 64u << 20;        // whole payload
inline constexpr std::uint32_t kMaxTransfer = 32u << 20;     // one read/write/ioctl buffer
inline constexpr std::uint32_t kMaxString = 32767;           // UTF-16 units: fits a UNICODE_STRING
inline constexpr std::uint32_t kNullString = 0xFFFFFFFFu;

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

// The fields of one decoded payload, by kind, in schema order.
struct Fields {
  std::vector<std::uint64_t> ints;                       // 'u' and 'q'
  std::vector<std::optional<std::u16string>> strs;       // 's'
  std::vector<std::string> blobs;                        // 'b'
  [[nodiscard]] std::uint32_t u(std::size_t i) const { return static_cast<std::uint32_t>(ints[i]); }
  [[nodiscard]] std::uint64_t q(std::size_t i) const { return ints[i]; }
};

// Decodes `payload` (from offset `skip`) against `schema`. Empty on any
// mismatch: truncated field, oversized string, trailing bytes.
[[nodiscard]] std::optional<Fields> Decode(std::string_view payload, std::size_t skip,
                                           std::string_view schema);

// Reads one u32 at `offset`; empty when the payload is too short.
[[nodiscard]] std::optional<std::uint32_t> PeekU32(std::string_view payload, std::size_t offset);

// Frame I/O on a connected stream socket. Both retry on EINTR and never
// raise SIGPIPE. ReadFrame gives false on end of stream, an I/O error or a
// length beyond kMaxFrame.
[[nodiscard]] bool WriteFrame(int fd, const std::string& payload);
[[nodiscard]] bool ReadFrame(int fd, std::string& payload);
// The same, passing one file descriptor along with the frame (SCM_RIGHTS).
// ReadFrameWithFd sets passedFd to the received descriptor or -1.
[[nodiscard]] bool WriteFrameWithFd(int fd, const std::string& payload, int passFd);
[[nodiscard]] bool ReadFrameWithFd(int fd, std::string& payload, int& passedFd);

// Writes a u32 or u64 over bytes already in a payload (fields whose value is
// known only after the data that follows them).
void PatchU32(std::string& payload, std::size_t offset, std::uint32_t v);
void PatchU64(std::string& payload, std::size_t offset, std::uint64_t v);

}  // namespace tarn::wire
