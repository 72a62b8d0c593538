// client_waits.h - the waitable objects a client process keeps itself: its
// events, the completion state of the files it opened, each thread's queue
// of I/O completion routines (APCs), and the waits on them.
//
// They live in the process, not in the machine: the completion of an
// overlapped request comes back to this process anyway (as its reply), so
// the process signals the event itself and a wait costs no round trip. Their
// handles lie in a range the machine never hands out (its handles are small
// multiples of 4 below 2^31, or sign-extended kernel handles), so one that
// reaches the machine is refused there as an invalid handle, and the calls
// that take a file handle refuse one before sending it. What this gives up:
// a driver cannot be handed such an event, and events have no names (no
// other process can open them).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "ntdef.h"

namespace tarn::client {

struct Waitable;
using WaitableRef = std::shared_ptr<Waitable>;

[[nodiscard]] WaitableRef MakeEvent(EVENT_TYPE type, BOOLEAN initialState);
// Sets or clears the object and wakes whom that satisfies; the state it had
// before (1 signalled, 0 not).
LONG SetSignalled(Waitable& object, bool signalled);
// Sets each object given (null ones are skipped) under one taking of the lock.
void SignalEach(std::initializer_list<Waitable*> objects);

// Handles of this process's own objects.
[[nodiscard]] bool IsOwnHandle(HANDLE h);
// Null when the table is full.
[[nodiscard]] HANDLE InsertOwn(WaitableRef object);
// The object, or null (the two low tag bits of a handle are ignored, as the
// kernel ignores them).
[[nodiscard]] WaitableRef FindOwn(HANDLE h);
// False when h is no handle of an own object.
bool CloseOwn(HANDLE h);

// What the process remembers of a file handle it opened: whether its
// requests are synchronous (FILE_SYNCHRONOUS_IO_*), and the object a wait
// on the handle waits for (signalled when an overlapped request of it ends).
struct FileState {
  bool synchronous = true;
  WaitableRef done;
};
void NoteFile(HANDLE h, bool synchronous);
// Null for a handle this process did not open (or closed).
[[nodiscard]] std::shared_ptr<const FileState> FindFile(HANDLE h);
void ForgetFile(HANDLE h);

// A thread's queue of completion routines, run by its alertable waits.
struct ApcQueue;
using ApcQueueRef = std::shared_ptr<ApcQueue>;
[[nodiscard]] ApcQueueRef ThisThreadApcs();
void QueueApc(const ApcQueueRef& queue, PIO_APC_ROUTINE routine, PVOID context, PIO_STATUS_BLOCK iosb);

// Waits until one object (all, with `all`) is signalled, the time-out passes
// (STATUS_TIMEOUT), or, when `alertable`, completion routines were queued to
// this thread: they run and the wait returns STATUS_USER_APC. Satisfying a
// wait resets the synchronization events it took. With no objects it only
// waits (the time-out or the routines end it).
[[nodiscard]] NTSTATUS WaitFor(std::span<const WaitableRef> objects, bool all, bool alertable,
                               const LARGE_INTEGER* timeout);

}  // namespace tarn::client
