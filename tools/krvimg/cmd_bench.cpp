// krvimg bench: each access pattern on a container and on a raw file of the
// same size in the same folder, in one run; prints MB/s, IOPS and the
// container/raw ratio; the writes also with a flush every 1 MiB (on both
// sides) and with the header grown once for the whole run (the cost of the
// crash-safe ordering: "-one-growth" is how the container wrote before); the host table reads per random read, and the time to
// build the ModifyTag map of a 2 TiB container; with --peer qemu also the
// comparison with qemu-img (bench_qemu_peer.cpp). Sizes are adjustable so a
// quick run is possible; the defaults are the full benchmark.
#include "bench_support.h"
#include "bench_qemu_peer.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <unistd.h>

namespace {

// Times a set of access patterns on a container and on a raw file, and prints the rates and their
// ratio as a table or as JSON. CmdBench parses the options into Settings, makes one scratch folder
// and hands both to Bench, whose steps run in a fixed order and stop at the first failure. Write
// patterns go through TimeWrites, which leaves the files of its last round in place; Sequential
// depends on that, since it reads back what its writes left. The results are printed only after
// the last step and the optional qemu comparison.
struct Settings {
    std::string dir;
    bool json = false;
    bool peerQemu = false;                       // also compare with qcow2 through qemu-img bench
    std::uint64_t seqBytes = 1ull << 30;         // sequential writes, then reads and random reads
    std::uint64_t randDiskBytes = 4ull << 30;    // random writes into an empty disk of this size
    std::uint64_t sparseDiskBytes = 64ull << 30; // random reads over a sparsely written disk
    std::uint64_t ops = 20000;                   // random requests per pattern
    std::uint64_t sparseBlocks = 2000;           // 64 KiB blocks written into the sparse disk
    std::uint64_t mapBlocks = 4000;              // blocks written into the 2 TiB container
};

// Both times stand for the same bytes and ops, so one pair of counts gives the MB/s, the IOPS and
// the ratio of the two sides.
struct Result {
    std::string pattern;
    double containerSeconds = 0;
    double rawSeconds = 0;
    std::uint64_t bytes = 0;
    std::uint64_t ops = 0;
    // -1 means not counted. The printing tests for >= 0, so a measured 0 is still shown.
    double tableReadsPerRequest = -1;  // random reads only
};

using bench::Clock;
using bench::Mounted;
using bench::Scratch;
using bench::Since;
using bench::MakeContainer;
using bench::RwRead;
using bench::RwWrite;

// Also the size of the shared data buffer, so no single write may be longer than this, and the
// unit that --seq-size must be a multiple of.
constexpr std::size_t kSeqChunk = 1 << 20;
constexpr std::size_t kRandChunk = 4096;
// Two rounds let each side go first once; see TimeWrites.
constexpr int kRounds = 2;

// Any old content is cut off. A size of 0 leaves the file empty to grow as it is written; any
// other size sets the length without writing data. Returns -1 on failure, otherwise a descriptor
// the caller closes.
int OpenRaw(const std::string& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 && size != 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same seed gives the same list, so both sides get identical requests. Offsets are multiples
// of unit below span, and may repeat: 1 GiB in units of 4096 has 262144 places to draw from. The
// span must hold at least one unit, or the modulo divides by zero.
std::vector<std::uint64_t> RandomOffsets(std::uint64_t seed, std::uint64_t count, std::uint64_t span, std::uint64_t unit) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> out(count);
    for (auto& o : out) o = (rng() % (span / unit)) * unit;
    return out;
}

// How a write run goes: a flush (container: FlushBuffers; raw: fdatasync)
// after every flushEvery bytes (0: none), and, for the container, the
// header grown once for the whole run instead of in steps.
struct Mode {
    std::uint64_t flushEvery = 0;
    bool oneGrowth = false;
};

// Keeps references to the settings and the scratch folder, so both must outlive it. All writes
// take their bytes from data_, which is filled once and then only read.
class Bench {
public:
    Bench(const Settings& s, const Scratch& scratch) : s_(s), dir_(scratch) {
        data_.resize(kSeqChunk);
        std::mt19937 rng(99);
        for (auto& c : data_) c = static_cast<unsigned char>(rng() | 1);  // never an all-zero sector
    }

