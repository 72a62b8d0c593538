// Crash safety of the container, judged by the independent checker of krvimg:
//   - replay: every write and flush of a scripted session is recorded; the
//     file is rebuilt as a power failure after each write would leave it,
//     the writes since the last completed flush each kept, lost or torn at a
//     sector boundary. Each such file must open, check free of corruption
//     (leaks are allowed), keep every byte a completed flush acknowledged,
//     and stay so after a next session allocates more.
//   - fault injection: EIO and ENOSPC at each metadata write or flush of a
//     session; the request fails, and once the host takes writes again a
//     flush succeeds and nothing acknowledged is lost.
#include "container_check.h"
#include "container_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr ULONG kDiskSectors = 64u * 2048;  // 64 MiB: eight leaf tables
constexpr std::size_t kMemoryCap = 256u << 20;

// One step of a scripted session.
struct Step {
    enum Kind { kWrite, kFlush, kClose } kind;
    ULONG sector = 0;
    ULONG sectors = 0;
};

// Allocating writes across five leaf tables (two cache slots per level, so
// tables are evicted and read back), rewrites of blocks written before the
// session and in it, a run across a leaf-table border, flushes in between.
// No data write is 512, 1024 or 4096 bytes long, so metadata writes are
// known by their length.
const std::vector<Step> kScript = {
    {Step::kWrite, 0, 128},            {Step::kWrite, 128 * 128, 256},   {Step::kWrite, 256 * 128 + 10, 30},
    {Step::kWrite, 5 * 128, 16},       {Step::kFlush},                   {Step::kWrite, 384 * 128, 128},
    {Step::kWrite, 1 * 128, 64},       {Step::kWrite, 128 * 128 + 64, 64}, {Step::kWrite, 127 * 128 + 100, 60},
    {Step::kWrite, 512 * 128, 128},    {Step::kFlush},                   {Step::kWrite, 2 * 128, 128},
    {Step::kWrite, 640 * 128 + 8, 48}, {Step::kWrite, 256 * 128, 16},    {Step::kClose},
};

// Sectors written before the session (a cleanly closed earlier mount).
const std::vector<Step> kEarlier = {{Step::kWrite, 5 * 128, 128}, {Step::kWrite, 300 * 128, 32}};

// What the next session writes into each replayed file: a new leaf table.
constexpr ULONG kAfterSector = 900 * 128;
constexpr ULONG kAfterSectors = 256;

std::vector<unsigned char> StepData(const Step& s, unsigned seed) {
    return Pattern(static_cast<std::size_t>(s.sectors) * 512, seed);
}

// The disk as the script has written it: sector -> (step number, data).
using Shadow = std::map<ULONG, std::vector<unsigned char>>;

void Apply(Shadow& shadow, const Step& s, const std::vector<unsigned char>& data) {
    for (ULONG n = 0; n < s.sectors; ++n) {
        shadow[s.sector + n].assign(data.begin() + n * 512, data.begin() + (n + 1) * 512);
    }
}

