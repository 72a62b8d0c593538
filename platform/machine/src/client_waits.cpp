// client_waits.cpp - a client process's own waitable objects and the waits
// on them (see client_waits.h for why they live in the process).
//
// One lock guards every object, the handle tables and the APC queues: its
// critical sections are a few stores, and one lock makes a wait for all of
// several objects atomic. Each waiting thread sleeps on a condition variable
// of its own that the objects it waits for (and its APC queue) know about.
//
// Before its first sleep a wait spins briefly (the shared policy of
// tarn/spin.h) on the objects' states and its APC queue, read without the
// lock: an overlapped request of a few microseconds then ends without a
// sleep and a wake-up. What the spin sees is only a hint; the wait decides
// under the lock, as without it.
#include "client_waits.h"

#include "client_fork.h"
#include "tarn/spin.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tarn::client {

namespace {

struct Waiter {
  std::condition_variable cv;
};

}  // namespace

struct Waitable {
  bool notification = true;
  // Changed under the lock; read without it by a spinning wait.
  std::atomic<bool> signalled{false};
  std::vector<Waiter*> waiters;  // threads waiting now, under the lock
};

struct ApcQueue {
  struct Item {
    PIO_APC_ROUTINE routine;
    PVOID context;
    PIO_STATUS_BLOCK iosb;
  };
  std::deque<Item> items;
  std::atomic<bool> queued{false};  // items is not empty, for a spinning wait
  Waiter* waiter = nullptr;         // the owning thread while it waits alertably
};

namespace {

// Own handles: bit 62 set, which no handle of the machine has (and which no
// user-space address has either, so the Win32 layer's own handles, heap
// addresses, cannot collide with them).
constexpr std::uint64_t kOwnBase = std::uint64_t{1} << 62;
constexpr std::uint64_t kOwnMask = std::uint64_t{3} << 62;
// A process's own handles at most, as many as the kernel gives a process
// handles (process_handles.cpp): a program that leaks events gets
// STATUS_INSUFFICIENT_RESOURCES instead of a table that grows without bound.
constexpr std::size_t kMaxOwn = 1u << 20;

struct State {
  std::mutex mu;
  std::unordered_map<std::uint64_t, WaitableRef> own;
  std::uint64_t next = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<const FileState>> files;
};

State& S() {
  // Never destroyed (used by the I/O threads until the process ends); held
  // across fork so that a child never inherits it locked: after the
  // connection's lock and before the I/O pool's (client_fork.h).
  EnsureForkHandlers();
  static State* s = new State;
  return *s;
}

std::uint64_t Value(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

void Wake(Waitable& o) {
  for (Waiter* w : o.waiters) w->cv.notify_one();
}

// 100 ns units since 1601, as NT counts system time.
std::int64_t SystemTimeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

using Steady = std::chrono::steady_clock;

// The deadline of an NT time-out; nullopt for none. Times further away than
// about 30 years are taken as no time-out (they would overflow the clock).
std::optional<Steady::time_point> Deadline(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) return std::nullopt;
  std::int64_t ticks = timeout->QuadPart;
  if (ticks > 0) ticks = std::max<std::int64_t>(ticks - SystemTimeNow(), 0);
  else ticks = ticks == INT64_MIN ? INT64_MAX : -ticks;
  constexpr std::int64_t kFar = 10000000LL * 3600 * 24 * 365 * 30;
  if (ticks > kFar) return std::nullopt;
  return Steady::now() + std::chrono::nanoseconds(ticks * 100);
}

void Take(Waitable& o) {
  if (!o.notification) o.signalled.store(false, std::memory_order_relaxed);
}

// Whether the wait might be satisfied now, looked at without the lock.
bool LooksReady(std::span<const WaitableRef> objects, bool all, const ApcQueue* apcs) {
  if (apcs != nullptr && apcs->queued.load(std::memory_order_acquire)) return true;
  auto set = [](const WaitableRef& o) { return o->signalled.load(std::memory_order_acquire); };
  return all ? std::all_of(objects.begin(), objects.end(), set) : std::any_of(objects.begin(), objects.end(), set);
}

// The spin's deadline on its clock for a wait's deadline; -1 for none.
std::int64_t SpinDeadline(const std::optional<Steady::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Steady::now()).count();
  return tarn::SpinClockNs() + std::max<std::int64_t>(left, 0);
}

}  // namespace

// Second in the fork order of client_fork.h: connection, wait table, I/O pool.
void WaitsForkPrepare() { S().mu.lock(); }
void WaitsForkParent() { S().mu.unlock(); }
void WaitsForkChild() {
  // The child has none of the parent's other threads.
  State& st = S();
  for (auto& [h, o] : st.own) o->waiters.clear();
  for (auto& [h, f] : st.files) f->done->waiters.clear();
  st.mu.unlock();
}