    // The && chain ends at the first step that returns false; error then names the file concerned,
    // and results holds just the patterns finished before it.
    bool Run(std::vector<Result>& results, double& mapSeconds, std::string& error) {
        return Sequential(results, error) && RandomWrite(results, error) && OrderingAndFlushes(results, error) &&
               SparseRead(results, error) && MapBuild(mapSeconds, error);
    }

private:
    // Writes offsets (or the whole disk in order when offsets is empty) into a
    // fresh container; seconds including the write-back and fdatasync, or < 0.
    double ContainerWrites(const std::string& krv, std::uint64_t disk, const std::vector<std::uint64_t>& offsets,
                           std::size_t chunk, Mode mode = {}) {
        // Each round starts from a new container, so that growing the file is part of what every
        // round measures.
        std::filesystem::remove(krv);
        if (!MakeContainer(krv, disk)) return -1;
        Mounted m;
        if (!m.Open(krv)) return -1;
        // Set between the mount and the first write, so that the whole run goes under the large
        // step.
        if (mode.oneGrowth) m.rw->Image->CoverStep = 0xFFFFFFF0u;
        // Creating and mounting are left out of the time.
        const auto start = Clock::now();
        std::uint64_t sinceFlush = 0;
        // Returns false on a short write or a failed flush. With 4 KiB chunks and flushEvery at 1
        // MiB, every 256th write flushes; with 1 MiB chunks every write does.
        auto one = [&](std::uint64_t at) {
            if (RwWrite(m.rw, at, data_.data(), chunk) != static_cast<LONG>(chunk)) return false;
            sinceFlush += chunk;
            if (mode.flushEvery != 0 && sinceFlush >= mode.flushEvery) {
                sinceFlush = 0;
                return m.rw->FlushBuffers() == 0;
            }
            return true;
        };
        if (offsets.empty()) {
            // The disk must be a multiple of chunk, or the last write would run past its end; the
            // check on --seq-size sees to that.
            for (std::uint64_t at = 0; at < disk; at += chunk) {
                if (!one(at)) return -1;
            }
        } else {
            for (auto at : offsets) {
                if (!one(at)) return -1;
            }
        }
        // Closed by hand because the destructor would run only after the return value had been
        // worked out, leaving the write-back out of the time.
        m.Close();
        return Since(start);
    }

    // The same on a fresh raw file of the disk's size (sparse).
    double RawWrites(const std::string& raw, std::uint64_t disk, const std::vector<std::uint64_t>& offsets,
                     std::size_t chunk, bool presize, Mode mode = {}) {
        std::filesystem::remove(raw);
        // Without presize the file grows with each write, as in the sequential runs; with it the
        // scattered writes land in a file that already has its full length.
        const int fd = OpenRaw(raw, presize ? disk : 0);
        if (fd < 0) return -1;
        const auto start = Clock::now();
        bool ok = true;
        std::uint64_t sinceFlush = 0;
        auto one = [&](std::uint64_t at) {
            // Once ok is false the && skips every later pwrite and flush, so the loop over offsets
            // may run on to its end without touching the file.
            ok = ok && ::pwrite(fd, data_.data(), chunk, static_cast<off_t>(at)) == static_cast<ssize_t>(chunk);
            sinceFlush += chunk;
            if (mode.flushEvery != 0 && sinceFlush >= mode.flushEvery) {
                sinceFlush = 0;
                ok = ok && ::fdatasync(fd) == 0;
            }
        };
        if (offsets.empty()) {
            for (std::uint64_t at = 0; ok && at < disk; at += chunk) one(at);
        } else {
            for (auto at : offsets) one(at);
        }
        ::fdatasync(fd);
        // Taken after the fdatasync, to match the container side, whose Close syncs too.
        const double seconds = Since(start);
        ::close(fd);
        return ok ? seconds : -1;
    }

    // Best of kRounds alternating runs (container first, then raw first), so
    // neither side always pays for the other's write-back.
    bool TimeWrites(Result& result, const std::string& krv, const std::string& raw, std::uint64_t disk,
                    const std::vector<std::uint64_t>& offsets, std::size_t chunk, bool presizeRaw, std::string& error,
                    Mode mode = {}) {
        // Larger than any real run, so the first round always replaces it.
        result.containerSeconds = result.rawSeconds = 1e300;
        for (int round = 0; round < kRounds; ++round) {
            for (int side = 0; side < 2; ++side) {
                // True when it is the container's turn. Round 0 runs container, raw; round 1 runs
                // raw, container.
                if ((side == 0) == (round % 2 == 0)) {
                    const double t = ContainerWrites(krv, disk, offsets, chunk, mode);
                    if (t < 0) return Failed(error, krv);
                    result.containerSeconds = std::min(result.containerSeconds, t);
                } else {
                    const double t = RawWrites(raw, disk, offsets, chunk, presizeRaw, mode);
                    if (t < 0) return Failed(error, raw);
                    result.rawSeconds = std::min(result.rawSeconds, t);
                }
            }
        }
        return true;
    }

