// client_connection.h - the client side of one process's connection to the
// machine: lazy connect, auto-start, request/reply.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "window.h"
#include "wire.h"
#include "wire_ops.h"

namespace tarn::client {

// How a call ended, before its own status is looked at.
enum class CallResult {
  kReplied,        // status and fields are the op's reply
  kRefused,        // the machine did not understand the request; status says why
  kUnreachable,    // no machine could be reached or started
};

// Bulk data that travels through the connection's transfer window. `in` is
// copied into the window before the request goes out; when a reply that can
// carry its data in the window says it does (inWindow 1), min(the reply's
// iosbInformation, outCapacity) bytes are copied from the window to `out`.
// Both happen under the connection's lock.
//
// A pipelined read (`pipelined`, for a read the machine may serve in
// chunks) copies each chunk out as the window's progress word announces
// it, while the machine reads the next; `copied` counts those bytes, and
// the reply's copy takes only the rest.
struct WindowIo {
  const void* in = nullptr;
  std::size_t inLength = 0;
  void* out = nullptr;
  std::size_t outCapacity = 0;
  bool pipelined = false;
  mutable std::size_t copied = 0;
};

// What one call of request type R gave back.
template <class R>
struct Answer {
  CallResult result = CallResult::kUnreachable;
  std::uint32_t status = 0;
  wire::ReplyOf<R> fields{};  // zero or empty unless result is kReplied
  [[nodiscard]] bool replied() const { return result == CallResult::kReplied; }
};

// Takes the reply fields of a call (from `at` in `frame`) while the
// connection's lock is held; false when they are not the op's reply.
class ReplySink {
 public:
  virtual bool Take(std::string_view frame, std::size_t at, const wire::Window& window) = 0;

 protected:
  ~ReplySink() = default;
};

// Sends `payload` (op and fields) and waits for the reply of `op`.
// Serialised per process. A lost connection is not retried: the process's
// handles went with it.
[[nodiscard]] CallResult Exchange(wire::Op op, const std::string& payload, std::uint32_t& status, ReplySink& sink,
                                  const WindowIo* io);

// Sends one request and waits for its reply.
template <class R>
[[nodiscard]] Answer<R> Call(const R& request, const WindowIo* io = nullptr) {
  constexpr wire::Op op = wire::OpTraits<R>::kOp;
  wire::Writer w;
  w.u32(static_cast<std::uint32_t>(op));
  wire::Encode(w, request);
  Answer<R> answer;
  struct Sink final : ReplySink {
    Sink(Answer<R>& a, const WindowIo* w) : answer(a), io(w) {}
    bool Take(std::string_view frame, std::size_t at, const wire::Window& window) override {
      auto fields = wire::Decode<wire::ReplyOf<R>>(frame, at, wire::Keep::kCopy);
      if (!fields) return false;
      answer.fields = std::move(*fields);
      if constexpr (requires { answer.fields.inWindow; }) {
        if (io != nullptr && io->out != nullptr && window.valid() && answer.fields.inWindow == 1) {
          std::size_t n = std::min<std::size_t>({answer.fields.iosbInformation, io->outCapacity, window.size()});
          std::size_t from = std::min(io->copied, n);
          if (n > from) std::memcpy(static_cast<char*>(io->out) + from, window.data() + from, n - from);
        }
      }
      return true;
    }
    Answer<R>& answer;
    const WindowIo* io;
  } sink(answer, io);
  answer.result = Exchange(op, w.data(), answer.status, sink, io);
  return answer;
}

// Whether this process's connection has a transfer window (connects first).
[[nodiscard]] bool HasWindow();

// What the machine told this process when it connected.
struct ProcessInfo {
  std::uint32_t architecture = 0;
  std::uint32_t bits = 64;
  bool wow64 = false;
  std::uint32_t pid = 0, uid = 0, gid = 0;
};

// Connects when not yet connected. 0 on success, else an NTSTATUS.
[[nodiscard]] std::uint32_t EnsureConnected(ProcessInfo* info);
bool SetBits(std::uint32_t bits);
// The process takes the machine's own bitness (the admin tool).
void SetNativeBits();
void Disconnect();
// Off: a call that finds no machine fails instead of starting one (the
// admin commands status and stop).
void SetAutoStart(bool on);
// The same for the calls of the calling thread only (on by default); the
// previous setting.
bool SetThreadAutoStart(bool on);
// The socket of the connection, -1 when not connected (admin stop waits on it).
[[nodiscard]] int ConnectionFd();

}  // namespace tarn::client
