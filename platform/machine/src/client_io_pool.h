// client_io_pool.h - the few threads of a client process that carry its
// overlapped requests: each takes a request and makes its synchronous call
// to the machine, so the caller's thread goes on meanwhile.
#pragma once

#include <cstdint>
#include <functional>

namespace tarn::client {

// An overlapped request waiting for a thread. `run(false)` makes the call and
// completes the request; `run(true)` completes it as cancelled instead.
struct IoJob {
  std::uint64_t file = 0;
  std::uint64_t thread = 0;  // the issuing thread, for cancelling its own requests
  std::function<void(bool cancelled)> run;
};

[[nodiscard]] std::uint64_t ThisThreadTag();
void SubmitIo(IoJob job);
// Completes as cancelled the jobs of `file` that no thread has taken yet
// (those of the calling thread only, unless `anyThread`).
void CancelQueuedIo(std::uint64_t file, bool anyThread);

}  // namespace tarn::client
