// The client process's own events and waits, and its overlapped requests
// against a real machine: this test process is the client. Every wait that
// a lost signal would turn into a hang is bounded (60 s), so a fault fails
// instead; no result depends on timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nt_name.h"
#include "ntsyscall.h"
#include "run_program.h"
#include "tarnclient.h"
#include "test_machine.h"

namespace {

using tarn::test_support::Name;
using tarn::test_support::Widen;

constexpr ULONG kFileSize = 1 << 20;
constexpr LONGLONG kBound = -600000000LL;  // 60 s, relative

// One machine for the whole suite: the process's connection lives as long.
TestMachine* g_machine = nullptr;

class MachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_machine = new TestMachine(TARN_TEST_MACHINE_EXE); }
  void TearDown() override {
    TarnDisconnect();
    delete g_machine;
    g_machine = nullptr;
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

unsigned char PatternByte(std::size_t i) { return static_cast<unsigned char>((i * 7 + i / 4096) & 0xFF); }

HANDLE NewEvent(EVENT_TYPE type, bool state) {
  HANDLE h = nullptr;
  EXPECT_EQ(NtCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, type, state ? TRUE : FALSE), STATUS_SUCCESS);
  return h;
}

NTSTATUS WaitBounded(HANDLE h) {
  LARGE_INTEGER t;
  t.QuadPart = kBound;
  return NtWaitForSingleObject(h, FALSE, &t);
}

NTSTATUS Poll(HANDLE h) {
  LARGE_INTEGER t;
  t.QuadPart = 0;
  return NtWaitForSingleObject(h, FALSE, &t);
}

// ---- events and waits (no machine involved) ----------------------------------

