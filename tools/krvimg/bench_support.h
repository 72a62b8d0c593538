// Pieces the krvimg benchmarks share: a scratch folder, a clock, and a
// container made and mounted the way the driver mounts it.
#pragma once

#include "krvimg.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A scratch folder removed with everything in it at the end of the run.
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();
    [[nodiscard]] bool Make(const std::string& base);
    [[nodiscard]] std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A new, empty container of a disk of bytes at path.
[[nodiscard]] bool MakeContainer(const std::string& path, std::uint64_t bytes);

// A container opened as a mount: new generation, ZeroFill on. Close writes
// the tables and header back and waits for the data to reach the disk.
struct Mounted {
    KrvhPosixFile file;
    KRVH_IMG_RW* rw = nullptr;
    Mounted() = default;
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    ~Mounted() { Close(); }
    [[nodiscard]] bool Open(const std::string& path);
    void Close();
};

LONG RwWrite(KRVH_IMG_RW* rw, std::uint64_t offset, const unsigned char* data, std::size_t n);
LONG RwRead(KRVH_IMG_RW* rw, std::uint64_t offset, unsigned char* data, std::size_t n);

}  // namespace bench
