// POSIX side of the host seam: pread/pwrite/fdatasync on a descriptor (or an
// in-memory file), a pthread mutex as the container lock, malloc, local time
// from the C library, and debug texts to an optional sink.
#include "krvh_host_posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Guards g_sink and stays held while the sink runs. std::mutex is not recursive, so a sink must
// not emit debug texts or install another sink itself.
std::mutex g_sinkMutex;
std::function<void(std::string_view)> g_sink;

// Runs before the transfer is tried, so the counters and the log include transfers that then fail,
// with the requested size and not the bytes done.
void Log(KRVH_POSIX_FILE* file, bool write, std::uint64_t position, LONG bytes) {
    (write ? file->writes : file->reads).fetch_add(1, std::memory_order_relaxed);
    // The pointer is tested outside logMutex, which protects only the push; install a log before
    // other threads start transfers.
    if (file->log != nullptr) {
        std::lock_guard<std::mutex> guard(file->logMutex);
        file->log->push_back({write, position, bytes});
    }
}

}  // namespace

LONG KrvhHostRead(KRVH_FILE file, std::uint64_t position, void* buffer, LONG bytes) {
    if (file == nullptr || bytes <= 0) return 0;
    Log(file, false, position, bytes);
    if (file->memory != nullptr) {
        const auto size = file->memory->size();
        // Must come before the subtraction below, which is unsigned and would wrap. With size 1000
        // and position 512, a request for 1024 bytes yields 488.
        if (position >= size) return 0;
        const std::size_t n = std::min<std::uint64_t>(size - position, static_cast<std::uint64_t>(bytes));
        std::memcpy(buffer, file->memory->data() + position, n);
        return static_cast<LONG>(n);
    }
    LONG done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (done < bytes) {
        const ssize_t r = ::pread(file->fd, out + done, static_cast<std::size_t>(bytes - done),
                                  static_cast<off_t>(position + static_cast<std::uint64_t>(done)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 0;  // a failed transfer reports nothing done
        if (r == 0) break;    // end of file: the short count
        done += static_cast<LONG>(r);
    }
    return done;
}

namespace {

// Returns 0, the transfer result for failure, so KrvhHostWrite can count the failure, keep its
// errno and leave in one statement.
LONG WriteFailed(KRVH_POSIX_FILE* file, int error) {
    file->failedWrites.fetch_add(1, std::memory_order_relaxed);
    file->writeError.store(error, std::memory_order_relaxed);
    return 0;
}

}  // namespace

LONG KrvhHostWrite(KRVH_FILE file, std::uint64_t position, const void* buffer, LONG bytes) {
    if (file == nullptr || bytes <= 0) return 0;
    Log(file, true, position, bytes);
    if (file->readOnly) return WriteFailed(file, EBADF);
    if (file->fault) {
        if (const int error = file->fault(false, position, bytes)) return WriteFailed(file, error);
    }
    if (file->record != nullptr) {
        std::lock_guard<std::mutex> guard(file->logMutex);
        const auto* at = static_cast<const unsigned char*>(buffer);
        // The bytes are copied because the caller may reuse its buffer. Writes refused above never
        // get here, but one that fails further down is already in the record.
        file->record->push_back({false, position, std::vector<unsigned char>(at, at + bytes)});
    }
    if (file->memory != nullptr) {
        const std::uint64_t end = position + static_cast<std::uint64_t>(bytes);
        // Checked before the resize, so a wild position cannot make the vector huge. memoryCap
        // starts at 0, which refuses every in-memory write until it is set.
        if (end > file->memoryCap) return WriteFailed(file, EFBIG);
        // Growth fills any gap with zeros: a 512-byte write at 4096 into a 512-byte file makes it
        // 4608 bytes, with 512 to 4095 zero.
        if (end > file->memory->size()) file->memory->resize(end);
        std::memcpy(file->memory->data() + position, buffer, static_cast<std::size_t>(bytes));
        return bytes;
    }
    LONG done = 0;
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (done < bytes) {
        const ssize_t r = ::pwrite(file->fd, in + done, static_cast<std::size_t>(bytes - done),
                                   static_cast<off_t>(position + static_cast<std::uint64_t>(done)));
        if (r < 0 && errno == EINTR) continue;
        // A zero return sets no errno and would loop for ever, hence ENOSPC. The result is 0 even
        // when earlier passes have already put part of the data in the file.
        if (r <= 0) return WriteFailed(file, r < 0 ? errno : ENOSPC);
        done += static_cast<LONG>(r);
    }
    return done;
}

LONG KrvhHostFlush(KRVH_FILE file) {
    if (file == nullptr) return -1;
    file->flushes.fetch_add(1, std::memory_order_relaxed);
    // A failed flush shows only in the result; failedWrites and writeError cover writes alone.
    if (file->fault && file->fault(true, 0, 0) != 0) return -1;
    if (file->record != nullptr) {
        std::lock_guard<std::mutex> guard(file->logMutex);
        file->record->push_back({true, 0, {}});
    }
    if (file->memory != nullptr || file->readOnly) return 0;
    while (::fdatasync(file->fd) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

void KrvhLockInit(KRVH_LOCK* lock) { pthread_mutex_init(&lock->Mutex, nullptr); }
void KrvhLockAcquire(KRVH_LOCK* lock) { pthread_mutex_lock(&lock->Mutex); }
void KrvhLockRelease(KRVH_LOCK* lock) { pthread_mutex_unlock(&lock->Mutex); }
void KrvhLockDelete(KRVH_LOCK* lock) { pthread_mutex_destroy(&lock->Mutex); }

LONG KrvhCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    LONG expected = comparand;
    // On a mismatch the builtin stores the current value in expected; on success expected still
    // equals comparand. Either way it ends as the old value: AcquireAllocationLock, swapping 0 for
    // 1, gets 0 when it took the lock and 1 while another holds it.
    __atomic_compare_exchange_n(target, &expected, exchange, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return expected;
}

void KrvhPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void* KrvhAlloc(std::size_t bytes) { return std::malloc(bytes); }
void KrvhFree(void* memory) { std::free(memory); }

KRVH_TIME KrvhLocalNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    // The local wall clock taken as if it were UTC, counted from 1601.
    const std::int64_t localSeconds = static_cast<std::int64_t>(now.tv_sec) + local.tm_gmtoff;
    constexpr std::int64_t kEpochDelta = 11644473600LL;  // 1601-01-01 to 1970-01-01
    // FILETIME counts 100 ns units. The Unix epoch at one hour east of UTC gives (3600 +
    // 11644473600) * 10000000 = 116444772000000000.
    return static_cast<KRVH_TIME>((localSeconds + kEpochDelta) * 10000000LL + now.tv_nsec / 100);
}

void KrvhDebugText(const char* text) {
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    if (g_sink) g_sink(text);
}

void KrvhDebugValue(const char* label, ULONG value) {
    char text[128];
    // Cuts the text at 127 characters, so a long label loses the value at its end.
    std::snprintf(text, sizeof text, "%s%08X ", label, static_cast<unsigned>(value));
    KrvhDebugText(text);
}

// Waits for a running sink call to finish; after the return the previous sink is not called again.
void KrvhPosixSetDebugSink(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> guard(g_sinkMutex);
    g_sink = std::move(sink);
}

KrvhPosixFile::~KrvhPosixFile() { Close(); }

int KrvhOpenImageFd(const std::string& path, int flags, mode_t mode) {
    // Without O_NONBLOCK the open of a FIFO waits for its other end; the
    // type is checked on the open descriptor, so a file swapped in after a
    // look at the path is caught too.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, and the caller is promised the fstat error.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    // Clears only O_NONBLOCK and keeps the other status flags, so later reads and writes block as
    // usual.
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

// Closes the current file first, so a failed Open leaves the object closed. Counters, writeError
// and the test hooks carry over from the earlier file.
bool KrvhPosixFile::Open(const std::string& path, bool writable, bool create) {
    Close();
    int flags = writable ? O_RDWR : O_RDONLY;
    // O_EXCL makes create fail with EEXIST instead of opening a file that is already there.
    if (create) flags |= O_CREAT | O_EXCL;
    const int fd = KrvhOpenImageFd(path, flags, 0644);
    if (fd < 0) return false;
    file_.fd = fd;
    file_.readOnly = !writable;
    return true;
}

// Resetting fd makes a second call harmless; otherwise it could close a descriptor number reused
// elsewhere. Nothing is synced here, so call KrvhHostFlush first when the data must be durable.
void KrvhPosixFile::Close() {
    if (file_.fd >= 0) ::close(file_.fd);
    file_.fd = -1;
}
