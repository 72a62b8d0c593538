// krvimg convert [--to raw|krv] [--force] [-f FORMAT] [-p] IN OUT: a raw
// image into a sparse container (only sectors that are not all zero are
// written, one generation, with its ModifyTag map), or a container into a
// sparse raw image. Images of other container formats (qcow2, VHD, VHDX,
// VMDK, VDI) are refused, or with -f FORMAT converted through qemu-img.
#include "container_check.h"
#include "foreign_image.h"
#include "krvh_internal.h"
#include "krvimg.h"
#include "progress.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kChunk = 1 << 20;

bool ZeroSector(const unsigned char* p) {
    std::uint64_t any = 0;
    for (int i = 0; i < 512; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        any |= word;
    }
    return any == 0;
}

// Calls emit(first, count) for each run of sectors that are not all zero.
template <typename Emit>
bool ForNonZeroRuns(const unsigned char* data, std::size_t sectors, Emit emit) {
    std::size_t n = 0;
    while (n < sectors) {
        if (ZeroSector(data + n * 512)) {
            ++n;
            continue;
        }
        std::size_t end = n + 1;
        while (end < sectors && !ZeroSector(data + end * 512)) ++end;
        if (!emit(n, end - n)) return false;
        n = end;
    }
    return true;
}

ssize_t ReadFull(int fd, unsigned char* buffer, std::size_t n, off_t at) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buffer + done, n - done, at + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

int RawToContainer(const std::string& in, const std::string& out, bool force, bool showProgress) {
    const int fd = KrvhOpenImageFd(in, O_RDONLY);
    if (fd < 0) return Fail(in, OpenErrorText(errno));
    struct stat st {};
    ::fstat(fd, &st);
    const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t sectors = (bytes + 511) / 512;
    if (sectors > 0xFFFFFFFFull) {
        ::close(fd);
        return Fail(in, "too large for a container (more than 4294967295 sectors)");
    }
    TempOutput temp(out);
    if (!temp.Open()) {
        ::close(fd);
        return Fail(out, std::string("cannot create a temporary file: ") + std::strerror(errno));
    }
    KRVH_POSIX_FILE file;
    file.fd = temp.Fd();
    KRVH_IMG_RW* rw = KRVH_Img_Create(&file, 0, static_cast<ULONG>(sectors) - 1, KRVH_FLAG_CREATE | KRVH_FLAG_MOUNT);
    if (rw == nullptr) {
        ::close(fd);
        return Fail(out, "cannot make the container");
    }
    rw->ZeroFill = 1;
    std::vector<unsigned char> buffer(kChunk);
    int rc = 0;
    Progress progress(showProgress, bytes);
    for (std::uint64_t at = 0; rc == 0 && at < bytes; at += kChunk) {
        progress.Update(at);
        // Holes of a sparse input read as zeros: skip to the next data.
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        if (data > static_cast<off_t>(at)) at = static_cast<std::uint64_t>(data) / 512 * 512;
        const ssize_t got = ReadFull(fd, buffer.data(), kChunk, static_cast<off_t>(at));
        if (got < 0) {
            rc = Fail(in, std::strerror(errno));
            break;
        }
        // The last partial sector is padded with zeros.
        const std::size_t n = static_cast<std::size_t>(got);
        std::memset(buffer.data() + n, 0, kChunk - n);
        const std::size_t chunkSectors = (n + 511) / 512;
        const bool ok = ForNonZeroRuns(buffer.data(), chunkSectors, [&](std::size_t first, std::size_t count) {
            const std::uint64_t sector = at / 512 + first;
            const LONG len = static_cast<LONG>(count * 512);
            return rw->Write(nullptr, static_cast<ULONG>(sector), 0, buffer.data() + first * 512, len) == len;
        });
        if (!ok) rc = Fail(out, "write into the container failed");
        if (n < kChunk) break;
    }
    ::close(fd);
    KRVH_MAP_WRITER state{};
    if (rc == 0 && BuildModifyTagMap(&state, rw) != 0) rc = Fail(out, "the ModifyTag map could not be written");
    KRVH_Img_Destroy(rw);
    if (rc == 0) rc = WriteOutcome(out, file);
    if (rc == 0 && !temp.Commit(force)) rc = Fail(out, std::string("cannot store the file: ") + std::strerror(errno));
    return rc;
}

