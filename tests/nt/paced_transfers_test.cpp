// Transfers in pieces (the machine's pipelined reads and writes): a read
// handed over piece by piece and a write whose bytes arrive while it runs
// give what one whole transfer gives (status, count, position, bytes), on
// host files and on a disk; a write never touches bytes before they came;
// a read whose first bytes a pacer moves past the buffer gives them too.
#include <algorithm>
#include <csignal>
#include <sys/resource.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "kernel_fixture.h"

namespace tk = tarn::kernel;
using namespace nttest;

namespace {

constexpr std::size_t kPiece = 256 * 1024;
constexpr std::size_t kWholeMark = SIZE_MAX;

// Records what a paced read announced: bytes ready, kWholeMark for Whole().
struct Recorder final : tk::TransferPacer {
  void BytesReady(std::size_t bytes) override { said.push_back(bytes); }
  void Whole() override { said.push_back(kWholeMark); }
  std::vector<std::size_t> said;
};

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 4096 + seed);
  return s;
}

LONGLONG Position(HANDLE h) {
  FILE_POSITION_INFORMATION pos{};
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(tk::NtQueryInformationFile(h, &io, &pos, sizeof pos, FilePositionInformation), STATUS_SUCCESS);
  return pos.CurrentByteOffset.QuadPart;
}

}  // namespace

class PacedTransfersTest : public KernelTest {
 protected:
  std::u16string HostName(const std::string& leaf) { return U("\\??\\" + (tmp_ / leaf).string()); }

  struct ReadCase {
    std::size_t offset, length;
    std::vector<std::size_t> said;  // what the paced read announces
    bool disks = true;              // a disk's reads in pieces too
  };

  // Each case read twice through fresh handles of `name`: paced, and whole.
  void ExpectReadsLikeOneRead(const std::u16string& name, const std::vector<ReadCase>& cases) {
    for (const ReadCase& c : cases) {
      SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
      HANDLE paced = nullptr, whole = nullptr;
      ASSERT_EQ(Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &paced), STATUS_SUCCESS);
      ASSERT_EQ(Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &whole), STATUS_SUCCESS);
      std::string a(c.length, '\x55'), b(c.length, '\x55');
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(c.offset);
      IO_STATUS_BLOCK ia{}, ib{};
      Recorder r;
      NTSTATUS sa = tk::NtReadFilePaced(paced, &ia, a.data(), static_cast<ULONG>(c.length), &at, kPiece, c.disks, r);
      NTSTATUS sb = tk::NtReadFile(whole, nullptr, nullptr, nullptr, &ib, b.data(), static_cast<ULONG>(c.length), &at,
                                   nullptr);
      EXPECT_EQ(sa, sb);
      EXPECT_EQ(ia.Status, ib.Status);
      EXPECT_EQ(ia.Information, ib.Information);
      EXPECT_TRUE(a.substr(0, ia.Information) == b.substr(0, ib.Information));
      EXPECT_EQ(Position(paced), Position(whole));
      EXPECT_EQ(r.said, c.said);
      Close(paced);
      Close(whole);
    }
  }
};

// A regular host file: one announcement per piece, the last one short at
// the end of the file; nothing at or past it.
TEST_F(PacedTransfersTest, HostFileReadsComeInPieces) {
  const std::size_t size = 1024 * 1024 + 100;
  WriteHostFile(tmp_ / "file.bin", Pattern(size, 1));
  const std::size_t k = kPiece;
  ExpectReadsLikeOneRead(HostName("file.bin"), {
                                                   {0, 4 * k, {k, 2 * k, 3 * k, 4 * k}},
                                                   {100, 4 * k, {k, 2 * k, 3 * k, 4 * k}},
                                                   {12345, 3 * k + 7, {k, 2 * k, 3 * k, 3 * k + 7}},
                                                   {2 * k, 4 * k, {k, 2 * k, 2 * k + 100}},
                                                   {size, 4 * k, {}},
                                                   {size + 4096, 3 * k, {}},
                                               });
}

