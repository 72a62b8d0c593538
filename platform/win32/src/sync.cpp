// sync.cpp: named mutexes (kernel mutants in \BaseNamedObjects, gone with
// the process's connection), waits, critical sections and Sleep.
//
// Waits take the client library's events and files (the end of their
// overlapped requests) through its NT waits, and the processes this program
// started; the machine offers no wait for its own objects (mutexes).
#include <windows.h>

#include <ntsyscall.h>

#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "handle_table.h"
#include "nt_name.h"
#include "status_map.h"

using namespace tarn::win32;

namespace {

// "Global\" and "Local\" name the same namespace here: one session.
std::string MutexName(LPCSTR name) {
  // The prefix test is case-sensitive and looks only at the start of the name, so "Global\Foo"
  // becomes "\BaseNamedObjects\Foo" while a prefix further inside a name stays.
  std::string n = name;
  for (const char* prefix : {"Global\\", "Local\\"})
    if (n.rfind(prefix, 0) == 0) n.erase(0, std::strlen(prefix));
  return "\\BaseNamedObjects\\" + n;
}

}  // namespace

extern "C" HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
  // The length is measured on the caller's full string, before a "Global\" or "Local\" prefix is
  // stripped, and a name too long is refused before any kernel call.
  if (lpName && std::strlen(lpName) >= MAX_PATH) return FailWith(ERROR_FILENAME_EXCED_RANGE, static_cast<HANDLE>(nullptr));
  HANDLE h = nullptr;
  NTSTATUS s;
  // A null name and an empty one both lead to an unnamed mutex, which no later call can open by
  // name.
  if (lpName && *lpName) {
    // OBJ_OPENIF turns a name collision into an open of the existing mutex. The kernel then
    // answers STATUS_OBJECT_NAME_EXISTS, which passes NT_SUCCESS and is told apart only when the
    // last error is set.
    NtName name(MutexName(lpName), OBJ_OPENIF);
    s = NtCreateMutant(&h, MUTANT_ALL_ACCESS, name.attributes(), bInitialOwner ? TRUE : FALSE);
  } else {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, nullptr, 0, nullptr, nullptr);
    s = NtCreateMutant(&h, MUTANT_ALL_ACCESS, &oa, bInitialOwner ? TRUE : FALSE);
  }
  if (!NT_SUCCESS(s)) return FailWith(Win32ErrorFromStatus(s), static_cast<HANDLE>(nullptr));
  // The wait functions look every handle up in this table and refuse those they do not find, so a
  // new handle has to be entered before the caller gets it.
  AddKernelHandle(h, HandleEntry{HandleKind::kMutex});
  // The last error is written on success too: a caller tells a new mutex from an opened one only
  // by it, and a stale value would mislead.
  SetLastError(s == STATUS_OBJECT_NAME_EXISTS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

namespace {

// These kinds go straight to the NT waits. Processes take their own path in WaitForSingleObjectEx,
// and a kind that fits neither ends in ERROR_NOT_SUPPORTED.
bool WaitsInTheClient(HandleKind k) {
  return k == HandleKind::kEvent || k == HandleKind::kFile || k == HandleKind::kDevice;
}

// The NT time-out of a wait of `ms` milliseconds (null: none).
PLARGE_INTEGER TimeOut(DWORD ms, LARGE_INTEGER& storage) {
  if (ms == INFINITE) return nullptr;
  // A negative value means a time relative to now, in units of 100 ns: 250 ms gives -2500000. The
  // cast comes before the minus because negating an unsigned DWORD would wrap. The result points
  // into the caller's storage, which must outlive the wait.
  storage.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  return &storage;
}

DWORD WaitResult(NTSTATUS s) {
  // Time-out and APC statuses count as successes for NT_SUCCESS, so they are picked out by value
  // first.
  if (s == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (s == STATUS_USER_APC) return WAIT_IO_COMPLETION;
  if (!NT_SUCCESS(s)) return FailWith(Win32ErrorFromStatus(s), WAIT_FAILED);
  // The index of the object that ended the wait survives the subtraction: STATUS_WAIT_0 + 2
  // becomes WAIT_OBJECT_0 + 2.
  return WAIT_OBJECT_0 + static_cast<DWORD>(s - STATUS_WAIT_0);
}

// Waits for a child through waitpid: an endless wait blocks in the call, a limited one polls
// without blocking and sleeps between tries.
DWORD WaitForProcess(HANDLE hHandle, const HandleEntry& entry, DWORD dwMilliseconds) {
  // A child can be reaped only once, and a further waitpid on it would fail, so the recorded flag
  // answers later waits.
  if (entry.reaped) return WAIT_OBJECT_0;
  const ULONGLONG deadline = GetTickCount64() + dwMilliseconds;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(entry.pid, &status, dwMilliseconds == INFINITE ? 0 : WNOHANG);
    if (r == entry.pid) {
      // A child ended by a signal has no exit code of its own, so it gets 128 plus the signal
      // number, as shells do: signal 9 gives 137.
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The entry is const here, so the result is stored through the table, where later waits on
      // the handle find it.
      UpdateHandle(hHandle, [&](HandleEntry& e) {
        e.reaped = true;
        e.exit_code = code;
      });
      return WAIT_OBJECT_0;
    }
    // An interrupted call is simply tried again; any other error, such as the pid not being a
    // child of this process, ends the wait.
    if (r < 0 && errno != EINTR) return FailWith(ERROR_INVALID_HANDLE, WAIT_FAILED);
    // The deadline is checked after waitpid, so a time-out of 0 still polls the child once.
    if (dwMilliseconds != INFINITE && GetTickCount64() >= deadline) return WAIT_TIMEOUT;
    if (dwMilliseconds != INFINITE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

extern "C" DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
  auto entry = FindHandle(hHandle);
  if (!entry) return FailWith(ERROR_INVALID_HANDLE, WAIT_FAILED);
  if (entry->kind == HandleKind::kProcess) return WaitForProcess(hHandle, *entry, dwMilliseconds);
  if (!WaitsInTheClient(entry->kind)) return FailWith(ERROR_NOT_SUPPORTED, WAIT_FAILED);
  LARGE_INTEGER t;
  return WaitResult(NtWaitForSingleObject(hHandle, bAlertable ? TRUE : FALSE, TimeOut(dwMilliseconds, t)));
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

extern "C" DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                                 DWORD dwMilliseconds, BOOL bAlertable) {
  // The count must be checked before the loop, which fills an array of fixed size.
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  // Every handle is checked before the wait starts, so one unknown or unsupported handle fails the
  // whole call without waiting. Processes are refused here, since waitpid cannot be combined with
  // an NT wait.
  for (DWORD i = 0; i < nCount; ++i) {
    auto entry = FindHandle(lpHandles[i]);
    if (!entry) return FailWith(ERROR_INVALID_HANDLE, WAIT_FAILED);
    if (!WaitsInTheClient(entry->kind)) return FailWith(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    handles[i] = lpHandles[i];
  }
  LARGE_INTEGER t;
  return WaitResult(NtWaitForMultipleObjects(nCount, handles, bWaitAll ? WaitAll : WaitAny, bAlertable ? TRUE : FALSE,
                                             TimeOut(dwMilliseconds, t)));
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds) {
  return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

extern "C" DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
  if (!bAlertable) {
    Sleep(dwMilliseconds);
    return 0;
  }
  LARGE_INTEGER t;
  // INT64_MIN is the longest relative delay, some 29,000 years, and stands for an endless sleep
  // that only an APC ends.
  t.QuadPart = dwMilliseconds == INFINITE ? INT64_MIN : -static_cast<LONGLONG>(dwMilliseconds) * 10000;
  return NtDelayExecution(TRUE, &t) == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
}

// ---- critical sections ------------------------------------------------------
// The lock is a recursive mutex allocated at initialisation; a section used
// without InitializeCriticalSection gets one on first use instead of
// crashing.

namespace {
// Returns the section's mutex and creates it if the field is still null. The field must hold null
// or a pointer stored here or by InitializeCriticalSection, as any other value would be used as a
// mutex.
std::recursive_mutex* LockOf(LPCRITICAL_SECTION cs) {
  auto* slot = reinterpret_cast<std::atomic<void*>*>(&cs->LockSemaphore);
  // The acquire load pairs with the release in the exchange below, so a thread that sees the
  // pointer also sees the finished mutex.
  void* current = slot->load(std::memory_order_acquire);
  if (current) return static_cast<std::recursive_mutex*>(current);
  auto* fresh = new std::recursive_mutex();
  void* expected = nullptr;
  // When two threads make a mutex at once, one exchange wins. The loser deletes its own and takes
  // the winner's, which the failed exchange left in `expected`, so both lock the same mutex.
  if (slot->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;
  return static_cast<std::recursive_mutex*>(expected);
}
static_assert(sizeof(std::atomic<void*>) == sizeof(HANDLE));
}  // namespace

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
  lpCriticalSection->LockCount = -1;
  // The section owns this mutex until DeleteCriticalSection frees it.
  lpCriticalSection->LockSemaphore = new std::recursive_mutex();
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  LockOf(lpCriticalSection)->lock();
  // Owner and count are written only after the lock is held, and LeaveCriticalSection relies on
  // both to recognise the holder.
  lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
  ++lpCriticalSection->RecursionCount;
}

extern "C" BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // The mutex is recursive, so the try also succeeds for a thread that already holds the section,
  // and the count goes up by one.
  if (!lpCriticalSection || !LockOf(lpCriticalSection)->try_lock()) return FALSE;
  lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
  ++lpCriticalSection->RecursionCount;
  return TRUE;
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  // Leaving a section this thread does not hold would undo another
  // thread's lock; it is ignored.
  if (lpCriticalSection->RecursionCount <= 0 ||
      lpCriticalSection->OwningThread != reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())))
    return;
  // The owner is cleared before the unlock, because afterwards another thread may already have
  // entered its own id. After two enters, the first leave lowers the count to 1 and keeps the
  // owner.
  if (--lpCriticalSection->RecursionCount == 0) lpCriticalSection->OwningThread = nullptr;
  LockOf(lpCriticalSection)->unlock();
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!lpCriticalSection) return;
  delete static_cast<std::recursive_mutex*>(lpCriticalSection->LockSemaphore);
  // The zeroed field makes a later LockOf create a new mutex instead of using the freed one.
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
}

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
