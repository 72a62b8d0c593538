// Data that can only be reached with its lock held: Guarded<T> owns a value
// and the mutex that guards it, and hands the value out only inside with()
// or through a Locked handle that holds the lock for its lifetime.
//
//   Guarded<std::map<K, V>> table;
//   table.with([&](auto& t) { t[k] = v; });
//   auto held = table.lock();             // for a wait on a condition variable
//   changed.wait(held.lock(), [&] { return held->empty(); });
//
// A lock's data may also sit in other objects (a device's open count, a
// key's values): such a field is a LockedBy<Owner, T>, reached only as
// field.in(owner) with the Owner value of a Guarded<Owner> in hand. An Owner
// has a private constructor its Guarded alone may call, so there is no
// other Owner to show: holding one means holding its lock.
//
//   Namespace().with([&](Namespace& ns) { obj.naming.in(ns).parent = dir; });
//
// The locks are not recursive. A thread that asks again for a lock it
// holds stops the process with a message (it would otherwise wait forever):
// code that runs under a lock gets the owner passed in and calls the
// owner's own functions, never the ones that take the lock.
//
// The order in which the kernel's locks nest is written in kernel_locks.h.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace tarn::kernel {

template <typename T, typename Mutex = std::mutex>
class Guarded {
  // Holds the mutex and remembers the holder, so that a second request of
  // the same thread is told apart from a wait for another one.
  class Hold {
   public:
    explicit Hold(Guarded& g) : g_(g), lock_(Take(g)) {}
    ~Hold() { Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    std::unique_lock<Mutex>& lock() { return lock_; }

   private:
    static std::unique_lock<Mutex> Take(Guarded& g) {
      if (g.holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        std::fputs("KERNEL: a kernel lock was asked for again by the thread that holds it\n", stderr);
        std::abort();
      }
      std::unique_lock<Mutex> l(g.mutex_);
      g.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      return l;
    }
    void Release() {
      auto me = std::this_thread::get_id();
      g_.holder_.compare_exchange_strong(me, std::thread::id(), std::memory_order_relaxed);
    }
    Guarded& g_;
    std::unique_lock<Mutex> lock_;
  };

 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f with the value while the lock is held; returns what f returns.
  template <typename F>
  decltype(auto) with(F&& f) {
    Hold h(*this);
    return std::forward<F>(f)(value_);
  }

  class Locked {
   public:
    explicit Locked(Guarded& g) : hold_(g), value_(&g.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // For a condition variable's wait, which lets the lock go meanwhile.
    std::unique_lock<Mutex>& lock() { return hold_.lock(); }

   private:
    Hold hold_;
    T* value_;
  };
  // The value with the lock held until the handle goes.
  [[nodiscard]] Locked lock() { return Locked(*this); }

 private:
  Mutex mutex_;
  // The thread in with() or holding a Locked handle; none otherwise. While
  // a Locked handle waits on a condition variable another thread may take
  // the lock and clear this, so a re-entry after such a wait can go unseen;
  // but a thread is never taken for the holder when it is not (each clears
  // only its own mark).
  std::atomic<std::thread::id> holder_{};
  T value_;
};

// A field of some object that the lock of Guarded<Owner> guards.
template <typename Owner, typename T>
class LockedBy {
 public:
  LockedBy() = default;
  explicit LockedBy(T initial) : value_(std::move(initial)) {}
  LockedBy(const LockedBy&) = delete;
  LockedBy& operator=(const LockedBy&) = delete;

  T& in(Owner&) { return value_; }
  const T& in(Owner&) const { return value_; }

 private:
  T value_{};
};

}  // namespace tarn::kernel