// A disk (a file volume), when its reads may come in pieces: a piece that
// does not come whole (the end of the disk) ends the pieces and the range
// is read again as one request; a read that starts at the end fails as one
// read does.
TEST_F(PacedTransfersTest, DiskReadsComeInPiecesUntilOneIsNotWhole) {
  const std::filesystem::path image = tmp_ / "disk.img";
  WriteHostFile(image, Pattern(1024 * 1024, 3));
  ASSERT_EQ(tk::AddFileVolume(u'V', image, tk::DriveKind::Fixed), STATUS_SUCCESS);
  const std::size_t k = kPiece;
  ExpectReadsLikeOneRead(u"\\??\\V:", {
                                          {0, 4 * k, {k, 2 * k, 3 * k, 4 * k}},
                                          {512, 3 * k + 512, {k, 2 * k, 3 * k, 3 * k + 512}},
                                          {2 * k, 4 * k, {k, 2 * k, kWholeMark}},
                                          {4 * k, 2 * k, {kWholeMark}},
                                          {0, k, {kWholeMark}},  // one piece: read whole
                                          {0, 4 * k, {kWholeMark}, false},  // disks whole: not split
                                      });
}

namespace {

// Bytes that arrive `step` at a time up to `stop` (no more after that);
// at every wait the file must not yet hold a byte of the write from `have`
// on: none may reach it before it came.
struct Feeder final : tk::TransferPacer {
  std::size_t AwaitBytes(std::size_t have) override {
    waits.push_back(have);
    std::string now = check();
    for (std::size_t i = at + have; i < at + length && i < now.size(); ++i)
      if (i >= before.size() ? now[i] != '\0' : now[i] != before[i]) {
        early = true;
        break;
      }
    return have >= stop ? have : std::min(stop, have + step);
  }
  std::function<std::string()> check;
  std::string before;
  std::size_t at = 0, length = 0, step = 0, stop = 0;
  std::vector<std::size_t> waits;
  bool early = false;
};

}  // namespace

// A regular host file takes the bytes as they come; when they stop, the
// write ends there with what was written. A disk waits for all of them and
// gets one request, or none when they stop.
TEST_F(PacedTransfersTest, WritesTakeTheirBytesAsTheyCome) {
  const std::string initial = Pattern(700 * 1024, 5);
  const std::filesystem::path file = tmp_ / "out.bin";
  const std::filesystem::path image = tmp_ / "disk.img";
  WriteHostFile(image, std::string(1024 * 1024, '\0'));
  ASSERT_EQ(tk::AddFileVolume(u'V', image, tk::DriveKind::Fixed), STATUS_SUCCESS);
  const std::size_t k = kPiece;
  struct Case {
    bool disk;
    std::size_t at, length, stop;
    NTSTATUS status;
    std::size_t count;
    std::vector<std::size_t> waits;
  } cases[] = {
      {false, 1000, 4 * k + 5, SIZE_MAX, STATUS_SUCCESS, 4 * k + 5, {0, k, 2 * k, 3 * k, 4 * k}},
      {false, 600000, 3 * k, 2 * k + 10, STATUS_CANCELLED, 2 * k + 10, {0, k, 2 * k, 2 * k + 10}},
      {false, 0, 3 * k, 0, STATUS_CANCELLED, 0, {0}},
      {true, 4096, 3 * k, SIZE_MAX, STATUS_SUCCESS, 3 * k, {0, k, 2 * k}},
      {true, 4096, 3 * k, k, STATUS_CANCELLED, 0, {0, k}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.disk ? "disk " : "file ") + std::to_string(c.at) + "+" + std::to_string(c.length));
    const std::filesystem::path& target = c.disk ? image : file;
    if (!c.disk) WriteHostFile(file, initial);
    const std::string before = ReadHostFile(target);
    HANDLE h = nullptr;
    ASSERT_EQ(Open(c.disk ? u"\\??\\V:" : HostName("out.bin"), GENERIC_READ | GENERIC_WRITE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, &h),
              STATUS_SUCCESS);
    const std::string data = Pattern(c.length, 9);
    Feeder feed;
    feed.check = [&] { return ReadHostFile(target); };
    feed.before = before;
    feed.at = c.at;
    feed.length = c.length;
    feed.step = k;
    feed.stop = std::min(c.stop, c.length);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(c.at);
    IO_STATUS_BLOCK io{};
    NTSTATUS st = tk::NtWriteFilePaced(h, &io, const_cast<char*>(data.data()), static_cast<ULONG>(c.length), &at, feed);
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(io.Information, c.count);
    EXPECT_EQ(feed.waits, c.waits);
    EXPECT_FALSE(feed.early) << "a byte reached the file before it came";
    // A write that failed leaves the position alone; one that did not moves it past its bytes.
    EXPECT_EQ(Position(h), NT_SUCCESS(st) ? static_cast<LONGLONG>(c.at + c.count) : 0);
    std::string expected = before;
    if (expected.size() < c.at + c.count) expected.resize(c.at + c.count, '\0');
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.count), expected.begin() + static_cast<std::ptrdiff_t>(c.at));
    EXPECT_TRUE(ReadHostFile(target) == expected) << "the file holds other bytes than the ones written";
    Close(h);
  }
}