    // Gets three patterns from one pair of files: the timed writes, then sequential and random
    // reads of what the last round left behind. The writes cover the whole disk, so every later
    // read finds data.
    bool Sequential(std::vector<Result>& results, std::string& error) {
        const std::string krv = dir_.File("seq.krv"), raw = dir_.File("seq.raw");
        Result w{"seq-write"}, r{"seq-read"}, rr{"rand-read"};
        w.bytes = r.bytes = s_.seqBytes;
        w.ops = r.ops = s_.seqBytes / kSeqChunk;
        // The empty list asks for the whole disk in order; false lets the raw file grow as it is
        // written.
        if (!TimeWrites(w, krv, raw, s_.seqBytes, {}, kSeqChunk, false, error)) return false;
        const int fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Failed(error, raw);
        std::vector<unsigned char> buffer(kSeqChunk);
        Mounted m;
        if (!m.Open(krv)) return Failed(error, krv);
        auto start = Clock::now();
        for (std::uint64_t at = 0; at < s_.seqBytes; at += kSeqChunk) RwRead(m.rw, at, buffer.data(), kSeqChunk);
        r.containerSeconds = Since(start);
        start = Clock::now();
        for (std::uint64_t at = 0; at < s_.seqBytes; at += kSeqChunk) {
            (void)::pread(fd, buffer.data(), kSeqChunk, static_cast<off_t>(at));
        }
        r.rawSeconds = Since(start);

        const auto offsets = RandomOffsets(1, s_.ops, s_.seqBytes, kRandChunk);
        rr.ops = s_.ops;
        rr.bytes = s_.ops * kRandChunk;
        // The counter already includes the sequential reads on this mount, so only the difference
        // counts. With 20000 requests and a rise of 25000, 5000 are table reads, which gives 0.25
        // per request.
        const std::uint64_t readsBefore = m.file.Handle()->reads.load();
        start = Clock::now();
        for (auto at : offsets) RwRead(m.rw, at, buffer.data(), kRandChunk);
        rr.containerSeconds = Since(start);
        // Every request reads its data once; the rest are table reads.
        rr.tableReadsPerRequest =
            static_cast<double>(m.file.Handle()->reads.load() - readsBefore - s_.ops) / static_cast<double>(s_.ops);
        start = Clock::now();
        for (auto at : offsets) (void)::pread(fd, buffer.data(), kRandChunk, static_cast<off_t>(at));
        rr.rawSeconds = Since(start);
        ::close(fd);
        m.Close();
        std::filesystem::remove(krv);
        std::filesystem::remove(raw);
        results.push_back(w);
        results.push_back(r);
        results.push_back(rr);
        return true;
    }

    bool RandomWrite(std::vector<Result>& results, std::string& error) {
        const std::string krv = dir_.File("rand.krv"), raw = dir_.File("rand.raw");
        Result w{"rand-write"};
        w.ops = s_.ops;
        w.bytes = s_.ops * kRandChunk;
        // OrderingAndFlushes uses seed 2 with the same count and span, so rand-write and
        // rand-write-one-growth send the same requests and can be compared.
        const auto offsets = RandomOffsets(2, s_.ops, s_.randDiskBytes, kRandChunk);
        if (!TimeWrites(w, krv, raw, s_.randDiskBytes, offsets, kRandChunk, true, error)) return false;
        std::filesystem::remove(krv);
        std::filesystem::remove(raw);
        results.push_back(w);
        return true;
    }

