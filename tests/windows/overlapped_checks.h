// overlapped_checks.h: events, waits and overlapped file I/O as a Windows
// program uses them, checked against what kernel32 answers. The same checks
// run on Windows' API (the Wine suite's probe, "wine_probe overlapped FILE")
// and on the stand-in (win32_machine_tests), so the stand-in is held to what
// the real API does. Only behaviour both give is checked: a request may end
// at once or run on (ERROR_IO_PENDING), and both are accepted.
//
// RunOverlappedChecks(path) makes the file `path` (an overlapped handle),
// prints a line on standard error for every check that fails and returns
// their number. Waits are bounded (60 s).
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace overlapped_checks {

struct Completion {
    int calls = 0;
    DWORD error = 99, bytes = 0;
    LPOVERLAPPED overlapped = nullptr;
};
inline Completion& LastCompletion()
{
    static Completion c;
    return c;
}
inline void WINAPI Routine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped)
{
    Completion& c = LastCompletion();
    ++c.calls;
    c.error = error;
    c.bytes = bytes;
    c.overlapped = overlapped;
}

inline OVERLAPPED At(DWORD offset, HANDLE event)
{
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.Offset = offset;
    ov.hEvent = event;
    return ov;
}

inline int RunOverlappedChecks(const char* path)
{
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "overlapped check failed: %s (last error %lu)\n", what,
                         static_cast<unsigned long>(GetLastError()));
            ++failures;
        }
    };
    auto started = [](BOOL r) { return r || GetLastError() == ERROR_IO_PENDING; };
    const DWORD bound = 60000;

    // Events.
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    check(manual != nullptr && automatic != nullptr, "CreateEventA");
    check(WaitForSingleObject(manual, 0) == WAIT_TIMEOUT, "an unset event times out");
    check(WaitForSingleObject(automatic, 0) == WAIT_OBJECT_0, "an initially set event is signalled");
    check(WaitForSingleObject(automatic, 0) == WAIT_TIMEOUT, "an auto-reset event wakes one wait");
    check(SetEvent(manual) && WaitForSingleObject(manual, 0) == WAIT_OBJECT_0 &&
              WaitForSingleObject(manual, 0) == WAIT_OBJECT_0,
          "a manual-reset event stays set");
    HANDLE both[] = {automatic, manual};
    check(WaitForMultipleObjects(2, both, FALSE, 0) == WAIT_OBJECT_0 + 1, "wait for any: the set one");
    check(WaitForMultipleObjects(2, both, TRUE, 0) == WAIT_TIMEOUT, "wait for all: not all set");
    check(SetEvent(automatic) && WaitForMultipleObjects(2, both, TRUE, 0) == WAIT_OBJECT_0, "wait for all: all set");
    check(WaitForSingleObject(automatic, 0) == WAIT_TIMEOUT, "a wait for all resets the auto-reset event");
    check(ResetEvent(manual) && WaitForSingleObject(manual, 0) == WAIT_TIMEOUT, "ResetEvent");
    check(WaitForSingleObjectEx(manual, 0, TRUE) == WAIT_TIMEOUT, "an alertable wait with nothing queued");

    // Overlapped writes, all at once, in reverse order.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    check(h != INVALID_HANDLE_VALUE, "CreateFileA with FILE_FLAG_OVERLAPPED");
    if (h == INVALID_HANDLE_VALUE) return failures;
    const int blocks = 8;
    const DWORD block = 4096;
    std::vector<unsigned char> data(blocks * block);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + i / 4096);
    std::vector<OVERLAPPED> ov(blocks);
    std::vector<HANDLE> events(blocks);
    for (int i = 0; i < blocks; ++i) {
        events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const int b = blocks - 1 - i;
        ov[i] = At(b * block, events[i]);
        check(started(WriteFile(h, &data[b * block], block, nullptr, &ov[i])), "an overlapped WriteFile starts");
    }
    check(WaitForMultipleObjects(blocks, events.data(), TRUE, bound) == WAIT_OBJECT_0, "every write signals");
    for (int i = 0; i < blocks; ++i) {
        DWORD n = 0;
        check(HasOverlappedIoCompleted(&ov[i]), "HasOverlappedIoCompleted after the event");
        check(GetOverlappedResult(h, &ov[i], &n, FALSE) && n == block, "a write's result");
    }

    // Read back without events: the result waits on the file.
    std::vector<unsigned char> back(data.size(), 0);
    for (int i = 0; i < blocks; ++i) {
        ov[i] = At(i * block, nullptr);
        check(started(ReadFile(h, &back[i * block], block, nullptr, &ov[i])), "an overlapped ReadFile starts");
        DWORD n = 0;
        check(GetOverlappedResult(h, &ov[i], &n, TRUE) && n == block, "a read's result, waited for");
    }
    check(back == data, "the data read back");

    // The end of the file.
    char small[16];
    OVERLAPPED end = At(static_cast<DWORD>(data.size()), events[0]);
    BOOL r = ReadFile(h, small, sizeof small, nullptr, &end);
    if (!r && GetLastError() == ERROR_IO_PENDING) {
        DWORD n = 99;
        r = GetOverlappedResult(h, &end, &n, TRUE);
    }
    check(!r && GetLastError() == ERROR_HANDLE_EOF, "a read at the end: ERROR_HANDLE_EOF");
    OVERLAPPED tail = At(static_cast<DWORD>(data.size() - 10), events[0]);
    DWORD n = 0;
    check(started(ReadFile(h, small, sizeof small, nullptr, &tail)) && GetOverlappedResult(h, &tail, &n, TRUE) &&
              n == 10,
          "a read across the end is short");

    // A completion routine runs in an alertable wait.
    LastCompletion() = Completion();
    OVERLAPPED ex = At(100, nullptr);
    check(ReadFileEx(h, back.data(), 50, &ex, Routine) != FALSE, "ReadFileEx");
    check(SleepEx(bound, TRUE) == WAIT_IO_COMPLETION, "SleepEx returns after the routine");
    const Completion& c = LastCompletion();
    check(c.calls == 1 && c.error == ERROR_SUCCESS && c.bytes == 50 && c.overlapped == &ex,
          "the routine's arguments");
    check(std::memcmp(back.data(), &data[100], 50) == 0, "ReadFileEx's data");
    // At the end of the file a ReadFileEx either fails, and then queues no
    // routine (the caller may free the OVERLAPPED at once), or starts and its
    // routine tells the end: one report, never both.
    auto oneEndReport = [&](HANDLE file, const char* what) {
        LastCompletion() = Completion();
        OVERLAPPED atEnd = At(static_cast<DWORD>(data.size()), nullptr);
        const BOOL ok = ReadFileEx(file, small, sizeof small, &atEnd, Routine);
        const DWORD error = GetLastError();
        const DWORD woke = SleepEx(ok ? bound : 0, TRUE);
        const Completion& end = LastCompletion();
        if (ok)
            check(woke == WAIT_IO_COMPLETION && end.calls == 1 && end.error == ERROR_HANDLE_EOF && end.bytes == 0, what);
        else
            check(error == ERROR_HANDLE_EOF && woke == 0 && end.calls == 0, what);
    };
    oneEndReport(h, "ReadFileEx at the end: one report");
    check(CancelIo(h) != FALSE, "CancelIo with nothing outstanding");
    for (HANDLE e : events) CloseHandle(e);
    check(CloseHandle(h) != FALSE, "CloseHandle");

    // A synchronous handle with an OVERLAPPED: the call waits, signals the
    // event and moves the file pointer.
    h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    check(h != INVALID_HANDLE_VALUE, "CreateFileA without the flag");
    if (h != INVALID_HANDLE_VALUE) {
        OVERLAPPED o = At(5000, manual);
        n = 0;
        check(ReadFile(h, small, 8, &n, &o) && n == 8, "a synchronous ReadFile with an OVERLAPPED");
        check(std::memcmp(small, &data[5000], 8) == 0, "its data");
        check(WaitForSingleObject(manual, 0) == WAIT_OBJECT_0, "its event is set");
        check(SetFilePointer(h, 0, nullptr, FILE_CURRENT) == 5008, "the file pointer follows it");
        oneEndReport(h, "ReadFileEx at the end of a synchronous handle: one report");
        CloseHandle(h);
    }
    CloseHandle(manual);
    CloseHandle(automatic);
    DeleteFileA(path);
    return failures;
}

}  // namespace overlapped_checks
