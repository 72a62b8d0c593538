// The POSIX side's host file: a file descriptor or an in-memory file with a
// size cap (fuzzing), with transfer counters, an optional transfer log and
// event record, and a fault hook, so tests can see and fail every host
// transfer and flush the container code makes.
#pragma once

#include "krvh_host.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct KrvhTransfer {
    bool write;
    std::uint64_t position;  // bytes
    LONG bytes;              // requested
};

// One write (with its bytes) or flush, as the crash tests replay them.
struct KrvhHostEvent {
    bool flush;
    std::uint64_t position;
    std::vector<unsigned char> data;
};

struct KRVH_POSIX_FILE {
    int fd = -1;                                  // used when memory is null
    bool readOnly = false;                        // writes fail without touching the file
    std::vector<unsigned char>* memory = nullptr; // in-memory file instead of fd
    std::size_t memoryCap = 0;                    // writes may not grow memory past this

    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    // Every failed write, data or table: a tool that must not report a
    // damaged file as made looks here as well as at the results it got.
    std::atomic<std::uint64_t> failedWrites{0};
    std::atomic<int> writeError{0};  // errno of the last failed write

    std::atomic<std::uint64_t> flushes{0};

    std::mutex logMutex;
    std::vector<KrvhTransfer>* log = nullptr;  // every transfer, in order, when set
    // Tests: every write and flush in order, with the written bytes, when set.
    std::vector<KrvhHostEvent>* record = nullptr;
    // Tests: asked before every write (flush false) and flush; an errno value
    // fails that call without touching the file, 0 lets it through.
    std::function<int(bool flush, std::uint64_t position, LONG bytes)> fault;
};

// Opens an image without waiting on it: anything but a regular file or a
// block device is refused (a FIFO, socket or terminal would hold the open or
// a read for ever), with errno ENODEV (EISDIR for a directory). Returns the
// descriptor (close-on-exec, blocking again), or -1 with errno set.
[[nodiscard]] int KrvhOpenImageFd(const std::string& path, int flags, mode_t mode = 0);

// RAII owner of a file descriptor wrapped as a KRVH_FILE.
class KrvhPosixFile {
public:
    KrvhPosixFile() = default;
    ~KrvhPosixFile();
    KrvhPosixFile(const KrvhPosixFile&) = delete;
    KrvhPosixFile& operator=(const KrvhPosixFile&) = delete;

    // Opens path for reading (and writing when writable) as KrvhOpenImageFd
    // does; on failure returns false and leaves errno set.
    [[nodiscard]] bool Open(const std::string& path, bool writable, bool create = false);
    void Close();
    [[nodiscard]] bool IsOpen() const { return file_.fd >= 0; }
    [[nodiscard]] KRVH_FILE Handle() { return &file_; }
    [[nodiscard]] int Fd() const { return file_.fd; }

private:
    KRVH_POSIX_FILE file_;
};

// Debug texts of the container code go here while a sink is installed
// (process-wide; nullptr removes it).
void KrvhPosixSetDebugSink(std::function<void(std::string_view)> sink);