class MemoryContainer {
public:
    explicit MemoryContainer(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {
        file_.memory = &bytes_;
        file_.memoryCap = kMemoryCap;
    }
    KRVH_FILE Handle() { return &file_; }
    KRVH_POSIX_FILE& File() { return file_; }
    std::vector<unsigned char>& Bytes() { return bytes_; }

    // Opened as the driver opens it: flags 6, a new generation, zero fill.
    KRVH_IMG_RW* Mount(LONG* result = nullptr) {
        KRVH_IMG_RW* rw = KRVH_Img_Create(&file_, 0, 0, KRVH_FLAG_MOUNT | KRVH_FLAG_EXISTING, result);
        if (rw != nullptr) {
            (void)rw->Image->NewModifyTag();
            rw->ZeroFill = 1;
            // Small steps: more header growths in the script, and replayed
            // files without a 32 MiB hole each.
            rw->Image->CoverStep = 512;
        }
        return rw;
    }

private:
    std::vector<unsigned char> bytes_;
    KRVH_POSIX_FILE file_;
};

// What the driver's detach does: the map, then the write-back; 0 or negative.
LONG Close(KRVH_IMG_RW* rw) {
    KRVH_MAP_WRITER state{};
    const LONG map = BuildModifyTagMap(&state, rw);
    if (map == -4) return map;
    const LONG flush = rw->Flush();
    if (flush != 0) return flush;
    return KRVH_Img_Destroy(rw);
}

CheckReport CheckBytes(const std::vector<unsigned char>& bytes) {
    const int fd = memfd_create("krvh-crash", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    CheckReport report = CheckContainer(fd);
    ::close(fd);
    return report;
}

// Reads every sector of expect back; false at the first that differs.
bool ReadsBack(KRVH_IMG_RW* rw, const Shadow& expect, std::string* why) {
    std::vector<unsigned char> got(512);
    for (const auto& [sector, data] : expect) {
        if (rw->Read(nullptr, sector, 0, got.data(), 512) != 512 || got != data) {
            *why = "sector " + std::to_string(sector) + " does not read back";
            return false;
        }
    }
    return true;
}

class CrashReplayTest : public ContainerTest {
protected:
    // A container with the earlier mount's data, cleanly closed.
    std::vector<unsigned char> Base() {
        MemoryContainer made({});
        KRVH_IMG_RW* rw = KRVH_Img_Create(made.Handle(), 0, kDiskSectors - 1, KRVH_FLAG_CREATE | KRVH_FLAG_MOUNT);
        EXPECT_NE(rw, nullptr);
        EXPECT_EQ(KRVH_Img_Destroy(rw), 0);
        MemoryContainer earlier(made.Bytes());
        rw = earlier.Mount();
        EXPECT_NE(rw, nullptr);
        unsigned seed = 100;
        for (const Step& s : kEarlier) {
            const auto data = StepData(s, seed++);
            EXPECT_EQ(rw->Write(nullptr, s.sector, 0, data.data(), static_cast<LONG>(data.size())),
                      static_cast<LONG>(data.size()));
            Apply(earlierShadow_, s, data);
        }
        EXPECT_EQ(Close(rw), 0);
        return earlier.Bytes();
    }

    Shadow earlierShadow_;
};

TEST_F(CrashReplayTest, EveryPrefixWithUnsyncedWritesKeptLostOrTornChecksCleanAndKeepsFlushedData) {
    const std::vector<unsigned char> base = Base();

    // The session, recorded. After each step: the record's length and the
    // disk as acknowledged so far (by the last completed flush or close).
    MemoryContainer session(base);
    std::vector<KrvhHostEvent> record;
    session.File().record = &record;
    KRVH_IMG_RW* rw = session.Mount();
    ASSERT_NE(rw, nullptr);
    Shadow written = earlierShadow_;
    struct Ack {
        std::size_t events;  // a crash after this many events keeps it
        Shadow disk;
        std::vector<ULONG> touchedLater;  // sectors written after it
    };
    std::vector<Ack> acks = {{0, earlierShadow_, {}}};
    unsigned seed = 1;
    for (const Step& s : kScript) {
        if (s.kind == Step::kWrite) {
            const auto data = StepData(s, seed++);
            ASSERT_EQ(rw->Write(nullptr, s.sector, 0, data.data(), static_cast<LONG>(data.size())),
                      static_cast<LONG>(data.size()));
            Apply(written, s, data);
            for (Ack& a : acks) {
                for (ULONG n = 0; n < s.sectors; ++n) a.touchedLater.push_back(s.sector + n);
            }
        } else {
            ASSERT_EQ(s.kind == Step::kFlush ? rw->FlushBuffers() : Close(rw), 0);
            acks.push_back({record.size(), written, {}});
        }
    }
    ASSERT_EQ(session.Bytes(), [&] {
        std::vector<unsigned char> replayed = base;
        for (const auto& e : record) {
            if (e.flush) continue;
            if (replayed.size() < e.position + e.data.size()) replayed.resize(e.position + e.data.size());
            std::copy(e.data.begin(), e.data.end(), replayed.begin() + static_cast<std::ptrdiff_t>(e.position));
        }
        return replayed;
    }()) << "the record replays to the session's own file";

    std::mt19937 rng(11);
    std::size_t tried = 0, corrupt = 0, leaking = 0;
    for (std::size_t n = 0; n <= record.size(); ++n) {
        // Writes up to the last completed flush are on the disk; those after
        // it may each be kept, lost or torn.
        std::size_t synced = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (record[i].flush) synced = i + 1;
        }
        std::vector<std::size_t> open;
        for (std::size_t i = synced; i < n; ++i) {
            if (!record[i].flush) open.push_back(i);
        }
        // keep[i]: 0 lost, 1 kept, 2 first part only, 3 last part only.
        std::vector<std::vector<int>> variants;
        variants.push_back(std::vector<int>(open.size(), 1));
        if (!open.empty()) variants.push_back(std::vector<int>(open.size(), 0));
        for (std::size_t k = 0; k < open.size(); ++k) {
            std::vector<int> one(open.size(), 1);
            one[k] = 0;
            variants.push_back(one);
            std::vector<int> only(open.size(), 0);
            only[k] = 1;
            variants.push_back(only);
        }
        for (int r = 0; r < 6 && !open.empty(); ++r) {
            std::vector<int> mixed(open.size());
            for (int& m : mixed) m = static_cast<int>(rng() % 4);
            variants.push_back(mixed);
        }
        const Ack* ack = &acks[0];
        for (const Ack& a : acks) {
            if (a.events <= n) ack = &a;
        }
        Shadow expect = ack->disk;
        for (const ULONG sector : ack->touchedLater) expect.erase(sector);

        for (const auto& keep : variants) {
            ++tried;
            std::vector<unsigned char> bytes = base;
            std::size_t next = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const KrvhHostEvent& e = record[i];
                if (e.flush) continue;
                std::size_t from = 0, to = e.data.size();
                if (next < open.size() && open[next] == i) {
                    const int how = keep[next++];
                    const std::size_t sectors = e.data.size() / 512;
                    const std::size_t cut = sectors > 1 ? 512 * (1 + rng() % (sectors - 1)) : e.data.size();
                    if (how == 0) continue;
                    if (how == 2) to = cut;
                    if (how == 3) from = cut;
                }
                if (bytes.size() < e.position + to) bytes.resize(e.position + to);
                std::copy(e.data.begin() + static_cast<std::ptrdiff_t>(from),
                          e.data.begin() + static_cast<std::ptrdiff_t>(to),
                          bytes.begin() + static_cast<std::ptrdiff_t>(e.position + from));
            }

            std::string why;
            const CheckReport first = CheckBytes(bytes);
            if (first.headerCode != 0 || !first.problems.empty()) {
                why = first.problems.empty() ? "header" : first.problems[0];
            } else {
                if (first.leakedSectors != 0 || !first.leaks.empty()) ++leaking;
                // The next mount reads what was acknowledged and allocates more.
                MemoryContainer next(bytes);
                KRVH_IMG_RW* again = next.Mount();
                const Step more{Step::kWrite, kAfterSector, kAfterSectors};
                const auto data = StepData(more, 999);
                Shadow after = expect;
                Apply(after, more, data);
                if (again == nullptr) {
                    why = "does not open";
                } else if (ReadsBack(again, expect, &why) &&
                           again->Write(nullptr, more.sector, 0, data.data(), static_cast<LONG>(data.size())) !=
                               static_cast<LONG>(data.size())) {
                    why = "the next mount cannot write";
                } else if (why.empty() && !ReadsBack(again, after, &why)) {
                    why = "after the next mount's write: " + why;
                }
                if (again != nullptr && Close(again) != 0 && why.empty()) why = "the next mount cannot close";
                if (why.empty()) {
                    const CheckReport second = CheckBytes(next.Bytes());
                    if (!second.problems.empty()) why = "after the next mount: " + second.problems[0];
                }
                if (why.empty()) {
                    MemoryContainer third(next.Bytes());
                    KRVH_IMG_RW* last = third.Mount();
                    if (last == nullptr || !ReadsBack(last, after, &why)) why = "after reopening: " + why;
                    if (last != nullptr) (void)Close(last);
                }
            }
            if (!why.empty()) {
                ++corrupt;
                ADD_FAILURE() << "crash after event " << n << " of " << record.size() << ": " << why;
            }
        }
    }
    std::printf("crash replay: %zu events, %zu prefixes tried, %zu corrupt, %zu leaking\n", record.size(), tried,
                corrupt, leaking);
    RecordProperty("prefixes_tried", static_cast<int>(tried));
    RecordProperty("corrupt", static_cast<int>(corrupt));
    RecordProperty("leaking", static_cast<int>(leaking));
    EXPECT_EQ(corrupt, 0u);
    EXPECT_GT(tried, record.size());
}

