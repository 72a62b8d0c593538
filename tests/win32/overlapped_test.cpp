// Events, waits and overlapped file I/O as a Windows program uses them:
// CreateEvent, WaitForSingleObject(Ex)/WaitForMultipleObjects, ReadFile and
// WriteFile with an OVERLAPPED on a FILE_FLAG_OVERLAPPED handle,
// GetOverlappedResult, ReadFileEx with an alertable SleepEx, CancelIo.
// Waits that a lost completion would hang are bounded (60 s).
#include "machine_fixture.h"

#include <vector>

#include "../windows/overlapped_checks.h"

namespace tarn::win32::test {
namespace {

using OverlappedTest = MachineTest;

constexpr DWORD kBound = 60000;
// One run covers kBlocks * kBlock = 16 * 65536 bytes, 1 MiB. One WaitForMultipleObjects call takes
// an event for each block, so kBlocks must not go above MAXIMUM_WAIT_OBJECTS (64).
constexpr DWORD kBlock = 65536;
constexpr int kBlocks = 16;

// i * 13 alone repeats every 256 bytes. The i / 512 term adds one per 512 bytes, so Byte(0) is 0
// and Byte(512) is 1, and neighbouring blocks differ by 128 at every position.
unsigned char Byte(std::size_t i) { return static_cast<unsigned char>((i * 13 + i / 512) & 0xFF); }

// An overlapped handle keeps no usable file position, so each request made on it has to carry its
// own offset, which At supplies. The caller checks for INVALID_HANDLE_VALUE and closes the handle.
HANDLE OpenOverlapped(const char* name, DWORD disposition) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

// Splits the 64-bit offset into the two halves of the structure: (1 << 32) + 16 becomes Offset 16
// and OffsetHigh 1. The result must be stored before a request starts, because the request refers
// to that address until it ends.
OVERLAPPED At(ULONGLONG offset, HANDLE event) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  ov.hEvent = event;
  return ov;
}

// Started (pending) or ended at once: both are how Windows answers.
bool Started(BOOL result) { return result || GetLastError() == ERROR_IO_PENDING; }

TEST_F(OverlappedTest, EventsAndWaits) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The third argument is the initial state: this event starts signalled and the manual one does
  // not. The first wait below uses the signal up, so the second times out.
  HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manual, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "an auto-reset event wakes one wait";
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  // Earlier waits do not clear a manual-reset event, so even an unbounded wait returns at once
  // here.
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
  HANDLE both[] = {automatic, manual};
  // A wait for any object reports the index of the signalled one. The automatic event at index 0
  // was used up above, so the answer is index 1.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Waiting for all needs both signalled at the same time. The failed wait must leave the manual
  // event set for the next one.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(automatic));
  // A successful wait for all also resets the automatic event. Once the manual one is reset too,
  // nothing is left to satisfy the wait after it.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  // Nothing queued for this thread: an alertable wait just times out.
  EXPECT_EQ(WaitForSingleObjectEx(manual, 0, TRUE), WAIT_TIMEOUT);
  // A count of zero is refused as a bad parameter, whatever the array holds.
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  // Events are the process's own: a name (which another process would open) is refused.
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "TarnNamed"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
  ASSERT_TRUE(CloseHandle(manual));
  // The test creates no handle after closing this one, so the stale value cannot name a newer
  // object in these calls.
  EXPECT_FALSE(SetEvent(manual));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  ASSERT_TRUE(CloseHandle(automatic));
}

