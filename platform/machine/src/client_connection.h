// client_connection.h - the client side of one process's connection to the
// machine: lazy connect, auto-start, request/reply.
//
// Calls of several threads run at once: the connection has up to a few
// lanes (client_lane.h), each a socket with its own window that joins the
// process's session in the machine; a call takes a free lane, and a new one
// is opened only when every open lane is busy. One thread's calls stay in
// order (each waits for its reply).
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

// Sends `payload` (op and fields) and waits for the reply of `op`, on a
// lane of its own. A lost connection is not retried: the process's handles
// went with it (a lost lane other than the first fails only its own call).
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
// The socket of the connection's first lane, -1 when not connected (admin
// stop waits on it).
[[nodiscard]] int ConnectionFd();
// How many lanes are open (tests and benchmarks).
[[nodiscard]] std::size_t OpenLanes();

}  // namespace tarn::client