// Metadata writes are the header (1024 bytes), table 0 (512) and tables (4096).
bool IsMetadata(bool flush, LONG bytes) { return flush || bytes == 512 || bytes == 1024 || bytes == 4096; }

TEST_F(CrashReplayTest, EioAndEnospcAtEachMetadataWriteFailTheRequestAndLoseNothingOnceSpaceIsBack) {
    const std::vector<unsigned char> base = Base();
    // How many metadata operations the session makes when nothing fails.
    std::size_t total = 0;
    {
        MemoryContainer counting(base);
        counting.File().fault = [&](bool flush, std::uint64_t, LONG bytes) {
            total += IsMetadata(flush, bytes);
            return 0;
        };
        KRVH_IMG_RW* rw = counting.Mount();
        ASSERT_NE(rw, nullptr);
        unsigned seed = 1;
        for (const Step& s : kScript) {
            if (s.kind != Step::kWrite) continue;
            const auto data = StepData(s, seed++);
            ASSERT_EQ(rw->Write(nullptr, s.sector, 0, data.data(), static_cast<LONG>(data.size())),
                      static_cast<LONG>(data.size()));
        }
        ASSERT_EQ(Close(rw), 0);
    }
    ASSERT_GT(total, 10u);

    std::size_t failedRequests = 0;
    for (const int error : {EIO, ENOSPC}) {
        for (std::size_t at = 0; at < total; ++at) {
            SCOPED_TRACE(testing::Message() << "errno " << error << " from metadata operation " << at);
            MemoryContainer session(base);
            // From metadata operation `at` on, the host fails every write and
            // flush, until space is freed again.
            std::size_t seen = 0;
            bool full = false, freed = false;
            session.File().fault = [&](bool flush, std::uint64_t, LONG bytes) {
                if (freed) return 0;
                if (IsMetadata(flush, bytes) && seen++ == at) full = true;
                return full ? error : 0;
            };
            KRVH_IMG_RW* rw = session.Mount();
            ASSERT_NE(rw, nullptr);
            Shadow expect = earlierShadow_;
            unsigned seed = 1;
            for (const Step& s : kScript) {
                if (s.kind == Step::kClose) break;
                if (s.kind == Step::kFlush) {
                    if (rw->FlushBuffers() != 0) ++failedRequests;
                    continue;
                }
                const auto data = StepData(s, seed++);
                const LONG done = rw->Write(nullptr, s.sector, 0, data.data(), static_cast<LONG>(data.size()));
                if (done == static_cast<LONG>(data.size())) {
                    Apply(expect, s, data);
                } else {
                    ++failedRequests;
                    for (ULONG n = 0; n < s.sectors; ++n) expect.erase(s.sector + n);  // may hold either
                }
                // A read during the outage never makes up zeros for sectors it cannot reach.
                std::vector<unsigned char> got(512);
                const LONG r = rw->Read(nullptr, 5 * 128, 0, got.data(), 512);
                if (r == 512 && expect.count(5 * 128)) {
                    EXPECT_EQ(got, expect[5 * 128]);
                }
            }
            // Space is freed: the write-back that failed is retried and succeeds.
            freed = true;
            ASSERT_EQ(Close(rw), 0);
            const CheckReport report = CheckBytes(session.Bytes());
            EXPECT_EQ(report.headerCode, 0);
            EXPECT_TRUE(report.problems.empty()) << report.problems[0];
            MemoryContainer check(session.Bytes());
            KRVH_IMG_RW* again = check.Mount();
            ASSERT_NE(again, nullptr);
            std::string why;
            EXPECT_TRUE(ReadsBack(again, expect, &why)) << why;
            EXPECT_EQ(Close(again), 0);
        }
    }
    std::printf("fault injection: %zu metadata operations, each failed with EIO and ENOSPC; %zu requests failed\n",
                total, failedRequests);
    EXPECT_GT(failedRequests, 0u);
}

}  // namespace