// Calls visit(b) for every block below blocks that the block map of rw
// allocates, in ascending order, as a mount's lookups find it (a damaged map
// that names one table twice shows the same data twice, here as there).
// Subtrees without a table are skipped whole. visit may use rw: every step
// walks from table 0 again. Stops when visit returns false.
template <typename Visit>
bool ForAllocatedBlocks(KRVH_IMG_RW* rw, std::uint64_t blocks, Visit visit) {
    std::uint64_t b = 0;
    while (b < blocks) {
        const ULONG block = static_cast<ULONG>(b);
        ULONG fresh = 0;
        ULONG t = rw->Image->Table0Entry(FALSE, block >> 25, &fresh);
        if (t == 0) {
            b += (1u << 25) - (block & ((1u << 25) - 1));
            continue;
        }
        t = rw->GetEntry(FALSE, rw->GetTable(0, t, 0), (block >> 17) & 0x3FF, &fresh);
        if (t == 0) {
            b += (1u << 17) - (block & ((1u << 17) - 1));
            continue;
        }
        t = rw->GetEntry(FALSE, rw->GetTable(1, t, 0), (block >> 7) & 0x3FF, &fresh);
        if (t == 0) {
            b += KRVH_LEAF_ENTRIES - (block & 0x7F);
            continue;
        }
        const bool allocated = KrvhLeafEntry(rw->GetTable(2, t, 0), block & 0x7F)->DataSector != 0;
        ++b;
        if (allocated && !visit(b - 1)) return false;
    }
    return true;
}

int ContainerToRaw(const std::string& in, const std::string& out, bool force, bool showProgress) {
    KrvhPosixFile file;
    if (!file.Open(in, false)) return Fail(in, OpenErrorText(errno));
    KRVH_IMG_RW* rw = OpenMounted(file.Handle());
    if (rw == nullptr) return Fail(in, HeaderCodeText(HeaderCodeOf(file.Handle())));
    const std::uint64_t bytes = static_cast<std::uint64_t>(rw->Image->Header.Size) * 512;
    TempOutput temp(out);
    int rc = 0;
    if (!temp.Open()) {
        rc = Fail(out, std::string("cannot create a temporary file: ") + std::strerror(errno));
    } else if (::ftruncate(temp.Fd(), static_cast<off_t>(bytes)) != 0) {
        rc = Fail(out, std::strerror(errno));
    }
    // Unallocated blocks are zeros, which the sparse output already holds:
    // only runs of allocated blocks (up to 1 MiB) are read and written.
    const std::uint64_t diskBlocks = (bytes + 65535) / 65536;
    std::vector<unsigned char> buffer(kChunk);
    std::uint64_t first = 0, count = 0;
    Progress progress(showProgress, diskBlocks);
    auto copyRun = [&]() {
        progress.Update(first);
        if (count == 0) return true;
        const std::uint64_t at = first * 65536;
        const LONG n = static_cast<LONG>(std::min<std::uint64_t>(count * 65536, bytes - at));
        const std::uint64_t sector = at / 512;
        count = 0;
        if (rw->Read(nullptr, static_cast<ULONG>(sector), static_cast<ULONG>(sector >> 32), buffer.data(), n) != n) {
            rc = Fail(in, "read failed at byte " + std::to_string(at));
            return false;
        }
        const bool ok = ForNonZeroRuns(buffer.data(), static_cast<std::size_t>(n) / 512, [&](std::size_t firstSector, std::size_t sectors) {
            const std::size_t len = sectors * 512;
            return ::pwrite(temp.Fd(), buffer.data() + firstSector * 512, len,
                            static_cast<off_t>(at + firstSector * 512)) == static_cast<ssize_t>(len);
        });
        if (!ok) rc = Fail(out, std::string("write failed: ") + std::strerror(errno));
        return ok;
    };
    if (rc == 0 && ForAllocatedBlocks(rw, diskBlocks, [&](std::uint64_t b) {
            if (count != 0 && b == first + count && count < kChunk / 65536) {
                ++count;
                return true;
            }
            if (!copyRun()) return false;
            first = b;
            count = 1;
            return true;
        })) {
        (void)copyRun();
    }
    KRVH_Img_Destroy(rw);  // read-only: leaves the input as it was
    if (rc == 0 && !temp.Commit(force)) rc = Fail(out, std::string("cannot store the file: ") + std::strerror(errno));
    return rc;
}

