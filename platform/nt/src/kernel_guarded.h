// Data that can only be reached with its lock held: Guarded<T> owns a value
// and the mutex that guards it, and hands the value out only inside with()
// or through a Locked handle that holds the lock for its lifetime.
//
//   Guarded<std::map<K, V>> table;
//   table.with([&](auto& t) { t[k] = v; });
//   auto held = table.lock();             // for a wait on a condition variable
//   changed.wait(held.lock(), [&] { return held->empty(); });
//
// The order in which the kernel's locks nest is written in kernel_locks.h.
#pragma once

#include <mutex>
#include <utility>

namespace tarn::kernel {

template <typename T, typename Mutex = std::mutex>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f with the value while the lock is held; returns what f returns.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard g(mutex_);
    return std::forward<F>(f)(value_);
  }

  class Locked {
   public:
    Locked(Mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    std::unique_lock<Mutex>& lock() { return lock_; }

   private:
    std::unique_lock<Mutex> lock_;
    T* value_;
  };
  // The value with the lock held until the handle goes.
  [[nodiscard]] Locked lock() { return Locked(mutex_, value_); }

 private:
  Mutex mutex_;
  T value_;
};

}  // namespace tarn::kernel
