// krvimg bench --peer qemu: the same requests on a container (through the
// container library), on a plain file (pwrite/pread, our baseline), on qcow2
// through `qemu-img bench`, and on a raw image through `qemu-img bench`
// (qemu's own baseline), in one run and one folder.
//
// qemu-img bench can only step through an image (-o start, -S step, wrapping
// at the end), so the "random" patterns are one scattered sequence
// offset(i) = i * S mod disk, with S a multiple of 4 KiB whose block count is
// coprime to the disk's 4 KiB blocks: no offset twice, and all three sides
// run exactly this sequence.
#include "bench_qemu_peer.h"

#include "krvimg.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <numeric>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

const char* const kQemuMissing =
    "krvimg: bench: qemu-img not found on PATH; qemu peer comparison skipped (Debian package qemu-utils)";

namespace {

constexpr std::size_t kSeqChunk = 1 << 20;
constexpr std::size_t kRandChunk = 4096;
constexpr int kRounds = 3;
constexpr unsigned char kFill = 0xA5;  // what both sides write (qemu-img bench --pattern)
constexpr const char* kFillArg = "--pattern=165";

// kPlain: pwrite/pread of a plain file, our own baseline of the same sequence.
enum Side { kContainer, kPlain, kQcow2, kQemuRaw, kSides };

// A child's exit status and everything it wrote (stdout and stderr).
struct Ran {
    bool ok = false;
    double wallSeconds = 0;
    std::string output;
};

Ran RunProgram(const std::string& program, const std::vector<std::string>& args) {
    Ran ran;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return ran;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        ran.output = std::strerror(rc);
        return ran;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) ran.output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ran.wallSeconds = Since(start);
    ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ran;
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The block step of the scattered pattern over blocks 4 KiB blocks: near
// 0.382 of the disk (a golden-ratio stride spreads the sequence evenly),
// coprime to blocks so no block repeats within blocks requests, and small
// enough for qemu-img bench's step limit (INT_MAX bytes).
std::uint64_t StrideBlocks(std::uint64_t blocks) {
    if (blocks <= 2) return 1;
    const std::uint64_t limit = static_cast<std::uint64_t>(INT_MAX) / kRandChunk;
    std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(blocks) * 0.381966), limit);
    if (k < 1) k = 1;
    while (k > 1 && std::gcd(k, blocks) != 1) --k;
    return k;
}

PeerResult Named(const char* pattern, std::uint64_t bytes, std::uint64_t ops) {
    PeerResult r;
    r.pattern = pattern;
    r.bytes = bytes;
    r.ops = ops;
    return r;
}

class Peer {
public:
    Peer(const PeerSettings& s, const Scratch& dir, std::string qemu) : s_(s), dir_(dir), qemu_(std::move(qemu)) {
        fill_.assign(kSeqChunk, kFill);
    }

