// client_overlapped.h - how a client process starts an overlapped request
// (one with an event or a completion routine) and completes it.
#pragma once

#include <functional>

#include "ntdef.h"

namespace tarn::client {

// The synchronous call of a request: fills `io` when the machine answered
// and returns the call's status.
using SyncCall = std::function<NTSTATUS(IO_STATUS_BLOCK& io)>;

// Starts a request on `file` with `event` and/or `apc` (either may be null,
// not both). On a file opened for synchronous I/O the call is made at once
// and its status returned; otherwise it is handed to the process's I/O
// threads and STATUS_PENDING returned. Either way the event is reset as the
// request starts, and when it ends its status block is written (the
// Information first, the Status last), then the event and the file are
// signalled and the routine is queued to the calling thread. The caller's
// buffers and status block stay in use until then. Errors found before the
// start (a bad event handle) are returned and nothing is signalled.
[[nodiscard]] NTSTATUS StartOverlapped(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                       PIO_STATUS_BLOCK iosb, SyncCall call);

}  // namespace tarn::client
