// client_connection.h - the client side of one process's connection to the
// machine: lazy connect, auto-start, request/reply.
//
// Calls of several threads run at once: the connection has up to a few
// lanes (client_lane.h), each a socket with its own window that joins the
// process's session in the machine; a call takes a free lane, and a new one
// is opened only when every open lane is busy. One thread's calls stay in
// order (each waits for its reply). A small request made while other calls
// of the process run goes through the process's request ring (ring.h)
// instead, when the connection has one: it needs no lane, and the machine
// serves several at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "client_lane.h"
#include "window.h"
#include "wire.h"
#include "wire_ops.h"

namespace tarn::client {

// What one call of request type R gave back.
template <class R>
struct Answer {
  CallResult result = CallResult::kUnreachable;
  std::uint32_t status = 0;
  wire::ReplyOf<R> fields{};  // zero or empty unless result is kReplied
  [[nodiscard]] bool replied() const { return result == CallResult::kReplied; }
};

// Sends `payload` (op and fields) and waits for the reply of `op`: through
// the ring when `ringReply` (the most its reply can take, 0: unknown) and
// the request fit an entry and one is free, else on a lane of its own. A
// lost connection is not retried: the process's handles went with it (a
// lost lane other than the first fails only its own call).
[[nodiscard]] CallResult Exchange(wire::Op op, const std::string& payload, std::uint32_t& status, ReplySink& sink,
                                  const WindowIo* io, std::size_t ringReply = 0);

// The most bytes the reply payload of `request` can take, 0 when that is
// not known from the request (a text the machine makes, say): the fixed
// fields, plus the buffer the request names for the data it returns.
template <class R>
[[nodiscard]] std::size_t ReplyBound(const R& request) {
  using Reply = wire::ReplyOf<R>;
  constexpr std::string_view schema = wire::kSchema<Reply>;
  constexpr std::size_t fixed = [] {
    std::size_t n = 8;  // op and status
    for (char c : wire::kSchema<Reply>) n += c == 'q' ? 8 : 4;
    return n;
  }();
  constexpr bool variable = schema.find_first_of("bs") != std::string_view::npos;
  if constexpr (!variable) {
    return fixed;
  } else if constexpr (requires { request.length; }) {
    return fixed + request.length;  // reads, queries, enumerations
  } else if constexpr (requires { request.outputLength; }) {
    return fixed + request.outputLength;
  } else if constexpr (requires { request.bufferBytes; }) {
    return fixed + std::min<std::size_t>(request.bufferBytes, 0xFFFE);
  } else if constexpr (requires { request.maxChars; }) {
    return fixed + 2 * std::min<std::size_t>(request.maxChars, wire::kMaxString);
  } else {
    return 0;
  }
}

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
          if constexpr (requires { answer.fields.inPipe; }) {
            // The first bytes come out of the pipe, the rest out of the window.
            if (const std::size_t piped = answer.fields.inPipe; piped > 0) {
              if (piped > n || window.pipe() < 0) return false;
              switch (window.TakeFromPipe(io->out, piped)) {
                case wire::Window::PipeTake::kTaken:
                  break;
                case wire::Window::PipeTake::kFaulted:
                  // The caller's buffer is not writable: nothing more goes there.
                  answer.status = wire::kStatusAccessViolation;
                  answer.fields.iosbStatus = wire::kStatusAccessViolation;
                  answer.fields.iosbInformation = 0;
                  return true;
                case wire::Window::PipeTake::kShort:
                  return false;
              }
              from = std::max(from, piped);
            }
          }
          if (n > from) std::memcpy(static_cast<char*>(io->out) + from, window.data() + from, n - from);
        }
      }
      return true;
    }
    Answer<R>& answer;
    const WindowIo* io;
  } sink(answer, io);
  // Data sent through the window needs a lane (and its window).
  const bool windowed = io != nullptr && io->in != nullptr && io->inLength > 0;
  answer.result = Exchange(op, w.data(), answer.status, sink, io, windowed ? 0 : ReplyBound(request));
  return answer;
}

// Whether this process's connection has a transfer window (connects first).
[[nodiscard]] bool HasWindow();
// Whether this process's connection has a request ring (connects first).
[[nodiscard]] bool HasRing();
// Whether a call made now, whose request takes `requestBytes` and whose
// reply at most `replyBytes`, would go through the ring (connects first):
// Exchange's own choice, for a write that carries its data in the request
// only then (else through a lane's window). The choice may change before
// the call is made; either way is correct.
[[nodiscard]] bool RingWanted(std::size_t requestBytes, std::size_t replyBytes);
// Calls answered through the ring, and calls that found it full or not
// taken and went over a lane instead (tests and benchmarks).
struct RingCounts {
  std::uint64_t answered = 0;
  std::uint64_t overflowed = 0;
};
[[nodiscard]] RingCounts RingCalls();
// On: a call made while no other call of the process runs takes the ring
// too (tests of the ring; by default such a call takes a lane).
void SetRingForLoneCalls(bool on);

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
// The socket of the connection's first lane, -1 when not connected (admin
// stop waits on it).
[[nodiscard]] int ConnectionFd();
// How many lanes are open (tests and benchmarks).
[[nodiscard]] std::size_t OpenLanes();

}  // namespace tarn::client