TEST_F(OverlappedTest, WritesAndReadsRunSideBySideAndEndWithTheirResults) {
  HANDLE h = OpenOverlapped("C:\\overlapped.bin", CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<unsigned char> data(kBlock * kBlocks);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = Byte(i);

  // Every block written at once, each with its OVERLAPPED and event, in reverse order.
  std::vector<OVERLAPPED> ov(kBlocks);
  // Both vectors get their full size before the first request. Growing ov while requests are
  // pending would move structures that are still in use.
  std::vector<HANDLE> events(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The first request writes block 15 at offset 983040 and the last writes block 0, so the file
    // is not filled in the order of its offsets.
    const int block = kBlocks - 1 - i;
    ov[i] = At(ULONGLONG(block) * kBlock, events[i]);
    // This count is never checked, since a pending write has none to give yet. The real count
    // comes from GetOverlappedResult after the wait.
    DWORD n = 12345;
    ASSERT_TRUE(Started(WriteFile(h, &data[block * kBlock], kBlock, &n, &ov[i]))) << GetLastError();
  }
  ASSERT_EQ(WaitForMultipleObjects(kBlocks, events.data(), TRUE, kBound), WAIT_OBJECT_0);
  for (int i = 0; i < kBlocks; ++i) {
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov[i]));
    DWORD n = 0;
    // The wait above saw every event signalled, so asking without waiting must already give the
    // final result.
    EXPECT_TRUE(GetOverlappedResult(h, &ov[i], &n, FALSE)) << GetLastError();
    EXPECT_EQ(n, kBlock);
  }
  // The host file is compared while h is still open: finished writes must be visible without
  // closing the handle.
  const std::string host = ReadHost(HostC("overlapped.bin"));
  ASSERT_EQ(host.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const unsigned char*>(host.data())));

  // Read back without events: GetOverlappedResult waits for each.
  std::vector<unsigned char> back(data.size(), 0);
  for (int i = 0; i < kBlocks; ++i) {
    ov[i] = At(ULONGLONG(i) * kBlock, nullptr);
    // The count pointer may be null because an OVERLAPPED is given. Each read has its own part of
    // the buffer, so they can end in any order.
    ASSERT_TRUE(Started(ReadFile(h, &back[i * kBlock], kBlock, nullptr, &ov[i]))) << GetLastError();
  }
  for (int i = 0; i < kBlocks; ++i) {
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &ov[i], &n, TRUE)) << GetLastError();
    EXPECT_EQ(n, kBlock);
  }
  EXPECT_EQ(back, data);

  // Reads at and beyond the end (also past 4 GiB) report it through the result.
  for (ULONGLONG at : {ULONGLONG(data.size()), ULONGLONG(data.size()) + 4096, (ULONGLONG(1) << 32) + 16}) {
    // The offsets are 1048576, 1052672 and 4294967312. If OffsetHigh were dropped, the last would
    // become a read at 16 and succeed.
    SCOPED_TRACE(at);
    OVERLAPPED o = At(at, events[0]);
    char buf[16];
    const BOOL r = ReadFile(h, buf, sizeof buf, nullptr, &o);
    // A starting value other than zero shows that the failed request really stores a count of 0.
    DWORD n = 99;
    // The end of the file may be reported by ReadFile itself or, for a pending read, by
    // GetOverlappedResult. Either call leaves its error as the last one, so a single check after
    // the branches serves both.
    if (!r && GetLastError() == ERROR_IO_PENDING) {
      EXPECT_FALSE(GetOverlappedResult(h, &o, &n, TRUE));
      EXPECT_EQ(n, 0u);
    } else {
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  }
  // A short read across the end.
  OVERLAPPED o = At(data.size() - 100, events[0]);
  char buf[4096];
  DWORD n = 0;
  // The read starts at 1048476 and asks for 4096 bytes, but only 100 remain. That counts as
  // success with a short count, not as an end-of-file error.
  ASSERT_TRUE(Started(ReadFile(h, buf, sizeof buf, nullptr, &o)));
  EXPECT_TRUE(GetOverlappedResult(h, &o, &n, TRUE));
  EXPECT_EQ(n, 100u);
  EXPECT_TRUE(std::equal(data.end() - 100, data.end(), reinterpret_cast<unsigned char*>(buf)));

  for (HANDLE e : events) EXPECT_TRUE(CloseHandle(e));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(OverlappedTest, ResultsOfUnfinishedRequestsAndSynchronousHandles) {
  WriteHost(HostC("sync.txt"), "0123456789abcdef");
  // A handle without FILE_FLAG_OVERLAPPED: the call waits, then signals the
  // event and moves the file pointer.
  HANDLE h = CreateFileA("C:\\sync.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED o = At(4, e);
  char buf[8] = {};
  DWORD n = 0;
  // The offset in the OVERLAPPED decides where the read starts, not the file pointer, which is
  // still 0. Four bytes from offset 4 are "4567", and the pointer ends at 4 + 4 = 8.
  ASSERT_TRUE(ReadFile(h, buf, 4, &n, &o));
  EXPECT_EQ(std::string(buf, n), "4567");
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  // Moving by 0 from the current position only queries the pointer.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 8u);
  EXPECT_TRUE(GetOverlappedResult(h, &o, &n, FALSE));
  EXPECT_EQ(n, 4u);
  EXPECT_TRUE(CloseHandle(h));

  // An OVERLAPPED whose request has not ended (as a program sees one
  // before the end): not ready without a wait.
  OVERLAPPED pending{};
  // HasOverlappedIoCompleted compares Internal with STATUS_PENDING, so setting it by hand stands
  // for an unfinished request without any timing. The handle is already closed here: with no wait
  // asked for, the answer has to come from the structure alone.
  pending.Internal = STATUS_PENDING;
  EXPECT_FALSE(HasOverlappedIoCompleted(&pending));
  EXPECT_FALSE(GetOverlappedResult(h, &pending, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
  EXPECT_TRUE(CloseHandle(e));
}

// What the last completion routine call received. The 99 is a marker that neither expected error
// equals, so a routine that never ran cannot look like a success.
struct Completion {
  int calls = 0;
  DWORD error = 99, bytes = 0;
  LPOVERLAPPED overlapped = nullptr;
};
// A completion routine gets no context argument of its own, so the result goes through a global.
// It needs no lock, as the routine runs on the thread that issued the read, during its alertable
// wait.
Completion g_completion;
void WINAPI Done(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
  ++g_completion.calls;
  g_completion.error = error;
  g_completion.bytes = bytes;
  g_completion.overlapped = ov;
}

TEST_F(OverlappedTest, CompletionRoutinesRunInAlertableWaits) {
  WriteHost(HostC("routine.txt"), std::string(5000, 'r'));
  HANDLE h = OpenOverlapped("C:\\routine.txt", OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  g_completion = {};
  OVERLAPPED o = At(1000, nullptr);
  std::vector<char> buf(8192);
  // Success here only means the read was queued. The routine cannot run before the thread enters
  // an alertable wait, so buf and o must stay alive until then.
  ASSERT_TRUE(ReadFileEx(h, buf.data(), 8192, &o, Done)) << GetLastError();
  // SleepEx returns WAIT_IO_COMPLETION as soon as a routine has run; a lost completion would give
  // 0 after the full bound.
  EXPECT_EQ(SleepEx(kBound, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_completion.calls, 1);
  EXPECT_EQ(g_completion.error, DWORD(ERROR_SUCCESS));
  // The file has 5000 bytes and the read starts at 1000, so 4000 of the 8192 asked for arrive.
  EXPECT_EQ(g_completion.bytes, 4000u);
  EXPECT_EQ(g_completion.overlapped, &o);
  EXPECT_EQ(std::string(buf.data(), 4000), std::string(4000, 'r'));
  // Past the end: the routine gets the error.
  o = At(6000, nullptr);
  ASSERT_TRUE(ReadFileEx(h, buf.data(), 16, &o, Done));
  EXPECT_EQ(SleepEx(kBound, TRUE), WAIT_IO_COMPLETION);
  // The record is not cleared between the two reads, so the second call brings the count to 2.
  EXPECT_EQ(g_completion.calls, 2);
  EXPECT_EQ(g_completion.error, DWORD(ERROR_HANDLE_EOF));
  EXPECT_FALSE(ReadFileEx(h, buf.data(), 16, nullptr, Done));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(OverlappedTest, CancelAndCloseWithRequestsOutstanding) {
  WriteHost(HostC("busy.bin"), std::string(kBlock * kBlocks, 'b'));
  // Both passes start the same sixteen reads and differ only in how they are interrupted.
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    HANDLE h = OpenOverlapped("C:\\busy.bin", OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<OVERLAPPED> ov(kBlocks);
    std::vector<HANDLE> events(kBlocks);
    std::vector<char> buf(kBlock * kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
      events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      ov[i] = At(ULONGLONG(i) * kBlock, events[i]);
      ASSERT_TRUE(Started(ReadFile(h, &buf[i * kBlock], kBlock, nullptr, &ov[i])));
    }
    if (close) {
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_TRUE(CancelIo(h));
    }
    // Every request must signal its event, whether it finished or was cancelled. This wait also
    // keeps ov and buf alive until the requests are done with them.
    ASSERT_EQ(WaitForMultipleObjects(kBlocks, events.data(), TRUE, kBound), WAIT_OBJECT_0);
    for (int i = 0; i < kBlocks; ++i) {
      DWORD n = 0;
      // Some reads may finish before the interruption. All blocks lie inside the file, so a
      // success must be a full block; otherwise the read was aborted or, in the close pass, the
      // handle is no longer valid.
      if (GetOverlappedResult(h, &ov[i], &n, FALSE)) {
        EXPECT_EQ(n, kBlock);
      } else {
        EXPECT_TRUE(GetLastError() == ERROR_OPERATION_ABORTED || (close && GetLastError() == ERROR_INVALID_HANDLE))
            << GetLastError();
      }
    }
    for (HANDLE e : events) EXPECT_TRUE(CloseHandle(e));
    if (!close) {
      EXPECT_TRUE(CloseHandle(h));
    }
  }
}

TEST_F(OverlappedTest, ControlRequestsEndAsTheSynchronousOnesDo) {
  WriteHost(HostC("control.bin"), "x");
  HANDLE h = OpenOverlapped("C:\\control.bin", OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE s = CreateFileA("C:\\control.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  // A disk's length query on a plain file: whatever the synchronous call
  // answers, the overlapped one answers through its result.
  const DWORD getLength = 0x7U << 16 | 0x1U << 14 | 0x17U << 2;
  LONGLONG length = 0;
  DWORD n = 0;
  const BOOL want = DeviceIoControl(s, getLength, nullptr, 0, &length, sizeof length, &n, nullptr);
  // The error is saved at once, because the calls that follow can replace it.
  const DWORD wantError = want ? ERROR_SUCCESS : GetLastError();
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED o = At(0, e);
  BOOL got = DeviceIoControl(h, getLength, nullptr, 0, &length, sizeof length, &n, &o);
  // A pending request is waited for, and got then holds its final outcome. Both paths can so be
  // compared with the synchronous answer in the same way.
  if (!got && GetLastError() == ERROR_IO_PENDING) got = GetOverlappedResult(h, &o, &n, TRUE);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got ? DWORD(ERROR_SUCCESS) : GetLastError(), wantError);
  // The event must be signalled whichever way the request ended, including a failure reported at
  // once.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_TRUE(CloseHandle(s));
  EXPECT_TRUE(CloseHandle(h));
}

// The checks the Wine suite runs against Wine's kernel32 hold here too.
TEST_F(OverlappedTest, TheChecksOfTheWineSuiteHold) {
  EXPECT_EQ(overlapped_checks::RunOverlappedChecks("C:\\checks.bin"), 0);
}

}  // namespace
}  // namespace tarn::win32::test