// A write that fails part-way (the host refuses bytes past a size: a full
// disk, a file size limit) ends as the same write made whole ends: its
// status, its count, the bytes before the failure and none after, the file
// position left where it was; the bytes still to come are never written.
TEST_F(PacedTransfersTest, AWriteThatFailsPartWayEndsAsTheWholeWriteDoes) {
  const std::size_t k = kPiece, limit = 2 * k + 1000;
  const std::filesystem::path file = tmp_ / "limited.bin";
  const std::string data = Pattern(4 * k, 9);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_TRUE(old.rlim_cur == RLIM_INFINITY || old.rlim_cur > limit);
  struct Result {
    NTSTATUS status;
    ULONG_PTR count;
    LONGLONG position;
    std::string bytes;
  } results[2];
  void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
  for (int paced = 0; paced < 2; ++paced) {
    WriteHostFile(file, std::string());
    HANDLE h = nullptr;
    ASSERT_EQ(Open(HostName("limited.bin"), GENERIC_WRITE, FILE_SHARE_READ, &h), STATUS_SUCCESS);
    LARGE_INTEGER at;
    at.QuadPart = 0;
    IO_STATUS_BLOCK io{};
    Feeder feed;
    feed.check = [&] { return ReadHostFile(file); };
    feed.length = data.size();
    feed.step = k;
    feed.stop = data.size();
    rlimit capped = old;
    capped.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    NTSTATUS st = paced ? tk::NtWriteFilePaced(h, &io, const_cast<char*>(data.data()), static_cast<ULONG>(data.size()),
                                               &at, feed)
                        : tk::NtWriteFile(h, nullptr, nullptr, nullptr, &io, const_cast<char*>(data.data()),
                                          static_cast<ULONG>(data.size()), &at, nullptr);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    results[paced] = {st, io.Information, Position(h), ReadHostFile(file)};
    EXPECT_FALSE(feed.early) << "a byte reached the file before it came";
    Close(h);
  }
  ::signal(SIGXFSZ, oldHandler);
  const Result &whole = results[0], &paced = results[1];
  EXPECT_TRUE(NT_ERROR(whole.status)) << std::hex << whole.status;
  EXPECT_EQ(whole.count, limit);
  EXPECT_TRUE(whole.bytes == data.substr(0, limit));
  EXPECT_EQ(paced.status, whole.status);
  EXPECT_EQ(paced.count, whole.count);
  EXPECT_EQ(paced.position, whole.position);
  EXPECT_TRUE(paced.bytes == whole.bytes) << "the paced write left other bytes than the whole one";
}

namespace {

// Takes a read's bytes past the buffer (as the machine splices them into a
// client's pipe): up to `budget` bytes, `step` at most per call, then no
// more.
struct Mover final : tk::TransferPacer {
  Mover(std::size_t b, std::size_t s) : budget(b), step(s) {}
  long Move(int fd, std::int64_t offset, std::size_t want) override {
    ++asked;
    if (moved.size() >= budget) return -1;
    std::string piece(std::min({want, step, budget - moved.size()}), '\0');
    ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
    if (n < 0) return -1;
    moved.append(piece.data(), static_cast<std::size_t>(n));
    return static_cast<long>(n);
  }
  void Whole() override { whole = true; }
  const std::size_t budget, step;
  std::string moved;
  int asked = 0;
  bool whole = false;
};

}  // namespace