    bool Run(PeerOutcome& out, std::string& error) {
        const Ran version = RunProgram(qemu_, {"--version"});
        if (!version.ok) return Failed(error, qemu_ + " --version: " + FirstLine(version.output));
        out.qemuVersion = FirstLine(version.output);
        if (!ChooseAio(error)) return false;
        out.qemuAios.clear();
        for (const auto& a : aios_) out.qemuAios += (out.qemuAios.empty() ? "" : " and ") + a;
        seqStride_ = StrideBlocks(s_.seqBytes / kRandChunk) * kRandChunk;
        randStride_ = StrideBlocks(s_.randDiskBytes / kRandChunk) * kRandChunk;
        out.strideBytes[0] = seqStride_;
        out.strideBytes[1] = randStride_;

        PeerResult seqWrite = Named("seq-write", s_.seqBytes, s_.seqBytes / kSeqChunk);
        PeerResult seqRead = Named("seq-read", s_.seqBytes, s_.seqBytes / kSeqChunk);
        PeerResult randRead = Named("rand-read", s_.ops * kRandChunk, s_.ops);
        PeerResult randWrite = Named("rand-write", s_.ops * kRandChunk, s_.ops);
        const Files seq{dir_.File("peer-seq.krv"), dir_.File("peer-seq.img"), dir_.File("peer-seq.qcow2"),
                        dir_.File("peer-seq.raw")};
        const Files rnd{dir_.File("peer-rand.krv"), dir_.File("peer-rand.img"), dir_.File("peer-rand.qcow2"),
                        dir_.File("peer-rand.raw")};
        const Pattern seqW{s_.seqBytes, kSeqChunk, kSeqChunk, seqWrite.ops, true};
        const Pattern seqR{s_.seqBytes, kSeqChunk, kSeqChunk, seqRead.ops, false};
        const Pattern rndR{s_.seqBytes, kRandChunk, seqStride_, s_.ops, false};
        const Pattern rndW{s_.randDiskBytes, kRandChunk, randStride_, s_.ops, true};
        // The reads run on what the last write round left behind.
        if (!Time(seqWrite, seq, seqW, error) || !Time(seqRead, seq, seqR, error) ||
            !Time(randRead, seq, rndR, error) || !Time(randWrite, rnd, rndW, error)) {
            return false;
        }
        for (const auto& f : {seq, rnd}) {
            for (const auto& name : f) std::filesystem::remove(name);
        }
        out.results = {seqWrite, seqRead, randWrite, randRead};
        out.ran = true;
        return true;
    }

private:
    // qemu-img runs each pattern with its thread-pool AIO (the default) and,
    // where the host kernel and qemu-img have it, io_uring, and keeps the
    // better: io_uring serves a cached 4 KiB read in qemu-img's own thread
    // (the pool's hand-off to a worker costs several times the read), while
    // writes that allocate in the file ran faster through the pool here.
    bool ChooseAio(std::string& error) {
        const std::string probe = dir_.File("peer-probe.raw");
        const Ran made = RunProgram(qemu_, {"create", "-q", "-f", "raw", probe, "1M"});
        if (!made.ok) {
            QemuFailed(error, "create", made);
            return false;
        }
        const Ran ran = RunProgram(qemu_, {"bench", "-q", "-f", "raw", "-t", "writeback", "-i", "io_uring", "-d", "1",
                                           "-c", "1", "-s", "4096", probe});
        aios_ = {"threads"};
        if (ran.ok) aios_.push_back("io_uring");
        std::filesystem::remove(probe);
        return true;
    }

    using Files = std::array<std::string, kSides>;

    struct Pattern {
        std::uint64_t disk;
        std::size_t chunk;
        std::uint64_t step;  // bytes between request starts, wrapping at disk
        std::uint64_t count;
        bool write;
    };