    // The sequential and random writes again: with the header grown once
    // (no ordering cost), and with a flush every 1 MiB on both sides. Random
    // writes with flushes take a quarter of the requests: each flush waits
    // for the disk.
    bool OrderingAndFlushes(std::vector<Result>& results, std::string& error) {
        const std::string krv = dir_.File("order.krv"), raw = dir_.File("order.raw");
        const std::uint64_t seqOps = s_.seqBytes / kSeqChunk;
        const auto offsets = RandomOffsets(2, s_.ops, s_.randDiskBytes, kRandChunk);
        // The first quarter of the same list, but at least one request: 3 / 4 is 0 and becomes 1.
        // Taking one is valid because --ops refuses 0, so offsets is not empty.
        const std::vector<std::uint64_t> fewer(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(
                                                                                     std::max<std::uint64_t>(1, s_.ops / 4)));
        struct Run {
            const char* name;
            bool sequential;
            Mode mode;
        };
        // Each Mode is {flushEvery, oneGrowth}. RawWrites looks only at flushEvery, so in the
        // one-growth runs the raw side does the same work as in the plain patterns.
        const Run runs[] = {
            {"seq-write-one-growth", true, {0, true}},
            {"rand-write-one-growth", false, {0, true}},
            {"seq-write-flush-1M", true, {1 << 20, false}},
            {"rand-write-flush-1M", false, {1 << 20, false}},
        };
        for (const Run& run : runs) {
            Result w{run.name};
            const bool flushing = run.mode.flushEvery != 0;
            // The conditional yields a temporary vector, which the const reference keeps alive to
            // the end of the loop body. For sequential runs it is empty, which the write functions
            // take as the whole disk in order.
            const auto& list = run.sequential ? std::vector<std::uint64_t>{} : (flushing ? fewer : offsets);
            // Counted from the list really used: with 20000 ops the flushing random run has 5000
            // requests, and so 19 flushes on the way.
            w.ops = run.sequential ? seqOps : list.size();
            w.bytes = run.sequential ? s_.seqBytes : list.size() * kRandChunk;
            if (!TimeWrites(w, krv, raw, run.sequential ? s_.seqBytes : s_.randDiskBytes, list,
                            run.sequential ? kSeqChunk : kRandChunk, !run.sequential, error, run.mode)) {
                return false;
            }
            results.push_back(w);
        }
        std::filesystem::remove(krv);
        std::filesystem::remove(raw);
        return true;
    }

    // Random reads over a disk that is mostly unwritten. By default 2000 of 1048576 blocks hold
    // data, about 0.2 percent, so nearly all requests end at the tables.
    bool SparseRead(std::vector<Result>& results, std::string& error) {
        const std::string krv = dir_.File("sparse.krv"), raw = dir_.File("sparse.raw");
        if (!MakeContainer(krv, s_.sparseDiskBytes)) return Failed(error, krv);
        const std::uint64_t blocks = s_.sparseDiskBytes / 65536;
        // A set, so a block drawn twice counts once and the loop below goes on until enough
        // distinct ones are found. Its target is capped at the number of blocks, without which a
        // small disk would keep it running forever. The set also makes the writes go in ascending
        // order.
        std::set<std::uint64_t> written;
        std::mt19937_64 rng(3);
        while (written.size() < std::min<std::uint64_t>(s_.sparseBlocks, blocks)) written.insert(rng() % blocks);
        std::vector<unsigned char> block(65536);
        // Copies the first 64 KiB of data_, which is 1 MiB long.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = data_[i];
        const int fd = OpenRaw(raw, s_.sparseDiskBytes);
        if (fd < 0) return Failed(error, raw);
        Mounted m;
        if (!m.Open(krv)) return Failed(error, krv);
        for (auto b : written) {
            (void)::pwrite(fd, block.data(), block.size(), static_cast<off_t>(b * 65536));
            if (RwWrite(m.rw, b * 65536, block.data(), block.size()) != 65536) return Failed(error, krv);
        }
        m.Close();
        if (!m.Open(krv)) return Failed(error, krv);  // a new mount: cold table cache

        Result r{"rand-read-sparse"};
        r.ops = s_.ops;
        r.bytes = s_.ops * kRandChunk;
        const auto offsets = RandomOffsets(4, s_.ops, s_.sparseDiskBytes, kRandChunk);
        std::uint64_t dataReads = 0;
        // An aligned 4 KiB request lies within one 64 KiB block, so a single lookup tells whether
        // it hits written data.
        for (auto at : offsets) dataReads += written.count(at / 65536);
        std::vector<unsigned char> buffer(kRandChunk);
        const std::uint64_t readsBefore = m.file.Handle()->reads.load();
        auto start = Clock::now();
        for (auto at : offsets) RwRead(m.rw, at, buffer.data(), kRandChunk);
        r.containerSeconds = Since(start);
        // Only hits are taken to read data from the host, so only they are subtracted, unlike in
        // Sequential, where every request hits. With 20000 requests, 40 hits and 20040 reads the
        // result is 1.0.
        r.tableReadsPerRequest = static_cast<double>(m.file.Handle()->reads.load() - readsBefore - dataReads) /
                                 static_cast<double>(s_.ops);
        start = Clock::now();
        for (auto at : offsets) (void)::pread(fd, buffer.data(), kRandChunk, static_cast<off_t>(at));
        r.rawSeconds = Since(start);
        ::close(fd);
        m.Close();
        std::filesystem::remove(krv);
        std::filesystem::remove(raw);
        results.push_back(r);
        return true;
    }