WaitableRef MakeEvent(EVENT_TYPE type, BOOLEAN initialState) {
  auto e = std::make_shared<Waitable>();
  e->notification = type == NotificationEvent;
  e->signalled.store(initialState != FALSE, std::memory_order_relaxed);
  return e;
}

LONG SetSignalled(Waitable& object, bool signalled) {
  std::lock_guard lock(S().mu);
  const LONG before = object.signalled.load(std::memory_order_relaxed) ? 1 : 0;
  object.signalled.store(signalled, std::memory_order_release);
  if (signalled) Wake(object);
  return before;
}

void SignalEach(std::initializer_list<Waitable*> objects) {
  std::lock_guard lock(S().mu);
  for (Waitable* o : objects) {
    if (o == nullptr) continue;
    o->signalled.store(true, std::memory_order_release);
    Wake(*o);
  }
}

bool IsOwnHandle(HANDLE h) { return (Value(h) & kOwnMask) == kOwnBase; }

HANDLE InsertOwn(WaitableRef object) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.own.size() >= kMaxOwn) return nullptr;
  std::uint64_t v;
  do {
    v = kOwnBase | (s.next++ << 2);
    if (s.next >= (kOwnBase >> 2)) s.next = 1;
  } while (s.own.count(v) != 0);
  s.own.emplace(v, std::move(object));
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v));
}

WaitableRef FindOwn(HANDLE h) {
  if (!IsOwnHandle(h)) return nullptr;
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.own.find(Value(h) & ~std::uint64_t{3});
  return it == s.own.end() ? nullptr : it->second;
}

bool CloseOwn(HANDLE h) {
  if (!IsOwnHandle(h)) return false;
  State& s = S();
  std::lock_guard lock(s.mu);
  // A thread waiting for the object keeps it: the wait goes on, as on Windows.
  return s.own.erase(Value(h) & ~std::uint64_t{3}) != 0;
}

void NoteFile(HANDLE h, bool synchronous) {
  auto f = std::make_shared<FileState>();
  f->synchronous = synchronous;
  f->done = MakeEvent(NotificationEvent, FALSE);
  State& s = S();
  std::lock_guard lock(s.mu);
  s.files[Value(h)] = std::move(f);
}

std::shared_ptr<const FileState> FindFile(HANDLE h) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.files.find(Value(h));
  return it == s.files.end() ? nullptr : it->second;
}

void ForgetFile(HANDLE h) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.files.erase(Value(h));
}

ApcQueueRef ThisThreadApcs() {
  thread_local ApcQueueRef mine = std::make_shared<ApcQueue>();
  return mine;
}

void QueueApc(const ApcQueueRef& queue, PIO_APC_ROUTINE routine, PVOID context, PIO_STATUS_BLOCK iosb) {
  std::lock_guard lock(S().mu);
  queue->items.push_back({routine, context, iosb});
  queue->queued.store(true, std::memory_order_release);
  if (queue->waiter != nullptr) queue->waiter->cv.notify_one();
}

NTSTATUS WaitFor(std::span<const WaitableRef> objects, bool all, bool alertable, const LARGE_INTEGER* timeout) {
  const auto deadline = Deadline(timeout);
  thread_local Waiter self;
  ApcQueueRef apcs = alertable ? ThisThreadApcs() : nullptr;
  // A wait with no objects is a delay: nothing to spin for but routines,
  // which are rare.
  bool spun = objects.empty();
  std::unique_lock lock(S().mu);
  for (;;) {
    if (apcs && !apcs->items.empty()) {
      std::deque<ApcQueue::Item> run;
      run.swap(apcs->items);
      apcs->queued.store(false, std::memory_order_relaxed);
      lock.unlock();
      for (const auto& a : run) a.routine(a.context, a.iosb, 0);
      return STATUS_USER_APC;
    }
    if (all && !objects.empty()) {
      if (std::all_of(objects.begin(), objects.end(),
                      [](const WaitableRef& o) { return o->signalled.load(std::memory_order_relaxed); })) {
        for (const auto& o : objects) Take(*o);
        return STATUS_WAIT_0;
      }
    } else {
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->signalled.load(std::memory_order_relaxed)) {
          Take(*objects[i]);
          return static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
        }
      }
    }
    if (deadline && Steady::now() >= *deadline) return STATUS_TIMEOUT;
    if (!spun) {
      // Once per wait (another thread may take a synchronization event
      // first); the spin ends by the wait's deadline.
      spun = true;
      lock.unlock();
      (void)tarn::SpinBriefly([&] { return LooksReady(objects, all, apcs.get()); }, SpinDeadline(deadline));
      lock.lock();
      continue;
    }
    for (const auto& o : objects) o->waiters.push_back(&self);
    if (apcs) apcs->waiter = &self;
    if (deadline) self.cv.wait_until(lock, *deadline);
    else self.cv.wait(lock);
    for (const auto& o : objects) std::erase(o->waiters, &self);
    if (apcs) apcs->waiter = nullptr;
  }
}

}  // namespace tarn::client
