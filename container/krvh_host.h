// The host-I/O and lock seam of the container library.
//
// The container sources are the same on every side; this header is all they
// know of the host. One implementation file per side, chosen at build time by
// the tarn_container_library() CMake function (container/CMakeLists.txt):
//
//   side    KRVH_FILE                transfer result                 KRVH_LOCK
//   ------  -----------------------  ------------------------------  -----------------------
//   posix   KRVH_POSIX_FILE* (fd or  bytes transferred; 0 when the   pthread mutex
//           memory; counts and logs  transfer fails
//           transfers for tests)
//   win32   HANDLE (front-end)       the requested count on success, CRITICAL_SECTION
//           SetFilePointerEx +       its negation on failure
//           ReadFile / WriteFile
//           under one process lock
//   nt      HANDLE (driver)          bytes transferred               KEVENT, synchronization
//           ZwReadFile / ZwWriteFile (IoStatus.Information), 0 on    event created signalled
//           at explicit offsets      failure
//
// Memory comes from KrvhAlloc (pool with the container layer's tag on the nt
// side). Debug texts go through KrvhDebugText / KrvhDebugValue: the nt side
// prints them with DbgPrint ("%s%08X " for values), the win32 side drops them,
// the POSIX side hands them to a sink that tests may install.
// The container code never opens or closes a KRVH_FILE: its creator owns it.
#pragma once

#include "krvh_types.h"

#if defined(KRVH_SIDE_NT)
typedef HANDLE KRVH_FILE;
struct KRVH_LOCK {
    KEVENT Event;
};
#elif defined(KRVH_SIDE_WIN32)
typedef HANDLE KRVH_FILE;
struct KRVH_LOCK {
    CRITICAL_SECTION Section;
};
#else
#include <pthread.h>
struct KRVH_POSIX_FILE;  // krvh_host_posix.h
typedef KRVH_POSIX_FILE* KRVH_FILE;
struct KRVH_LOCK {
    pthread_mutex_t Mutex;
};
#endif

// Transfers at a byte position of the host file; results as in the table above.
[[nodiscard]] LONG KrvhHostRead(KRVH_FILE file, std::uint64_t position, void* buffer, LONG bytes);
[[nodiscard]] LONG KrvhHostWrite(KRVH_FILE file, std::uint64_t position, const void* buffer, LONG bytes);
// Puts every write made so far on stable storage (fdatasync, ZwFlushBuffersFile,
// FlushFileBuffers): 0, or -1 when the host cannot. The container orders its
// writes with it; nothing written before a successful flush can be lost later.
[[nodiscard]] LONG KrvhHostFlush(KRVH_FILE file);


void KrvhLockInit(KRVH_LOCK* lock);  // created free
void KrvhLockAcquire(KRVH_LOCK* lock);
void KrvhLockRelease(KRVH_LOCK* lock);
void KrvhLockDelete(KRVH_LOCK* lock);

// Atomic compare-and-exchange of a 32-bit integer: stores exchange when *target
// equals comparand; returns the value *target held before.
LONG KrvhCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
void KrvhPause();  // processor pause hint inside a spin

[[nodiscard]] void* KrvhAlloc(std::size_t bytes);  // nullptr when memory runs out
void KrvhFree(void* memory);

[[nodiscard]] KRVH_TIME KrvhLocalNow();  // local wall-clock time as a FILETIME

void KrvhDebugText(const char* text);
void KrvhDebugValue(const char* label, ULONG value);  // "%s%08X "