TEST(ClientEvents, NotificationStaysSignalledSynchronizationWakesOne) {
  struct Case {
    EVENT_TYPE type;
    bool initial;
    NTSTATUS secondWait;  // after one wait has succeeded
  };
  const Case cases[] = {{NotificationEvent, true, STATUS_WAIT_0},
                        {NotificationEvent, false, STATUS_WAIT_0},
                        {SynchronizationEvent, true, STATUS_TIMEOUT},
                        {SynchronizationEvent, false, STATUS_TIMEOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " initial " << c.initial);
    HANDLE e = NewEvent(c.type, c.initial);
    if (!c.initial) {
      EXPECT_EQ(Poll(e), STATUS_TIMEOUT);
      LONG before = -1;
      EXPECT_EQ(NtSetEvent(e, &before), STATUS_SUCCESS);
      EXPECT_EQ(before, 0);
    }
    EXPECT_EQ(Poll(e), STATUS_WAIT_0);
    EXPECT_EQ(Poll(e), c.secondWait);
    LONG before = -1;
    EXPECT_EQ(NtResetEvent(e, &before), STATUS_SUCCESS);
    EXPECT_EQ(before, c.secondWait == STATUS_WAIT_0 ? 1 : 0);
    EXPECT_EQ(Poll(e), STATUS_TIMEOUT);
    EXPECT_EQ(NtSetEvent(e, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(NtClearEvent(e), STATUS_SUCCESS);
    EXPECT_EQ(Poll(e), STATUS_TIMEOUT);
    EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
  }
}

TEST(ClientEvents, TimeOutsRelativeAbsoluteAndNone) {
  HANDLE e = NewEvent(NotificationEvent, false);
  LARGE_INTEGER t;
  t.QuadPart = -20 * 10000;  // 20 ms from now
  EXPECT_EQ(NtWaitForSingleObject(e, FALSE, &t), STATUS_TIMEOUT);
  LARGE_INTEGER now{};
  ASSERT_EQ(NtQuerySystemTime(&now), STATUS_SUCCESS);
  t.QuadPart = now.QuadPart - 10000000;  // a second ago: at once
  EXPECT_EQ(NtWaitForSingleObject(e, FALSE, &t), STATUS_TIMEOUT);
  t.QuadPart = now.QuadPart + 20 * 10000;
  EXPECT_EQ(NtWaitForSingleObject(e, FALSE, &t), STATUS_TIMEOUT);
  // No time-out: another thread's signal ends it.
  std::thread setter([e] { EXPECT_EQ(NtSetEvent(e, nullptr), STATUS_SUCCESS); });
  EXPECT_EQ(NtWaitForSingleObject(e, FALSE, nullptr), STATUS_WAIT_0);
  setter.join();
  t.QuadPart = -20 * 10000;
  EXPECT_EQ(NtDelayExecution(FALSE, &t), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
}

TEST(ClientEvents, ManyWaitersAndHandOffsLoseNoSignal) {
  // A notification event releases every waiter; two synchronization
  // events played ping-pong hand over every signal exactly once.
  HANDLE gate = NewEvent(NotificationEvent, false);
  std::vector<std::thread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (WaitBounded(gate) == STATUS_WAIT_0) ++released;
    });
  EXPECT_EQ(NtSetEvent(gate, nullptr), STATUS_SUCCESS);
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released.load(), 4);

  HANDLE ping = NewEvent(SynchronizationEvent, false), pong = NewEvent(SynchronizationEvent, false);
  constexpr int kRounds = 5000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitBounded(ping) != STATUS_WAIT_0) return;
      (void)NtSetEvent(pong, nullptr);
    }
  });
  int done = 0;
  for (; done < kRounds; ++done) {
    (void)NtSetEvent(ping, nullptr);
    if (WaitBounded(pong) != STATUS_WAIT_0) break;
  }
  other.join();
  EXPECT_EQ(done, kRounds);
  for (HANDLE h : {gate, ping, pong}) EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST(ClientEvents, WaitForMultipleAnyAndAll) {
  HANDLE a = NewEvent(SynchronizationEvent, false), b = NewEvent(SynchronizationEvent, true),
         c = NewEvent(NotificationEvent, false);
  HANDLE all[] = {a, b, c};
  LARGE_INTEGER zero{};
  EXPECT_EQ(NtWaitForMultipleObjects(3, all, WaitAny, FALSE, &zero), STATUS_WAIT_0 + 1);
  EXPECT_EQ(NtWaitForMultipleObjects(3, all, WaitAny, FALSE, &zero), STATUS_TIMEOUT) << "b reset by the wait";
  EXPECT_EQ(NtSetEvent(a, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(NtSetEvent(b, nullptr), STATUS_SUCCESS);
  // Not all signalled: a wait for all takes none of them.
  EXPECT_EQ(NtWaitForMultipleObjects(3, all, WaitAll, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(NtSetEvent(c, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(NtWaitForMultipleObjects(3, all, WaitAll, FALSE, &zero), STATUS_WAIT_0);
  // The synchronization events were taken, the notification event stays.
  EXPECT_EQ(NtWaitForMultipleObjects(3, all, WaitAny, FALSE, &zero), STATUS_WAIT_0 + 2);
  EXPECT_EQ(Poll(a), STATUS_TIMEOUT);

  HANDLE twice[] = {a, a};
  EXPECT_EQ(NtWaitForMultipleObjects(2, twice, WaitAll, FALSE, &zero), STATUS_INVALID_PARAMETER_MIX);
  EXPECT_EQ(NtWaitForMultipleObjects(0, all, WaitAny, FALSE, &zero), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, all, WaitAny, FALSE, &zero), STATUS_INVALID_PARAMETER);
  for (HANDLE h : all) EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST(ClientEvents, BadHandlesAndRequestsAreRefused) {
  HANDLE e = NewEvent(NotificationEvent, false);
  EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(e), STATUS_INVALID_HANDLE);
  EXPECT_EQ(NtSetEvent(e, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(Poll(e), STATUS_INVALID_HANDLE);
  EXPECT_EQ(NtSetEvent(nullptr, nullptr), STATUS_INVALID_HANDLE);
  HANDLE h = nullptr;
  EXPECT_EQ(NtCreateEvent(nullptr, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, static_cast<EVENT_TYPE>(7), FALSE), STATUS_INVALID_PARAMETER);
  Name named("\\BaseNamedObjects\\TarnEvent");
  EXPECT_EQ(NtCreateEvent(&h, EVENT_ALL_ACCESS, &named.oa, NotificationEvent, FALSE), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(NtDelayExecution(FALSE, nullptr), STATUS_INVALID_PARAMETER);
}

struct ApcLog {
  int calls = 0;
  PVOID context = nullptr;
  PIO_STATUS_BLOCK iosb = nullptr;
};
ApcLog g_apc;
void RecordApc(PVOID context, PIO_STATUS_BLOCK iosb, ULONG) {
  ++g_apc.calls;
  g_apc.context = context;
  g_apc.iosb = iosb;
}

// ---- overlapped requests against the machine ---------------------------------

class Overlapped : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_machine, nullptr);
    ASSERT_TRUE(g_machine->Ready());
    path_ = g_machine->File("data-" + std::to_string(counter_++));
    std::ofstream out(path_, std::ios::binary);
    for (std::size_t i = 0; i < kFileSize; ++i) out.put(static_cast<char>(PatternByte(i)));
  }
  // Opened for asynchronous I/O (no FILE_SYNCHRONOUS_IO_*) unless `sync`.
  HANDLE Open(bool sync, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
    Name n("\\??\\" + path_);
    IO_STATUS_BLOCK iosb{};
    HANDLE h = nullptr;
    EXPECT_EQ(NtCreateFile(&h, access | SYNCHRONIZE, &n.oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                           FILE_NON_DIRECTORY_FILE | (sync ? FILE_SYNCHRONOUS_IO_NONALERT : 0), nullptr, 0),
              STATUS_SUCCESS);
    return h;
  }
  static bool Matches(const std::vector<unsigned char>& got, std::size_t at, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (got[i] != PatternByte(at + i)) return false;
    return true;
  }
  std::string path_;
  static inline int counter_ = 0;
};

TEST_F(Overlapped, ReadsEndAsSynchronousReadsDo) {
  HANDLE async = Open(false), sync = Open(true);
  struct Case {
    LONGLONG offset;
    ULONG length;
  };
  // Whole, unaligned, large (through the window in chunks), across the end,
  // at the end, past the end.
  const Case cases[] = {{0, 4096},           {12345, 777},         {0, 1 << 20},
                        {kFileSize - 100, 4096}, {kFileSize, 16},  {kFileSize + 8192, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    std::vector<unsigned char> a(c.length, 0xEE), b(c.length, 0xEE);
    LARGE_INTEGER at;
    at.QuadPart = c.offset;
    IO_STATUS_BLOCK want{};
    NTSTATUS ws = NtReadFile(sync, nullptr, nullptr, nullptr, &want, b.data(), c.length, &at, nullptr);

    HANDLE e = NewEvent(NotificationEvent, true);  // reset by the start of the request
    IO_STATUS_BLOCK got;
    got.Status = 0x12345;
    got.Information = 99;
    NTSTATUS s = NtReadFile(async, e, nullptr, nullptr, &got, a.data(), c.length, &at, nullptr);
    ASSERT_EQ(s, STATUS_PENDING);
    ASSERT_EQ(WaitBounded(e), STATUS_WAIT_0);
    EXPECT_EQ(got.Status, ws);
    EXPECT_EQ(got.Information, want.Information);
    EXPECT_EQ(a, b);
    if (NT_SUCCESS(ws)) {
      EXPECT_TRUE(Matches(a, static_cast<std::size_t>(c.offset), got.Information));
    }
    // The file itself is signalled when its request ends.
    EXPECT_EQ(Poll(async), STATUS_WAIT_0);
    EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
  }
  EXPECT_EQ(NtClose(async), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(sync), STATUS_SUCCESS);
}

// A large read comes through the lane's pipe straight into the caller's
// buffer. A buffer the process may not write gets none of it and the call
// fails with STATUS_ACCESS_VIOLATION, instead of a fault in the library,
// and the pipe is left empty: the next reads on the same handle (through
// the pipe, then in the window's chunks) give the file's bytes.
TEST_F(Overlapped, ALargeReadIntoABufferItMayNotWriteFailsAndTheNextReadsWork) {
  HANDLE h = Open(true);
  void* mapped = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  char* buffer = static_cast<char*>(mapped);
  ASSERT_EQ(::mprotect(buffer + kFileSize / 2, kFileSize / 2, PROT_READ), 0);
  LARGE_INTEGER at;
  at.QuadPart = 0;
  IO_STATUS_BLOCK iosb{};
  ::setenv("TARNVALE_PIPE_READS", "1", 1);  // the pipe, however busy the host
  EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, kFileSize, &at, nullptr), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(iosb.Status, STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(iosb.Information, 0u);
  ASSERT_EQ(::munmap(mapped, kFileSize), 0);
  for (const char* pipe : {"1", "0"}) {
    SCOPED_TRACE(std::string("TARNVALE_PIPE_READS=") + pipe);
    ::setenv("TARNVALE_PIPE_READS", pipe, 1);
    std::vector<unsigned char> got(kFileSize, 0xEE);
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, got.data(), kFileSize, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, kFileSize);
    EXPECT_TRUE(Matches(got, 0, kFileSize));
    ::unsetenv("TARNVALE_PIPE_READS");
  }
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

// A pipe grown for a large read counts against the user's pipe quota
// while it stays grown, and every lane has one: after the read the pipe
// holds no more than a new pipe does.
TEST_F(Overlapped, ALargeReadLeavesNoPipeOfTheProcessGrown) {
  auto largestPipe = [] {
    int largest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) largest = std::max(largest, ::fcntl(fd, F_GETPIPE_SZ));
    }
    return largest;
  };
  int fresh[2];
  ASSERT_EQ(::pipe(fresh), 0);
  const int usual = ::fcntl(fresh[0], F_GETPIPE_SZ);
  ::close(fresh[0]);
  ::close(fresh[1]);
  HANDLE h = Open(true);
  std::vector<unsigned char> got(kFileSize, 0xEE);
  LARGE_INTEGER at;
  at.QuadPart = 0;
  IO_STATUS_BLOCK iosb{};
  ::setenv("TARNVALE_PIPE_READS", "1", 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &iosb, got.data(), kFileSize, &at, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(Matches(got, 0, kFileSize));
    EXPECT_LE(largestPipe(), usual);
  }
  ::unsetenv("TARNVALE_PIPE_READS");
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST_F(Overlapped, ManyOutstandingWritesAndReadsEachEndInTheirOwnBlock) {
  HANDLE h = Open(false);
  constexpr int kRequests = MAXIMUM_WAIT_OBJECTS;
  constexpr ULONG kChunk = 4096;
  std::vector<std::vector<unsigned char>> data(kRequests);
  std::vector<IO_STATUS_BLOCK> iosb(kRequests);
  std::vector<HANDLE> events(kRequests);
  std::vector<LARGE_INTEGER> at(kRequests);
  // Writes of a new pattern: request i writes block (i * 37) % 256.
  for (int i = 0; i < kRequests; ++i) {
    data[i].assign(kChunk, static_cast<unsigned char>(i + 1));
    at[i].QuadPart = static_cast<LONGLONG>((i * 37) % 256) * kChunk;
    events[i] = NewEvent(SynchronizationEvent, false);
    iosb[i].Status = 0x12345;
    ASSERT_EQ(NtWriteFile(h, events[i], nullptr, nullptr, &iosb[i], data[i].data(), kChunk, &at[i], nullptr),
              STATUS_PENDING);
  }
  LARGE_INTEGER bound;
  bound.QuadPart = kBound;
  ASSERT_EQ(NtWaitForMultipleObjects(kRequests, events.data(), WaitAll, FALSE, &bound), STATUS_WAIT_0);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(iosb[i].Status, STATUS_SUCCESS) << i;
    EXPECT_EQ(iosb[i].Information, kChunk) << i;
  }
  // Read back, again all at once, with an ending routine on each request
  // as well: an alertable wait runs them all on this thread.
  g_apc = {};
  int apcs = 0;
  for (int i = 0; i < kRequests; ++i) {
    data[i].assign(kChunk, 0);
    ASSERT_EQ(NtReadFile(h, events[i], RecordApc, &iosb[i], &iosb[i], data[i].data(), kChunk, &at[i], nullptr),
              STATUS_PENDING);
  }
  ASSERT_EQ(NtWaitForMultipleObjects(kRequests, events.data(), WaitAll, FALSE, &bound), STATUS_WAIT_0);
  // A routine is queued just after its request's event is signalled.
  while (apcs < kRequests) {
    LARGE_INTEGER t;
    t.QuadPart = kBound;
    if (NtDelayExecution(TRUE, &t) != STATUS_USER_APC) break;
    apcs = g_apc.calls;
  }
  EXPECT_EQ(g_apc.calls, kRequests) << "every request queues its routine once";
  EXPECT_EQ(static_cast<void*>(g_apc.iosb), g_apc.context);
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(iosb[i].Status, STATUS_SUCCESS) << i;
    EXPECT_EQ(iosb[i].Information, kChunk) << i;
    EXPECT_EQ(data[i], std::vector<unsigned char>(kChunk, static_cast<unsigned char>(i + 1))) << i;
  }
  for (HANDLE e : events) EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST_F(Overlapped, RoutineWithoutEventRunsInAnAlertableWaitOnly) {
  HANDLE h = Open(false);
  std::vector<unsigned char> buf(512);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  g_apc = {};
  int tag = 0;
  ASSERT_EQ(NtReadFile(h, nullptr, RecordApc, &tag, &iosb, buf.data(), 512, &at, nullptr), STATUS_PENDING);
  // A wait that is not alertable sees the file signalled but runs nothing.
  ASSERT_EQ(WaitBounded(h), STATUS_WAIT_0);
  EXPECT_EQ(g_apc.calls, 0);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  LARGE_INTEGER t;
  t.QuadPart = kBound;
  EXPECT_EQ(NtDelayExecution(TRUE, &t), STATUS_USER_APC);
  EXPECT_EQ(g_apc.calls, 1);
  EXPECT_EQ(g_apc.context, &tag);
  EXPECT_EQ(g_apc.iosb, &iosb);
  EXPECT_TRUE(Matches(buf, 0, 512));
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST_F(Overlapped, SynchronousFilesWaitAndStillSignal) {
  HANDLE h = Open(true);
  HANDLE e = NewEvent(NotificationEvent, false);
  std::vector<unsigned char> buf(100);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = 1000;
  EXPECT_EQ(NtReadFile(h, e, nullptr, nullptr, &iosb, buf.data(), 100, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 100u);
  EXPECT_EQ(Poll(e), STATUS_WAIT_0);
  EXPECT_TRUE(Matches(buf, 1000, 100));
  at.QuadPart = kFileSize;
  EXPECT_EQ(NtReadFile(h, e, nullptr, nullptr, &iosb, buf.data(), 100, &at, nullptr), STATUS_END_OF_FILE);
  EXPECT_EQ(iosb.Status, STATUS_END_OF_FILE);
  EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST_F(Overlapped, BadHandlesAndEventsAreRefusedAtTheCall) {
  HANDLE h = Open(false);
  HANDLE e = NewEvent(NotificationEvent, false);
  std::vector<unsigned char> buf(16);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  // An event where a file belongs, a file where an event belongs, a closed
  // event: nothing starts.
  EXPECT_EQ(NtReadFile(e, nullptr, nullptr, nullptr, &iosb, buf.data(), 16, &at, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(NtDeviceIoControlFile(e, e, nullptr, nullptr, &iosb, 0x70000, nullptr, 0, nullptr, 0),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(NtReadFile(h, h, nullptr, nullptr, &iosb, buf.data(), 16, &at, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(NtSetEvent(h, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
  // An overlapped transfer on an asynchronous file names its offset.
  EXPECT_EQ(NtReadFile(h, e, nullptr, nullptr, &iosb, buf.data(), 16, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // An event handle that reaches the machine is no handle there.
  FILE_STANDARD_INFORMATION info{};
  EXPECT_EQ(NtQueryInformationFile(e, &iosb, &info, sizeof info, FileStandardInformation), STATUS_INVALID_HANDLE);
  EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
  EXPECT_EQ(NtWriteFile(h, e, nullptr, nullptr, &iosb, buf.data(), 16, &at, nullptr), STATUS_INVALID_HANDLE);
  // A file handle that is closed already: the call says so.
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
  e = NewEvent(NotificationEvent, false);
  EXPECT_EQ(NtReadFile(h, e, nullptr, nullptr, &iosb, buf.data(), 16, &at, nullptr), STATUS_INVALID_HANDLE);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
}

TEST_F(Overlapped, ClosingOrCancellingWithRequestsOutstandingEndsEachOne) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    HANDLE h = Open(false);
    constexpr int kRequests = 48;
    std::vector<std::vector<unsigned char>> bufs(kRequests, std::vector<unsigned char>(4096));
    std::vector<IO_STATUS_BLOCK> iosb(kRequests);
    std::vector<HANDLE> events(kRequests);
    LARGE_INTEGER at{};
    for (int i = 0; i < kRequests; ++i) {
      events[i] = NewEvent(NotificationEvent, false);
      at.QuadPart = i * 4096;
      ASSERT_EQ(NtReadFile(h, events[i], nullptr, nullptr, &iosb[i], bufs[i].data(), 4096, &at, nullptr),
                STATUS_PENDING);
    }
    IO_STATUS_BLOCK cancel{};
    if (close) {
      EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(NtCancelIoFile(h, &cancel), STATUS_SUCCESS);
    }
    LARGE_INTEGER bound;
    bound.QuadPart = kBound;
    ASSERT_EQ(NtWaitForMultipleObjects(kRequests, events.data(), WaitAll, FALSE, &bound), STATUS_WAIT_0);
    for (int i = 0; i < kRequests; ++i) {
      const NTSTATUS s = iosb[i].Status;
      EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_CANCELLED || (close && s == STATUS_INVALID_HANDLE))
          << i << ": 0x" << std::hex << s;
      if (s == STATUS_SUCCESS) {
        EXPECT_TRUE(Matches(bufs[i], i * 4096u, 4096)) << i;
      }
    }
    for (HANDLE e : events) EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
    if (!close) {
      EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
    }
  }
}

TEST_F(Overlapped, AProcessThatExitsWithRequestsInFlightEndsNormally) {
  // The test client starts its reads and leaves; the machine goes on serving.
  CommandResult r = RunShell(Quote(TARN_TEST_CLIENT_EXE) + " exit-in-flight " + Quote("\\??\\" + path_) + " 64");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("started 64"), std::string::npos) << r.output;
  LARGE_INTEGER now{};
  EXPECT_EQ(NtQuerySystemTime(&now), STATUS_SUCCESS);
}

// Threads that fork while others make overlapped calls and wait: no fork
// waits for ever for a lock another fork or a call holds, and each child
// finds the wait table's lock free (it makes an event, waits on it and
// leaves). A hang fails the test through the guard instead of hanging it.
TEST_F(Overlapped, ForksWhileCallsAndWaitsRunNeitherHangNorLeaveALockHeld) {
#if defined(__SANITIZE_ADDRESS__)
  // This toolchain's AddressSanitizer does not hold its allocator's locks
  // across fork (the C library's malloc does): a child forked while another
  // thread is inside the allocator waits for ever at its first allocation, on
  // the lock of an allocator region (a stack of each hung child:
  // SizeClassAllocator64::GetFromAllocator -> Mutex::Lock, under operator new
  // in the client's fork handler): 11 of 15360 children in 8 runs of 30
  // repeats at once, every one at that lock.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe: a child forked while another thread allocates hangs";
#endif
  constexpr int kForkers = 4, kForks = 16, kCallers = 3;
  std::atomic<bool> finished{false};
  std::thread guard([&finished] {
    for (int i = 0; i < 900 && !finished; ++i) ::usleep(100000);  // 90 s at most
    if (!finished) {
      std::fprintf(stderr, "forks and calls still not done: a lock is never let go\n");
      std::_Exit(3);
    }
  });
  HANDLE h = Open(false);
  std::atomic<int> forkersLeft{kForkers}, badChildren{0}, badCalls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t)
    threads.emplace_back([&, t] {
      std::vector<unsigned char> buf(4096);
      HANDLE e = NewEvent(SynchronizationEvent, false);
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(t) * 4096;
      // At least a few calls each, and on until every fork is done.
      for (int i = 0; i < 4 || forkersLeft > 0; ++i) {
        IO_STATUS_BLOCK iosb{};
        if (NtReadFile(h, e, nullptr, nullptr, &iosb, buf.data(), 4096, &at, nullptr) != STATUS_PENDING ||
            WaitBounded(e) != STATUS_WAIT_0 || iosb.Status != STATUS_SUCCESS ||
            !Matches(buf, static_cast<std::size_t>(at.QuadPart), 4096))
          ++badCalls;
      }
      (void)NtClose(e);
    });
  for (int t = 0; t < kForkers; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kForks; ++i) {
        pid_t child = ::fork();
        if (child == 0) {
          HANDLE e = nullptr;
          const bool ok = NtCreateEvent(&e, EVENT_ALL_ACCESS, nullptr, NotificationEvent, TRUE) == STATUS_SUCCESS &&
                          Poll(e) == STATUS_WAIT_0 && NtClose(e) == STATUS_SUCCESS;
          ::_exit(ok ? 0 : 1);
        }
        int status = -1;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
          ++badChildren;
      }
      --forkersLeft;
    });
  for (auto& t : threads) t.join();
  finished = true;
  guard.join();
  EXPECT_EQ(badChildren, 0);
  EXPECT_EQ(badCalls, 0);
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

// ---- a request a driver holds: STATUS_PENDING, then the completion ------------

constexpr ULONG kHold = 0x8000U << 16 | 0x900U << 2;
constexpr ULONG kRelease = 0x8000U << 16 | 0x901U << 2;
constexpr ULONG kGetLength = 0x7U << 16 | 0x1U << 14 | 0x17U << 2;  // IOCTL_DISK_GET_LENGTH_INFO

bool SetDword(const std::string& key, const std::u16string& value, ULONG data) {
  Name n(key);
  HANDLE h = nullptr;
  ULONG disposition = 0;
  if (!NT_SUCCESS(NtCreateKey(&h, KEY_ALL_ACCESS, &n.oa, 0, nullptr, 0, &disposition))) return false;
  std::u16string v = value;
  UNICODE_STRING vs{static_cast<USHORT>(v.size() * 2), static_cast<USHORT>(v.size() * 2), v.data()};
  bool ok = NT_SUCCESS(NtSetValueKey(h, &vs, 0, REG_DWORD, &data, sizeof data));
  (void)NtClose(h);
  return ok;
}

// The RAM-disk test driver, written and started as a service.
bool StartRamDisk() {
  std::ifstream in(TARN_TEST_RAMDISK_IMAGE, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  const std::string dosPath = "C:\\Windows\\System32\\drivers\\TarnRamIo.sys";
  Name file("\\??\\" + dosPath);
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  if (!NT_SUCCESS(NtCreateFile(&h, GENERIC_WRITE | SYNCHRONIZE, &file.oa, &iosb, nullptr, 0, 0, FILE_OVERWRITE_IF,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0)))
    return false;
  LARGE_INTEGER at{};
  NTSTATUS s = NtWriteFile(h, nullptr, nullptr, nullptr, &iosb, bytes.data(), static_cast<ULONG>(bytes.size()), &at,
                           nullptr);
  (void)NtClose(h);
  if (!NT_SUCCESS(s)) return false;
  if (!SetDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TarnRamIo\\Parameters", u"DiskSize",
                1 << 20))
    return false;
  TARN_SC_HANDLE m = nullptr, svc = nullptr;
  std::u16string image = Widen(dosPath);
  if (TarnOpenSCManager(nullptr, nullptr, 0xF003F, &m) != 0) return false;
  ULONG e = TarnCreateService(m, u"TarnRamIo", u"TarnRamIo", 0xF01FF, 1, 3, 1, image.c_str(), u"", nullptr, nullptr,
                              nullptr, nullptr, &svc);
  NTSTATUS nt = 0;
  if (e == 0) e = TarnStartService(svc, 0, nullptr, &nt);
  if (svc != nullptr) (void)TarnCloseServiceHandle(svc);
  (void)TarnCloseServiceHandle(m);
  return e == 0;
}

// Once for the suite: the service stays installed.
bool RamDiskStarted() {
  static const bool started = StartRamDisk();
  return started;
}

void ReleaseHeldRequest() {
  CommandResult r = RunShell(Quote(TARN_TEST_CLIENT_EXE) + " ioctl " + Quote("\\Device\\TarnRamDisk0") + " " +
                             std::to_string(kRelease));
  EXPECT_NE(r.output.find("status 0x00000000"), std::string::npos) << r.output;
}

TEST(OverlappedDevice, AHeldRequestIsPendingUntilTheDriverEndsIt) {
  ASSERT_NE(g_machine, nullptr);
  ASSERT_TRUE(RamDiskStarted());
  Name dev("\\Device\\TarnRamDisk0");
  IO_STATUS_BLOCK iosb{};
  HANDLE disk = nullptr;
  ASSERT_EQ(NtCreateFile(&disk, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &dev.oa, &iosb, nullptr, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0),
            STATUS_SUCCESS);
  // A control request answered at once ends as the synchronous one does.
  LONGLONG want = 0, got = 0;
  IO_STATUS_BLOCK wantIosb{}, gotIosb{};
  ASSERT_EQ(NtDeviceIoControlFile(disk, nullptr, nullptr, nullptr, &wantIosb, kGetLength, nullptr, 0, &want,
                                  sizeof want),
            STATUS_SUCCESS);
  HANDLE e = NewEvent(NotificationEvent, false);
  ASSERT_EQ(NtDeviceIoControlFile(disk, e, nullptr, nullptr, &gotIosb, kGetLength, nullptr, 0, &got, sizeof got),
            STATUS_PENDING);
  ASSERT_EQ(WaitBounded(e), STATUS_WAIT_0);
  EXPECT_EQ(gotIosb.Status, wantIosb.Status);
  EXPECT_EQ(gotIosb.Information, wantIosb.Information);
  EXPECT_EQ(got, want);
  EXPECT_EQ(want, 1 << 20);

  // The held request: pending, its block untouched, until another process
  // lets the driver end it.
  IO_STATUS_BLOCK held;
  held.Status = 0x12345;
  held.Information = 77;
  ASSERT_EQ(NtDeviceIoControlFile(disk, e, nullptr, nullptr, &held, kHold, nullptr, 0, nullptr, 0), STATUS_PENDING);
  EXPECT_EQ(Poll(e), STATUS_TIMEOUT);
  // Looked at as a program looks at a block in use: atomically.
  EXPECT_EQ(std::atomic_ref<NTSTATUS>(held.Status).load(), 0x12345);
  EXPECT_EQ(std::atomic_ref<ULONG_PTR>(held.Information).load(), 77u);
  ReleaseHeldRequest();
  ASSERT_EQ(WaitBounded(e), STATUS_WAIT_0);
  EXPECT_EQ(held.Status, STATUS_SUCCESS);
  EXPECT_EQ(held.Information, 0u);
  EXPECT_EQ(NtClose(e), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(disk), STATUS_SUCCESS);
}

// An alertable wait on objects that nobody signals ends when a request's
// routine is queued to the thread, whether that happens before the wait,
// while it looks for a while before it sleeps, or while it sleeps.
TEST(OverlappedDevice, AnAlertableWaitEndsWhenARoutineIsQueued) {
  ASSERT_NE(g_machine, nullptr);
  ASSERT_TRUE(RamDiskStarted());
  Name dev("\\Device\\TarnRamDisk0");
  IO_STATUS_BLOCK iosb{};
  HANDLE disk = nullptr;
  ASSERT_EQ(NtCreateFile(&disk, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &dev.oa, &iosb, nullptr, 0,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0),
            STATUS_SUCCESS);
  HANDLE never = NewEvent(NotificationEvent, false), also = NewEvent(SynchronizationEvent, false);
  HANDLE both[] = {never, also};
  LARGE_INTEGER bound;
  bound.QuadPart = kBound;
  for (bool many : {false, true}) {
    SCOPED_TRACE(many ? "wait for any of two" : "wait for one");
    g_apc = {};
    int tag = 0;
    IO_STATUS_BLOCK held;
    held.Status = 0x12345;
    ASSERT_EQ(NtDeviceIoControlFile(disk, nullptr, RecordApc, &tag, &held, kHold, nullptr, 0, nullptr, 0),
              STATUS_PENDING);
    std::thread release(ReleaseHeldRequest);
    const NTSTATUS w =
        many ? NtWaitForMultipleObjects(2, both, WaitAny, TRUE, &bound) : NtWaitForSingleObject(never, TRUE, &bound);
    release.join();
    EXPECT_EQ(w, STATUS_USER_APC);
    EXPECT_EQ(g_apc.calls, 1);
    EXPECT_EQ(g_apc.context, &tag);
    EXPECT_EQ(held.Status, STATUS_SUCCESS);
    // The routine ran: a wait that is not alertable sees nothing now.
    EXPECT_EQ(Poll(never), STATUS_TIMEOUT);
  }
  for (HANDLE h : {never, also, disk}) EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

}  // namespace