// The way to convert an image of another format, for the refusal.
std::string ForeignRefusal(const std::string& format, const std::string& in) {
    return "a " + FormatTitle(format) + " image, not a raw disk image: convert it to raw first (qemu-img convert -f " +
           format + " -O raw " + in + " disk.img), or give -f " + format + " to convert through qemu-img";
}

// IN of a foreign format to OUT through a raw image from qemu-img, kept
// next to OUT while it is needed.
int ConvertThroughQemuImg(const std::string& format, const std::string& in, const std::string& out,
                          const std::string& to, bool force, bool progress) {
    if (to == "raw") {
        TempOutput raw(out);
        if (!raw.Open()) return Fail(out, std::string("cannot create a temporary file: ") + std::strerror(errno));
        if (const int rc = QemuImgToRaw(format, in, raw.TempPath(), progress)) return rc;
        if (!raw.Commit(force)) return Fail(out, std::string("cannot store the file: ") + std::strerror(errno));
        return 0;
    }
    TempOutput raw(out + ".raw");
    if (!raw.Open()) return Fail(out, std::string("cannot create a temporary file: ") + std::strerror(errno));
    if (const int rc = QemuImgToRaw(format, in, raw.TempPath(), progress)) return rc;
    return RawToContainer(raw.TempPath(), out, force, progress);
}

}  // namespace

int CmdConvert(const std::vector<std::string>& args) {
    std::string to;
    std::string format;
    bool force = false;
    bool progress = false;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--to" && i + 1 < args.size()) to = args[++i];
        else if (args[i].rfind("--to=", 0) == 0) to = args[i].substr(5);
        else if (args[i] == "-f" && i + 1 < args.size()) format = args[++i];
        else if (args[i] == "--force") force = true;
        else if (args[i] == "-p") progress = true;
        else rest.push_back(args[i]);
    }
    if (rest.size() != 2) return UsageError("convert needs IN and OUT");
    if (!to.empty() && to != "raw" && to != "krv") return UsageError("--to takes raw or krv");
    const std::string& in = rest[0];
    const std::string& out = rest[1];
    struct stat st {};
    if (!force && ::stat(out.c_str(), &st) == 0) return Fail(out, "file exists (use --force to replace it)");
    KrvhPosixFile probe;
    if (!probe.Open(in, false)) return Fail(in, OpenErrorText(errno));
    const LONG code = HeaderCodeOf(probe.Handle());
    const std::string foreign = code == 0 ? std::string() : ForeignFormatOf(probe.Fd());
    probe.Close();
    if (format == "krv" && code != 0) return Fail(in, HeaderCodeText(code));
    if (!format.empty() && format != "raw" && format != "krv") {
        if (to.empty()) to = "krv";
        return ConvertThroughQemuImg(format, in, out, to, force, progress);
    }
    // A raw image is any file that is neither a container nor of another
    // container format (an ISO 9660 file is one); -f raw insists on it.
    if (!foreign.empty() && format != "raw") return Fail(in, ForeignRefusal(foreign, in));
    if (to.empty()) to = code == 0 && format != "raw" ? "raw" : "krv";
    if (to == "raw") {
        if (code != 0) return Fail(in, HeaderCodeText(code));
        return ContainerToRaw(in, out, force, progress);
    }
    return RawToContainer(in, out, force, progress);
}
