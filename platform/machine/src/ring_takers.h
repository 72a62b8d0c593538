// ring_takers.h - the machine's threads that serve one client process's
// request ring (ring.h): several at once, each with a session of the
// process without a window of its own (its replies carry their data).
//
// There is always one taker looking at the ring while the others serve,
// up to kMaxRingTakers: a request a driver holds keeps its taker, and the
// request that would end it (from another thread of the process) finds
// another. The takers are not the lanes' threads, so a request held on the
// ring never holds up a lane's bulk transfer, nor the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ring.h"
#include "server.h"

namespace tarn::machine {

// Takers of one process at most: as many requests of it run at once (with
// its lanes' threads beside them); more threads than this would not make a
// device's queue any fuller, and a process cannot make the machine start
// threads without bound.
inline constexpr std::uint32_t kMaxRingTakers = 8;

// The takers a process may have: kMaxRingTakers, or fewer as
// TARNVALE_RING_TAKERS=N (0 to 8) in the machine's environment says. With
// 0 no taker runs: every request posted waits until its client takes it
// back and sends it over a lane, as when every taker is held (tests).
[[nodiscard]] std::uint32_t RingTakersAllowed();

class RingTakers {
 public:
  // `lane` makes a taker's session (of the same process, without a window);
  // `watch` is the machine's end of the socket pair whose other end the
  // client holds (taken: closed at the end, which tells the client's
  // waiters that no reply comes).
  RingTakers(wire::RingMap map, std::function<std::unique_ptr<Session>()> lane, int watch);
  // Stops taking, waits for the takers (a request a driver holds keeps
  // its taker, as it keeps a lane's thread), then closes the watch socket.
  ~RingTakers();
  RingTakers(const RingTakers&) = delete;
  RingTakers& operator=(const RingTakers&) = delete;

  // What the takers do now, for the admin status (the others look at the
  // ring, spinning).
  struct Counts {
    std::uint32_t takers = 0;   // running
    std::uint32_t serving = 0;  // a request each
    std::uint32_t asleep = 0;   // until a posting wakes them
  };
  [[nodiscard]] Counts Count() const;

 private:
  void Start();  // under mu_
  void Run(std::unique_ptr<Session> session);

  wire::RingMap map_;
  wire::Ring ring_;
  std::function<std::unique_ptr<Session>()> lane_;
  int watch_;
  std::atomic<bool> stop_{false};
  // Apart from the other members: every request of every taker writes it.
  alignas(64) std::atomic<std::uint32_t> idle_{0};  // takers not serving a request
  alignas(64) std::atomic<std::uint32_t> takers_{0};
  std::atomic<std::uint32_t> asleep_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tarn::machine