// A read whose pacer moves its bytes: the moved bytes, then the buffer from
// where the pacer stopped taking them, are what one whole read gives, with
// its status, count and position; at and past the end nothing moves. An
// unbuffered file and a disk are never offered to the pacer.
TEST_F(PacedTransfersTest, MovedReadBytesAndTheBufferMakeOneRead) {
  const std::size_t size = 1024 * 1024 + 100, k = kPiece;
  const std::string content = Pattern(size, 5);
  WriteHostFile(tmp_ / "moved.bin", content);
  const std::filesystem::path image = tmp_ / "moved.img";
  WriteHostFile(image, Pattern(1024 * 1024, 6));
  ASSERT_EQ(tk::AddFileVolume(u'M', image, tk::DriveKind::Fixed), STATUS_SUCCESS);
  struct Case {
    const char* what;
    std::u16string name;
    ULONG options;
    std::size_t offset, length, budget, step;
    std::size_t wantMoved;
    bool wantAsked, wantWhole;
  } cases[] = {
      {"all moved", HostName("moved.bin"), 0, 0, 4 * k, SIZE_MAX, k, 4 * k, true, false},
      {"moved in small steps, unaligned", HostName("moved.bin"), 0, 12345, 3 * k + 7, SIZE_MAX, 4096 + 3, 3 * k + 7,
       true, false},
      {"the pacer stops part way", HostName("moved.bin"), 0, 100, 2 * k, k + 5, k, k + 5, true, false},
      {"the pacer takes none", HostName("moved.bin"), 0, 0, 2 * k, 0, k, 0, true, false},
      {"the end of the file inside", HostName("moved.bin"), 0, size - 1000, k, SIZE_MAX, k, 1000, true, false},
      {"at the end", HostName("moved.bin"), 0, size, k, SIZE_MAX, k, 0, true, false},
      {"past the end", HostName("moved.bin"), 0, size + 4096, k, SIZE_MAX, k, 0, true, false},
      {"unbuffered", HostName("moved.bin"), FILE_NO_INTERMEDIATE_BUFFERING, 0, 2 * k, SIZE_MAX, k, 0, false, true},
      {"a disk", u"\\??\\M:", 0, 0, 2 * k, SIZE_MAX, k, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | c.options;
    HANDLE paced = nullptr, whole = nullptr;
    ASSERT_EQ(Open(c.name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &paced, FILE_OPEN, options),
              STATUS_SUCCESS);
    ASSERT_EQ(Open(c.name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &whole, FILE_OPEN, options),
              STATUS_SUCCESS);
    alignas(4096) static char a[8 * kPiece], b[8 * kPiece];
    std::memset(a, 0x55, sizeof a);
    std::memset(b, 0x55, sizeof b);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(c.offset);
    IO_STATUS_BLOCK ia{}, ib{};
    Mover mover(c.budget, c.step);
    NTSTATUS sa = tk::NtReadFilePaced(paced, &ia, a, static_cast<ULONG>(c.length), &at, 0, false, mover);
    NTSTATUS sb = tk::NtReadFile(whole, nullptr, nullptr, nullptr, &ib, b, static_cast<ULONG>(c.length), &at, nullptr);
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(ia.Status, ib.Status);
    EXPECT_EQ(ia.Information, ib.Information);
    EXPECT_EQ(Position(paced), Position(whole));
    EXPECT_EQ(mover.moved.size(), c.wantMoved);
    EXPECT_EQ(mover.asked > 0, c.wantAsked);
    EXPECT_EQ(mover.whole, c.wantWhole);
    const std::size_t n = std::min<std::size_t>(ib.Information, sizeof b), m = std::min(mover.moved.size(), n);
    std::string got = mover.moved.substr(0, m) + std::string(a + m, n - m);
    EXPECT_TRUE(got == std::string(b, n)) << "the moved bytes and the buffer differ from one read";
    EXPECT_TRUE(std::all_of(a, a + m, [](char x) { return x == '\x55'; })) << "moved bytes also went into the buffer";
    Close(paced);
    Close(whole);
  }
}