    // Best of kRounds per side; the order of the sides rotates each round so
    // that none always runs first (cold) or last (after the others' flushes).
    bool Time(PeerResult& result, const Files& files, const Pattern& p, std::string& error) {
        double best[kSides] = {1e300, 1e300, 1e300, 1e300};
        double startup[kSides] = {1e300, 1e300, 1e300, 1e300};
        std::string bestAio[kSides];
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kSides; ++i) {
                const int side = (round + i) % kSides;
                if (side == kContainer || side == kPlain) {
                    const double seconds = side == kPlain ? (p.write ? PlainWrite(files[side], p) : PlainRead(files[side], p))
                                                          : (p.write ? ContainerWrite(files[side], p) : ContainerRead(files[side], p));
                    if (seconds < 0) return Failed(error, files[side]);
                    best[side] = std::min(best[side], seconds);
                    continue;
                }
                for (const auto& aio : aios_) {
                    const double seconds = Qemu(side, aio, files[side], p, startup[side], error);
                    if (seconds < 0) return false;
                    if (seconds < best[side]) {
                        best[side] = seconds;
                        bestAio[side] = aio;
                    }
                }
            }
        }
        for (int side = kQcow2; side < kSides; ++side) {
            if (p.write) best[side] = std::max(0.0, best[side] - startup[side]);
        }
        result.qcow2Aio = bestAio[kQcow2];
        result.qemuRawAio = bestAio[kQemuRaw];
        result.containerSeconds = best[kContainer];
        result.plainSeconds = best[kPlain];
        result.qcow2Seconds = best[kQcow2];
        result.qemuRawSeconds = best[kQemuRaw];
        return true;
    }

    std::uint64_t OffsetAt(const Pattern& p, std::uint64_t i) const {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(i) * p.step) % p.disk);
    }

    // A fresh container; timed from after the open to after the close's
    // write-back and fdatasync.
    double ContainerWrite(const std::string& krv, const Pattern& p) {
        std::filesystem::remove(krv);
        if (!MakeContainer(krv, p.disk)) return -1;
        Mounted m;
        if (!m.Open(krv)) return -1;
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < p.count; ++i) {
            if (RwWrite(m.rw, OffsetAt(p, i), fill_.data(), p.chunk) != static_cast<LONG>(p.chunk)) return -1;
        }
        m.Close();
        return Since(start);
    }

    // A fresh sparse file of the disk's size; timed like the container's
    // writes, through the fdatasync.
    double PlainWrite(const std::string& path, const Pattern& p) {
        std::filesystem::remove(path);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        bool ok = ::ftruncate(fd, static_cast<off_t>(p.disk)) == 0;
        const auto start = Clock::now();
        for (std::uint64_t i = 0; ok && i < p.count; ++i) {
            ok = ::pwrite(fd, fill_.data(), p.chunk, static_cast<off_t>(OffsetAt(p, i))) ==
                 static_cast<ssize_t>(p.chunk);
        }
        ok = ok && ::fdatasync(fd) == 0;
        const double seconds = Since(start);
        ::close(fd);
        return ok ? seconds : -1;
    }

    double PlainRead(const std::string& path, const Pattern& p) {
        std::vector<unsigned char> buffer(p.chunk);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        bool ok = true;
        const auto start = Clock::now();
        for (std::uint64_t i = 0; ok && i < p.count; ++i) {
            ok = ::pread(fd, buffer.data(), p.chunk, static_cast<off_t>(OffsetAt(p, i))) ==
                 static_cast<ssize_t>(p.chunk);
        }
        const double seconds = Since(start);
        ::close(fd);
        return ok ? seconds : -1;
    }

    // A new mount (cold table cache, warm page cache); the requests alone.
    double ContainerRead(const std::string& krv, const Pattern& p) {
        std::vector<unsigned char> buffer(p.chunk);
        Mounted m;
        if (!m.Open(krv)) return -1;
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < p.count; ++i) {
            if (RwRead(m.rw, OffsetAt(p, i), buffer.data(), p.chunk) != static_cast<LONG>(p.chunk)) return -1;
        }
        const double seconds = Since(start);
        m.Close();
        return seconds;
    }

    // qemu-img bench on side's format. Writes: a fresh image, the whole
    // process timed (its close flushes the data, as our close does), and
    // startup lowered to the best wall time of a one-request read of the
    // same image (process start, open, close), which the caller subtracts.
    // Reads: qemu's own "Run completed in" figure.
    double Qemu(int side, const std::string& aio, const std::string& file, const Pattern& p, double& startup, std::string& error) {
        const std::string format = side == kQcow2 ? "qcow2" : "raw";
        if (p.write) {
            std::filesystem::remove(file);
            const Ran made = RunProgram(qemu_, {"create", "-q", "-f", format, file, std::to_string(p.disk)});
            if (!made.ok) return QemuFailed(error, "create", made);
            const Ran idle = RunProgram(qemu_, {"bench", "-q", "-f", format, "-t", "writeback", "-i", aio, "-d", "1",
                                                "-c", "1", "-s", "4096", file});
            if (!idle.ok) return QemuFailed(error, "bench", idle);
            startup = std::min(startup, idle.wallSeconds);
        }
        std::vector<std::string> args = {"bench", "-f", format, "-t", "writeback", "-i", aio, "-d", "1",
                                         "-c", std::to_string(p.count), "-s", std::to_string(p.chunk),
                                         "-S", std::to_string(p.step), "-o", "0"};
        if (p.write) {
            args.push_back("-w");
            args.push_back(kFillArg);
        }
        args.push_back(file);
        const Ran ran = RunProgram(qemu_, args);
        if (!ran.ok) return QemuFailed(error, "bench", ran);
        if (p.write) return ran.wallSeconds;
        const std::size_t at = ran.output.find("Run completed in ");
        double seconds = -1;
        if (at == std::string::npos ||
            std::sscanf(ran.output.c_str() + at, "Run completed in %lf seconds", &seconds) != 1 || seconds < 0) {
            error = qemu_ + " bench: no run time in its output: " + FirstLine(ran.output);
            return -1;
        }
        return seconds;
    }

    double QemuFailed(std::string& error, const char* what, const Ran& ran) {
        error = qemu_ + " " + what + ": " + FirstLine(ran.output);
        return -1;
    }

    static bool Failed(std::string& error, const std::string& file) {
        error = file + ": benchmark step failed";
        return false;
    }

    const PeerSettings& s_;
    const Scratch& dir_;
    std::string qemu_;
    std::vector<unsigned char> fill_;
    std::uint64_t seqStride_ = kRandChunk;
    std::uint64_t randStride_ = kRandChunk;
    std::vector<std::string> aios_;
};

double Mbps(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0;
}
double Iops(std::uint64_t ops, double seconds) {
    return seconds > 0 ? static_cast<double>(ops) / seconds : 0.0;
}
double Ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

}  // namespace

bool RunQemuPeer(const PeerSettings& settings, const Scratch& scratch, PeerOutcome& out, std::string& error) {
    out = PeerOutcome{};
    const std::string qemu = FindOnPath("qemu-img");
    if (qemu.empty()) return true;
    return Peer(settings, scratch, qemu).Run(out, error);
}

