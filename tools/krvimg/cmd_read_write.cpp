// krvimg read FILE OFFSET LENGTH and krvimg write FILE OFFSET: the virtual
// disk's bytes to standard output, and standard input into the virtual disk
// as one mount of the driver writes it (new generation, ZeroFill, the writes,
// the ModifyTag map and the flush at close).
#include "container_check.h"
#include "krvimg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Copies bytes between the virtual disk and the standard streams in pieces of at most 1 MiB. Both
// commands parse their byte positions with ParseRange, compare the range with the disk size in the
// header, and then turn byte offsets into sector numbers for the image's Read or Write. Reading
// streams piece by piece, while writing collects its whole input before it opens the container. A
// write has a fixed order: new generation, data, ModifyTag map, destroy, then the checks that the
// bytes were stored.
constexpr LONG kChunk = 1 << 20;

// Byte counts, both multiples of 512 once ParseRange has accepted them. length stays 0 for a
// write, where the input decides it.
struct Range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Parses OFFSET (and LENGTH) as sector-aligned byte counts.
int ParseRange(const std::string& path, const std::string& offsetText, const std::string* lengthText, Range& out) {
    const auto offset = ParseSize(offsetText);
    if (!offset) return Fail(path, "OFFSET '" + offsetText + "' is not a byte count");
    if (!SectorAligned(*offset)) return Fail(path, "OFFSET must be a multiple of 512");
    out.offset = *offset;
    if (lengthText != nullptr) {
        const auto length = ParseSize(*lengthText);
        if (!length) return Fail(path, "LENGTH '" + *lengthText + "' is not a byte count");
        if (!SectorAligned(*length)) return Fail(path, "LENGTH must be a multiple of 512");
        out.length = *length;
    }
    return 0;
}

// One write may take only part of the data, as a pipe often does, so the rest is offered again
// until nothing is left.
bool WriteAll(int fd, const unsigned char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int CmdRead(const std::vector<std::string>& args) {
    if (args.size() != 3) return UsageError("read needs FILE, OFFSET and LENGTH");
    const std::string& path = args[0];
    Range range;
    if (const int rc = ParseRange(path, args[1], &args[2], range)) return rc;
    KrvhPosixFile file;
    if (!file.Open(path, false)) return Fail(path, OpenErrorText(errno));
    KRVH_IMG_RW* rw = OpenMounted(file.Handle());
    if (rw == nullptr) return Fail(path, HeaderCodeText(HeaderCodeOf(file.Handle())));
    const std::uint64_t disk = static_cast<std::uint64_t>(rw->Image->Header.Size) * 512;
    int rc = 0;
    // The offset is tested first so that the subtraction cannot wrap; adding offset and length
    // could overflow for huge arguments. An offset equal to the disk size passes only with length
    // 0.
    if (range.offset > disk || range.length > disk - range.offset) {
        rc = Fail(path, "the range lies beyond the end of the virtual disk (" + std::to_string(disk) + " bytes)");
    }
    std::vector<unsigned char> buffer(kChunk);
    // A failure sets rc, which ends the loop but still reaches the destroy below. A length of 2.5
    // MiB takes three rounds: 1 MiB, 1 MiB and 512 KiB.
    for (std::uint64_t done = 0; rc == 0 && done < range.length;) {
        const LONG n = static_cast<LONG>(std::min<std::uint64_t>(kChunk, range.length - done));
        // The sector number is passed as a low and a high 32-bit half; byte 1048576 is sector
        // 2048, with a high half of 0.
        const std::uint64_t sector = (range.offset + done) / 512;
        const LONG r = rw->Read(nullptr, static_cast<ULONG>(sector), static_cast<ULONG>(sector >> 32), buffer.data(), n);
        if (r != n) {
            rc = Fail(path, "read failed at byte " + std::to_string(range.offset + done));
        } else if (!WriteAll(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(n))) {
            rc = Fail("standard output", std::strerror(errno));
        }
        done += static_cast<std::uint64_t>(n);
    }
    // Opened read-only: the destroy cannot change the file.
    KRVH_Img_Destroy(rw);
    return rc;
}

int CmdWrite(const std::vector<std::string>& args) {
    if (args.size() != 2) return UsageError("write needs FILE and OFFSET");
    const std::string& path = args[0];
    Range range;
    if (const int rc = ParseRange(path, args[1], nullptr, range)) return rc;

    // All of standard input first, so a bad length is refused before the
    // container changes at all.
    std::vector<unsigned char> data;
    for (;;) {
        const std::size_t at = data.size();
        // The buffer grows by a full chunk before each read and is cut back to what arrived, so
        // data.size() is the exact input length after every round, including short reads and
        // interrupted ones.
        data.resize(at + kChunk);
        const ssize_t r = ::read(STDIN_FILENO, data.data() + at, kChunk);
        if (r < 0 && errno == EINTR) {
            data.resize(at);
            continue;
        }
        if (r < 0) return Fail("standard input", std::strerror(errno));
        data.resize(at + static_cast<std::size_t>(r));
        if (r == 0) break;
    }
    if (!SectorAligned(data.size())) return Fail(path, "the input length (" + std::to_string(data.size()) + " bytes) is not a multiple of 512");

    KrvhPosixFile file;
    if (!file.Open(path, true)) return Fail(path, OpenErrorText(errno));
    // A separate object reads the header, so a damaged header or a range past the end is refused
    // before the container is mounted for writing.
    KRVH_OBJ_IMG probe;
    probe.File = file.Handle();
    if (const LONG code = probe.KRVH_Header_Read(); code != 0) return Fail(path, HeaderCodeText(code));
    const std::uint64_t disk = static_cast<std::uint64_t>(probe.Header.Size) * 512;
    if (range.offset > disk || data.size() > disk - range.offset) {
        return Fail(path, "the data would pass the end of the virtual disk (" + std::to_string(disk) + " bytes)");
    }
    KRVH_IMG_RW* rw = OpenMounted(file.Handle());
    if (rw == nullptr) return Fail(path, "cannot open the container");
    // This has to come before the first Write, so that the data belongs to the new generation.
    // Empty input skips the loop but still goes through this step, the map and the destroy.
    rw->Image->NewModifyTag();
    int rc = 0;
    for (std::size_t done = 0; done < data.size();) {
        const LONG n = static_cast<LONG>(std::min<std::size_t>(kChunk, data.size() - done));
        const std::uint64_t sector = (range.offset + done) / 512;
        const LONG r = rw->Write(nullptr, static_cast<ULONG>(sector), static_cast<ULONG>(sector >> 32), data.data() + done, n);
        if (r != n) {
            rc = Fail(path, "write failed at byte " + std::to_string(range.offset + done));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    KRVH_MAP_WRITER state{};
    // The map is built even after a failed write, because the call stands first in the condition;
    // the earlier error keeps its exit code.
    if (BuildModifyTagMap(&state, rw) != 0 && rc == 0) rc = Fail(path, "the ModifyTag map could not be written");
    KRVH_Img_Destroy(rw);
    // Looked at only after the destroy, whose closing writes can fail as well. The fsync comes
    // last so that it covers them.
    if (rc == 0) rc = WriteOutcome(path, *file.Handle());
    if (rc == 0 && ::fsync(file.Fd()) != 0) rc = Fail(path, std::strerror(errno));
    return rc;
}
