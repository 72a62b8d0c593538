// overlapped_block.h: an OVERLAPPED seen as the status block of its request
// (Internal and InternalHigh are the status and the byte count, as on
// Windows), and its offset.
#pragma once

#include <windows.h>

#include <cstddef>

namespace tarn::win32 {

static_assert(sizeof(ULONG_PTR) == sizeof(void*) && offsetof(OVERLAPPED, Internal) == offsetof(IO_STATUS_BLOCK, Status) &&
                  offsetof(OVERLAPPED, InternalHigh) == offsetof(IO_STATUS_BLOCK, Information),
              "an OVERLAPPED begins with an IO_STATUS_BLOCK");

inline PIO_STATUS_BLOCK StatusBlockOf(LPOVERLAPPED ov) { return reinterpret_cast<PIO_STATUS_BLOCK>(ov); }

// Marks the request as running, before it starts.
inline void MarkPending(LPOVERLAPPED ov) {
  PIO_STATUS_BLOCK iosb = StatusBlockOf(ov);
  iosb->Pointer = nullptr;  // the status's upper half too
  iosb->Status = STATUS_PENDING;
  iosb->Information = 0;
}

inline LARGE_INTEGER OffsetOf(const OVERLAPPED* ov) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(ov->OffsetHigh) << 32) | ov->Offset);
  return at;
}

}  // namespace tarn::win32
