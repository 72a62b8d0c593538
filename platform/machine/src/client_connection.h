// client_connection.h - the client side of one process's connection to the
// machine: lazy connect, auto-start, request/reply.
#pragma once

#include <cstdint>
#include <string>

#include "wire.h"
#include "wire_ops.h"

namespace tarn::client {

// How a call ended, before its own status is looked at.
enum class CallResult {
  kReplied,        // reply.status and reply.fields are the op's reply
  kRefused,        // the machine did not understand the request; reply.status says why
  kUnreachable,    // no machine could be reached or started
};

struct Reply {
  std::uint32_t status = 0;
  wire::Fields fields;
};

// Bulk data that travels through the connection's transfer window. `in` is
// copied into the window before the request goes out; when the reply's int
// field `flagField` is 1, min(reply int `lengthField`, outCapacity) bytes are
// copied from the window to `out`. Both happen under the connection's lock.
struct WindowIo {
  const void* in = nullptr;
  std::size_t inLength = 0;
  void* out = nullptr;
  std::size_t outCapacity = 0;
  int flagField = -1;
  int lengthField = -1;
};

// Sends `request` (the op's fields, without the op) and waits for the reply.
// Serialised per process. A lost connection is not retried: the process's
// handles went with it.
[[nodiscard]] CallResult Call(wire::Op op, const wire::Writer& request, Reply& reply, WindowIo* io = nullptr);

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
// The socket of the connection, -1 when not connected (admin stop waits on it).
[[nodiscard]] int ConnectionFd();

}  // namespace tarn::client