void PrintPeerText(const PeerOutcome& out) {
    std::printf("\npeer: %s; qcow2 and raw through qemu-img bench, container through the container library,\n"
                "plain: pwrite/pread of a plain file (the same requests, our baseline)\n",
                out.qemuVersion.c_str());
    std::printf("%-10s %31s %31s\n", "", "------------ MB/s -------------", "------------ IOPS -------------");
    std::printf("%-10s %7s %7s %7s %7s %7s %7s %7s %7s %15s %14s  %s\n", "pattern", "contnr", "plain", "qcow2",
                "q-raw", "contnr", "plain", "qcow2", "q-raw", "container/qcow2", "qcow2/qemu-raw", "AIO qcow2/raw");
    for (const auto& r : out.results) {
        const double c = Mbps(r.bytes, r.containerSeconds), q = Mbps(r.bytes, r.qcow2Seconds),
                     w = Mbps(r.bytes, r.qemuRawSeconds);
        std::printf("%-10s %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %15.3f %14.3f  %s/%s\n", r.pattern.c_str(), c,
                    Mbps(r.bytes, r.plainSeconds), q, w, Iops(r.ops, r.containerSeconds), Iops(r.ops, r.plainSeconds),
                    Iops(r.ops, r.qcow2Seconds), Iops(r.ops, r.qemuRawSeconds), Ratio(c, q), Ratio(q, w),
                    r.qcow2Aio.c_str(), r.qemuRawAio.c_str());
    }
    std::printf(
        "how: one run in one folder; best of %d rounds per side, the order of the four sides rotating each round.\n"
        "  qemu-img bench -d 1 (one request at a time, as ours) -t writeback (page cache, no O_DIRECT, flushes\n"
        "  honoured, as ours); each pattern with -i %s, the faster kept (the AIO column);\n"
        "  qcow2 images from qemu-img create defaults (64 KiB clusters, like our 64 KiB blocks); all sides write\n"
        "  bytes of 0xA5 (--pattern).\n"
        "  writes: a fresh image each round. Container and plain: from the first request to after the close's\n"
        "  write-back and fdatasync. qemu: wall time of the qemu-img process (its close flushes to disk) less the\n"
        "  best wall time of a one-request read of the same image (process start, open, close).\n"
        "  reads: the images the last write round left (page cache warm for all). Container: the requests on a new\n"
        "  mount; plain: the preads. qemu: its own \"Run completed\" figure (1 ms resolution).\n"
        "  rand-*: 4 KiB requests at i*S mod disk, S = %llu bytes (reads, over seq-write's image) and %llu bytes\n"
        "  (writes, into an empty disk): qemu-img bench steps but draws no random offsets, so all sides run this\n"
        "  same scattered sequence, no offset twice; the table above uses mt19937 offsets and is not comparable.\n",
        kRounds, out.qemuAios.c_str(), static_cast<unsigned long long>(out.strideBytes[0]),
        static_cast<unsigned long long>(out.strideBytes[1]));
}

std::string PeerJson(const PeerOutcome& out) {
    std::string json;
    char line[768];
    for (const auto& r : out.results) {
        const double c = Mbps(r.bytes, r.containerSeconds), q = Mbps(r.bytes, r.qcow2Seconds),
                     w = Mbps(r.bytes, r.qemuRawSeconds);
        std::snprintf(line, sizeof line,
                      "{\"pattern\": \"qemu-%s\", \"container_mbps\": %.2f, \"plain_mbps\": %.2f, \"qcow2_mbps\": %.2f, "
                      "\"qemu_raw_mbps\": %.2f, \"container_iops\": %.1f, \"plain_iops\": %.1f, \"qcow2_iops\": %.1f, "
                      "\"qemu_raw_iops\": %.1f, \"container_qcow2_ratio\": %.3f, \"qcow2_qemu_raw_ratio\": %.3f, "
                      "\"qcow2_aio\": \"%s\", \"qemu_raw_aio\": \"%s\"}, ",
                      r.pattern.c_str(), c, Mbps(r.bytes, r.plainSeconds), q, w, Iops(r.ops, r.containerSeconds),
                      Iops(r.ops, r.plainSeconds), Iops(r.ops, r.qcow2Seconds), Iops(r.ops, r.qemuRawSeconds),
                      Ratio(c, q), Ratio(q, w), r.qcow2Aio.c_str(), r.qemuRawAio.c_str());
        json += line;
    }
    return json;
}

}  // namespace bench