    // Times BuildModifyTagMap alone, on a container of the largest size with a few scattered
    // blocks. It has no raw counterpart, so it returns seconds instead of adding a Result.
    bool MapBuild(double& seconds, std::string& error) {
        const std::string krv = dir_.File("map.krv");
        // 4294967295 sectors, so the last one is number 4294967294, which fits the 32-bit value
        // MakeContainer passes on.
        constexpr std::uint64_t kLargest = 0xFFFFFFFFull * 512;  // 2 TiB less one sector
        if (!MakeContainer(krv, kLargest)) return Failed(error, krv);
        Mounted m;
        if (!m.Open(krv)) return Failed(error, krv);
        // Offsets are 64 KiB apart but only 4 KiB is written at each. Draws may repeat, so fewer
        // than mapBlocks distinct blocks can result.
        const auto offsets = RandomOffsets(5, s_.mapBlocks, kLargest, 65536);
        for (auto at : offsets) {
            if (RwWrite(m.rw, at, data_.data(), kRandChunk) != static_cast<LONG>(kRandChunk)) return Failed(error, krv);
        }
        KRVH_MAP_WRITER state{};
        const auto start = Clock::now();
        const LONG rc = BuildModifyTagMap(&state, m.rw);
        seconds = Since(start);
        m.Close();
        std::filesystem::remove(krv);
        // Looked at only now so that the container is closed and removed on failure too.
        if (rc != 0) return Failed(error, krv);
        return true;
    }

    // Returns false so that a step can record the file and leave in one return statement.
    static bool Failed(std::string& error, const std::string& file) {
        error = file;
        return false;
    }

    const Settings& s_;
    const Scratch& dir_;
    std::vector<unsigned char> data_;
};

// On false, out keeps its old value; zero is refused unless nonZero is false.
bool ParseCount(const std::string& text, std::uint64_t& out, bool nonZero = true) {
    const auto v = ParseSize(text);
    if (!v || (nonZero && *v == 0)) return false;
    out = *v;
    return true;
}

}  // namespace

