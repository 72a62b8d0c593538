// client_lane.h - one lane of a process's connection to the machine: a
// socket with its own transfer window, carrying one request at a time. The
// window protocol of a call (data in, pipelined chunks out, the reply) lives
// here, once for every lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "doorbell.h"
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
// Both happen while the call holds its lane.
//
// A pipelined read (`pipelined`, for a read the machine may serve in
// chunks) copies each chunk out as the window's progress word announces
// it, while the machine reads the next; `copied` counts those bytes, and
// the reply's copy takes only the rest. A pipelined write (`pipelined`
// with `in`) sends its request after the first chunk is in the window and
// copies the others while the machine writes the ones before.
struct WindowIo {
  const void* in = nullptr;
  std::size_t inLength = 0;
  void* out = nullptr;
  std::size_t outCapacity = 0;
  bool pipelined = false;
  mutable std::size_t copied = 0;
};

// Takes the reply fields of a call (from `at` in `frame`) while the call
// holds its lane; false when they are not the op's reply.
class ReplySink {
 public:
  virtual bool Take(std::string_view frame, std::size_t at, const wire::Window& window) = 0;

 protected:
  ~ReplySink() = default;
};

// Takes the reply `frame` of a call of `op`: its status, and its fields
// through `sink`. Empty when the frame is not that call's reply.
[[nodiscard]] std::optional<CallResult> TakeReply(wire::Op op, std::string_view frame, std::uint32_t& status,
                                                  ReplySink& sink, const wire::Window& window);

class Lane {
 public:
  // Takes the connected socket (after its hello) and the window the machine took.
  Lane(int fd, wire::Window window);
  ~Lane();  // closes the socket: the machine sees the lane end
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Sends one request and waits for its reply. kUnreachable marks the lane
  // broken (socket closed, a reply that is not this request's).
  [[nodiscard]] CallResult Exchange(wire::Op op, const std::string& payload, std::uint32_t& status, ReplySink& sink,
                                    const WindowIo* io);

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool broken() const { return broken_; }
  [[nodiscard]] const wire::Window& window() const { return window_; }
  // Ends the lane's traffic (the call on it fails) without giving up the
  // descriptor, which the call's thread still uses.
  void Shutdown() const;
  // Forgets the socket without a shutdown (a fork child's copy of its
  // parent's lane: closing it leaves the parent's connection alone).
  void Forget();

 private:
  [[nodiscard]] bool FollowProgress(const WindowIo& io);
  void FeedChunks(const WindowIo& io);
  CallResult Broken(std::uint32_t& status);

  int fd_;
  wire::Window window_;  // empty when the machine or the host cannot share one
  wire::Doorbell door_;  // of window_: small requests while the machine looks
  bool doorbells_;       // TARNVALE_DOORBELLS=0 sends every request on the socket
  wire::FrameReader frames_;
  std::string buffer_;   // reply frames, reused
  bool broken_ = false;
};

}  // namespace tarn::client
