// ring_takers.cpp - taking, serving and answering the entries of a ring.
#include "ring_takers.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "tarn/spin.h"

namespace tarn::machine {
namespace {

// A sleeping taker looks again this often, whatever the client left in the
// posted word: the ring's end is noticed within it even when a client
// keeps clearing the word.
constexpr int kTakerSleepMs = 250;

}  // namespace

std::uint32_t RingTakersAllowed() {
  static const std::uint32_t allowed = [] {
    const char* env = std::getenv("TARNVALE_RING_TAKERS");
    if (env == nullptr || *env == '\0') return kMaxRingTakers;
    const long n = std::strtol(env, nullptr, 10);
    return n < 0 ? 0u : n > static_cast<long>(kMaxRingTakers) ? kMaxRingTakers : static_cast<std::uint32_t>(n);
  }();
  return allowed;
}

RingTakers::RingTakers(wire::RingMap map, std::function<std::unique_ptr<Session>()> lane, int watch)
    : map_(std::move(map)), ring_(map_), lane_(std::move(lane)), watch_(watch) {
  std::lock_guard lock(mu_);
  Start();
}

RingTakers::~RingTakers() {
  stop_.store(true, std::memory_order_seq_cst);
  ring_.Stir();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  if (watch_ >= 0) ::close(watch_);
}

void RingTakers::Start() {
  if (stop_.load() || threads_.size() >= RingTakersAllowed()) return;
  std::unique_ptr<Session> session = lane_();
  if (!session) return;
  idle_.fetch_add(1, std::memory_order_relaxed);
  takers_.fetch_add(1, std::memory_order_relaxed);
  threads_.emplace_back([this, s = std::move(session)]() mutable { Run(std::move(s)); });
}

void RingTakers::Run(std::unique_ptr<Session> session) {
  std::string request;
  while (!stop_.load(std::memory_order_acquire)) {
    bool more = false;
    const int i = ring_.Next(more);
    if (i >= 0) {
      if (!ring_.Take(static_cast<std::uint32_t>(i), request)) continue;
      // The last taker looking starts another before it serves, so that a
      // request this one may wait for (in a driver) still finds a taker.
      if (idle_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mu_);
        Start();
      }
      // A burst: another taker takes the next entry meanwhile.
      if (more) ring_.WakeTakers(false);
      ring_.Answer(static_cast<std::uint32_t>(i), ServeFrame(*session, request));
      idle_.fetch_add(1, std::memory_order_acq_rel);
      continue;
    }
    // As many spin as serve (one at least): a process with one thread
    // calling keeps one machine CPU spinning, one with many keeps a taker
    // looking beside each one that serves.
    // (The count of those looking is the ring's own word: a client that
    // writes it changes only how its own takers wait.)
    const std::uint32_t busy = takers_.load(std::memory_order_relaxed) - idle_.load(std::memory_order_relaxed);
    if (ring_.Look() < std::max<std::uint32_t>(1, busy) &&
        tarn::SpinBriefly([&] { return ring_.AnyPosted() || stop_.load(std::memory_order_relaxed); })) {
      ring_.StopLooking();
      continue;
    }
    asleep_.fetch_add(1, std::memory_order_relaxed);
    ring_.AwaitPost(kTakerSleepMs);
    asleep_.fetch_sub(1, std::memory_order_relaxed);
  }
}

RingTakers::Counts RingTakers::Count() const {
  Counts c;
  c.takers = takers_.load(std::memory_order_relaxed);
  const std::uint32_t idle = idle_.load(std::memory_order_relaxed);
  c.serving = c.takers > idle ? c.takers - idle : 0;
  c.asleep = asleep_.load(std::memory_order_relaxed);
  return c;
}

}  // namespace tarn::machine
