// client_io_pool.cpp - the threads that carry a client process's overlapped
// requests. They start as requests need them, up to 16, and then stay. Each
// makes an ordinary synchronous call, so requests run side by side as far
// as the connection lets calls of one process run side by side (one at a
// time over a single connection; more where the machine serves a process's
// calls concurrently).
//
// An idle thread spins briefly for the next request before it sleeps (the
// shared policy of tarn/spin.h), one thread at a time: a program that keeps
// a request or two in flight then hands each to a running thread, while
// the other idle threads sleep.
//
// At exit no queued request starts any more, and the exit waits (at most a
// few seconds, for a request a driver holds) for the requests in progress,
// whose replies are being written into buffers the program's static
// destructors may be about to free.
#include "client_io_pool.h"

#include "client_fork.h"
#include "tarn/spin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarn::client {
namespace {

// TARNVALE_IO_THREADS=N (1..64) sets the most threads, for benchmarks.
std::size_t MaxThreads() {
  static const std::size_t n = [] {
    const char* env = std::getenv("TARNVALE_IO_THREADS");
    const long v = env != nullptr ? std::strtol(env, nullptr, 10) : 0;
    return v >= 1 && v <= 64 ? static_cast<std::size_t>(v) : std::size_t{16};
  }();
  return n;
}
constexpr auto kExitGrace = std::chrono::seconds(5);

struct Pool {
  std::mutex mu;
  std::condition_variable work;  // a job queued, or the process exits
  std::condition_variable quiet; // no job in progress any more
  std::deque<IoJob> queue;
  std::atomic<std::size_t> queued{0};  // queue.size(), for the spinning thread
  std::size_t threads = 0, idle = 0, running = 0;
  bool spinning = false;  // an idle thread spins for the next job (counted in idle)
  bool exiting = false;
};

void Queued(Pool& p) { p.queued.store(p.queue.size(), std::memory_order_release); }

Pool* NewPool();

Pool*& Current() {
  EnsureForkHandlers();
  static Pool* pool = NewPool();
  return pool;
}

void AtExit() {
  Pool& p = *Current();
  std::unique_lock lock(p.mu);
  p.exiting = true;
  p.work.notify_all();
  p.quiet.wait_for(lock, kExitGrace, [&] { return p.running == 0; });
}

Pool* NewPool() {
  static bool once = [] {
    std::atexit(AtExit);
    return true;
  }();
  (void)once;
  return new Pool;  // never destroyed: threads use it until the process ends
}

void Worker(Pool* p) {
  std::unique_lock lock(p->mu);
  for (;;) {
    if (p->queue.empty() && !p->exiting && !p->spinning) {
      p->spinning = true;
      ++p->idle;
      lock.unlock();
      (void)tarn::SpinBriefly([p] { return p->queued.load(std::memory_order_acquire) != 0; });
      lock.lock();
      --p->idle;
      p->spinning = false;
    }
    while (p->queue.empty() && !p->exiting) {
      ++p->idle;
      p->work.wait(lock);
      --p->idle;
    }
    if (p->exiting) return;
    IoJob job = std::move(p->queue.front());
    p->queue.pop_front();
    Queued(*p);
    ++p->running;
    lock.unlock();
    job.run(false);
    job = IoJob();
    lock.lock();
    if (--p->running == 0) p->quiet.notify_all();
  }
}

}  // namespace

// Last in the fork order of client_fork.h: connection, wait table, I/O pool.
// Held across fork; the child starts with a pool of its own (it has none of
// the parent's threads; the parent's queued requests stay with the parent).
void IoPoolForkPrepare() { Current()->mu.lock(); }
void IoPoolForkParent() { Current()->mu.unlock(); }
void IoPoolForkChild() {
  Pool* parents = Current();
  Current() = new Pool;
  parents->mu.unlock();  // left alone, not destroyed: its jobs are the parent's
}

std::uint64_t ThisThreadTag() {
  thread_local char tag;
  return reinterpret_cast<std::uintptr_t>(&tag);
}

void SubmitIo(IoJob job) {
  Pool& p = *Current();
  std::unique_lock lock(p.mu);
  if (!p.exiting) {
    p.queue.push_back(std::move(job));
    Queued(p);
    if (p.queue.size() > p.idle && p.threads < MaxThreads()) {
      try {
        std::thread(Worker, &p).detach();
        ++p.threads;
      } catch (const std::system_error&) {
        // No new thread: the ones there are take it, or, with none, the caller.
      }
    }
    if (p.threads > 0) {
      // The spinning thread takes the first job without a wake-up.
      if (!p.spinning || p.queue.size() > 1) p.work.notify_one();
      return;
    }
    job = std::move(p.queue.back());
    p.queue.pop_back();
    Queued(p);
  }
  lock.unlock();
  // Exiting, or no thread could be made: the call is made right here.
  job.run(false);
}

void CancelQueuedIo(std::uint64_t file, bool anyThread) {
  std::vector<IoJob> cancelled;
  {
    Pool& p = *Current();
    std::lock_guard lock(p.mu);
    const std::uint64_t me = ThisThreadTag();
    for (auto it = p.queue.begin(); it != p.queue.end();) {
      if (it->file == file && (anyThread || it->thread == me)) {
        cancelled.push_back(std::move(*it));
        it = p.queue.erase(it);
        Queued(p);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : cancelled) job.run(true);
}

}  // namespace tarn::client
