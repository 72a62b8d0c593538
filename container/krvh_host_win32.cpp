// Front-end side of the host seam: SetFilePointerEx + ReadFile/WriteFile, as
// one step, on the image HANDLE (the requested count on success, its negation
// on failure), FlushFileBuffers, a critical section as the container lock, the
// C heap, GetLocalTime for "now".
// The front-end build writes no debug texts.
#include "krvh_host.h"

#include <cstdlib>

namespace {

// The handle's file pointer is shared by every thread that uses it, and the
// container runs its data transfers outside its own locks: a seek and the
// transfer after it are one step, or a second thread's seek in between
// sends the first thread's data to the second one's place.
class TransferLock {
public:
    TransferLock() { EnterCriticalSection(&Section()); }
    ~TransferLock() { LeaveCriticalSection(&Section()); }
    TransferLock(const TransferLock&) = delete;
    TransferLock& operator=(const TransferLock&) = delete;

private:
    static CRITICAL_SECTION& Section() {
        static struct Made {
            Made() { InitializeCriticalSection(&section); }
            CRITICAL_SECTION section;
        } made;
        return made.section;
    }
};

bool Seek(KRVH_FILE file, std::uint64_t position) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != FALSE;
}

}  // namespace

LONG KrvhHostRead(KRVH_FILE file, std::uint64_t position, void* buffer, LONG bytes) {
    DWORD done = 0;
    const TransferLock lock;
    if (!Seek(file, position)) return -bytes;
    // A read cut short by the end of the file still counts as the whole request.
    if (ReadFile(file, buffer, static_cast<DWORD>(bytes), &done, nullptr) == FALSE) return -bytes;
    return bytes;
}

LONG KrvhHostWrite(KRVH_FILE file, std::uint64_t position, const void* buffer, LONG bytes) {
    DWORD done = 0;
    const TransferLock lock;
    if (!Seek(file, position)) return -bytes;
    if (WriteFile(file, buffer, static_cast<DWORD>(bytes), &done, nullptr) == FALSE) return -bytes;
    return bytes;
}

LONG KrvhHostFlush(KRVH_FILE file) { return FlushFileBuffers(file) ? 0 : -1; }

void KrvhLockInit(KRVH_LOCK* lock) { InitializeCriticalSection(&lock->Section); }
void KrvhLockAcquire(KRVH_LOCK* lock) { EnterCriticalSection(&lock->Section); }
void KrvhLockRelease(KRVH_LOCK* lock) { LeaveCriticalSection(&lock->Section); }
void KrvhLockDelete(KRVH_LOCK* lock) { DeleteCriticalSection(&lock->Section); }

LONG KrvhCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    return InterlockedCompareExchange(target, exchange, comparand);
}

void KrvhPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void* KrvhAlloc(std::size_t bytes) { return std::malloc(bytes); }
void KrvhFree(void* memory) { std::free(memory); }

KRVH_TIME KrvhLocalNow() {
    SYSTEMTIME local;
    FILETIME stamp;
    GetLocalTime(&local);
    SystemTimeToFileTime(&local, &stamp);
    return (static_cast<KRVH_TIME>(stamp.dwHighDateTime) << 32) | stamp.dwLowDateTime;
}

void KrvhDebugText(const char*) {}
void KrvhDebugValue(const char*, ULONG) {}