int CmdBench(const std::vector<std::string>& args) {
    Settings s;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // For --dir and --peer a missing value falls through to the unknown option error; the size
        // options report it through the lambda below.
        const bool hasValue = i + 1 < args.size();
        // Moves i past the value, while a still refers to the option itself. The field is stored
        // before the unit check, which does no harm as a false return ends the command: 1500000
        // for --seq-size is not a multiple of 1048576 and is refused.
        auto size = [&](std::uint64_t& field, std::uint64_t unit) {
            if (!hasValue || !ParseCount(args[++i], field) || field % unit != 0) return false;
            return true;
        };
        if (a == "--json") s.json = true;
        else if (a == "--dir" && hasValue) s.dir = args[++i];
        else if (a == "--peer" && hasValue) {
            if (args[++i] != "qemu") return UsageError("bench: --peer takes 'qemu'");
            s.peerQemu = true;
        }
        else if (a == "--seq-size") { if (!size(s.seqBytes, kSeqChunk)) return UsageError("--seq-size takes a multiple of 1M"); }
        else if (a == "--rand-disk") { if (!size(s.randDiskBytes, 65536)) return UsageError("--rand-disk takes a multiple of 64K"); }
        else if (a == "--sparse-disk") { if (!size(s.sparseDiskBytes, 65536)) return UsageError("--sparse-disk takes a multiple of 64K"); }
        else if (a == "--ops") { if (!size(s.ops, 1)) return UsageError("--ops takes a count"); }
        else if (a == "--sparse-blocks") { if (!size(s.sparseBlocks, 1)) return UsageError("--sparse-blocks takes a count"); }
        else if (a == "--map-blocks") { if (!size(s.mapBlocks, 1)) return UsageError("--map-blocks takes a count"); }
        else return UsageError("bench: unknown option '" + a + "'");
    }
    // Sector counts are cut to 32 bits later, so exactly 2 TiB, 4294967296 sectors, is already too
    // large.
    for (std::uint64_t disk : {s.seqBytes, s.randDiskBytes, s.sparseDiskBytes}) {
        if (disk / 512 > 0xFFFFFFFFull) return UsageError("bench: a disk may hold at most 4294967295 sectors");
    }
    if (s.dir.empty()) {
        std::error_code ec;
        s.dir = std::filesystem::temp_directory_path(ec).string();
        if (ec) return Fail("temporary folder", ec.message());
    }
    // Lives to the end of the function, so the peer comparison can use the folder too and every
    // return removes it.
    Scratch scratch;
    if (!scratch.Make(s.dir)) return Fail(s.dir, std::string("cannot make a scratch folder: ") + std::strerror(errno));

    std::vector<Result> results;
    double mapSeconds = 0;
    std::string failedFile;
    if (!Bench(s, scratch).Run(results, mapSeconds, failedFile)) return Fail(failedFile, "benchmark step failed");

    // ran stays false both when no peer was asked for and when qemu-img is missing; the printing
    // below relies on that.
    bench::PeerOutcome peer;
    if (s.peerQemu) {
        const bench::PeerSettings ps{s.seqBytes, s.randDiskBytes, s.ops};
        std::string error;
        if (!bench::RunQemuPeer(ps, scratch, peer, error)) return Fail("bench --peer qemu", error);
        // Without qemu-img the rest is still printed; the note stays out of the JSON.
        if (!peer.ran && s.json) std::fprintf(stderr, "%s\n", bench::kQemuMissing);
    }

    // MB here is 10^6 bytes: 1 GiB in 2 s is 536.9. A time of zero gives 0 instead of a division
    // by zero.
    auto mbps = [](std::uint64_t bytes, double sec) { return sec > 0 ? static_cast<double>(bytes) / sec / 1e6 : 0.0; };
    auto iops = [](std::uint64_t ops, double sec) { return sec > 0 ? static_cast<double>(ops) / sec : 0.0; };
    if (s.json) {
        std::printf("[");
        for (const auto& r : results) {
            // w is the raw side's MB/s here; a ratio above 1 means the container was faster.
            const double c = mbps(r.bytes, r.containerSeconds), w = mbps(r.bytes, r.rawSeconds);
            std::printf("{\"pattern\": \"%s\", \"container_mbps\": %.2f, \"raw_mbps\": %.2f, \"container_iops\": %.1f, "
                        "\"raw_iops\": %.1f, \"ratio\": %.3f",
                        r.pattern.c_str(), c, w, iops(r.ops, r.containerSeconds), iops(r.ops, r.rawSeconds),
                        w > 0 ? c / w : 0.0);
            if (r.tableReadsPerRequest >= 0) std::printf(", \"table_reads_per_request\": %.3f", r.tableReadsPerRequest);
            std::printf("}, ");
        }
        if (peer.ran) std::fputs(bench::PeerJson(peer).c_str(), stdout);
        // Comes last because it has no trailing comma: every object before it ends in ", ", so the
        // array stays valid with or without the peer's part.
        std::printf("{\"pattern\": \"map-2t\", \"seconds\": %.4f}]\n", mapSeconds);
        return 0;
    }
    std::printf("%-22s %15s %10s %15s %10s %7s\n", "pattern", "container MB/s", "raw MB/s", "container IOPS",
                "raw IOPS", "ratio");
    for (const auto& r : results) {
        const double c = mbps(r.bytes, r.containerSeconds), w = mbps(r.bytes, r.rawSeconds);
        std::printf("%-22s %15.1f %10.1f %15.0f %10.0f %7.3f\n", r.pattern.c_str(), c, w, iops(r.ops, r.containerSeconds),
                    iops(r.ops, r.rawSeconds), w > 0 ? c / w : 0.0);
    }
    for (const auto& r : results) {
        if (r.tableReadsPerRequest >= 0) {
            std::printf("%s: %.3f host table reads per request (two cached slots per table level)\n", r.pattern.c_str(),
                        r.tableReadsPerRequest);
        }
    }
    std::printf("map-2t: ModifyTag map of a 2 TiB container with %llu blocks written built in %.4f s\n",
                static_cast<unsigned long long>(s.mapBlocks), mapSeconds);
    if (peer.ran) bench::PrintPeerText(peer);
    else if (s.peerQemu) std::printf("%s\n", bench::kQemuMissing);
    return 0;
}
