// doorbell.cpp - the slot, its state word and the reply futex of a lane.
#include "doorbell.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/futex.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "tarn/spin.h"

namespace tarn::wire {
namespace {

// The words, from kDoorbellOffset.
enum Word {
  kState,         // one of the states below
  kReplySeq,      // bumped when a reply is ready (the client's futex)
  kClientSleeps,  // the client sleeps on kReplySeq: wake it
  kRequestLength,
  kReplyLength,   // kReplyOnSocket: read the reply from the socket
};

enum State : std::uint32_t {
  kSocket = 0,  // the machine reads the socket only (a fresh page says so)
  kListening,   // the machine looks at the slot
  kPosted,      // a request waits in the slot
  kTaken,       // the machine serves it
};

constexpr std::uint32_t kReplyOnSocket = 0xFFFFFFFFu;

// Shared futexes (not FUTEX_PRIVATE): the words live in a mapping of two processes.
void Wake(std::atomic<std::uint32_t>& w) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void Sleep(std::atomic<std::uint32_t>& w, std::uint32_t seen, int timeoutMs) {
  struct timespec ts {};
  ts.tv_sec = timeoutMs / 1000;
  ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

}  // namespace

Doorbell::Doorbell(const Window& window) {
  if (window.progress() == nullptr) return;
  char* page = reinterpret_cast<char*>(window.progress());
  words_ = reinterpret_cast<std::atomic<std::uint32_t>*>(page + kDoorbellOffset);
  slot_ = page + kDoorbellSlotOffset;
}

bool Doorbell::Post(std::string_view request) {
  if (!usable() || request.size() > kDoorbellSlot) return false;
  // Only the machine writes the slot while it serves; it does not serve
  // now (this lane's previous request was answered), so the slot is ours.
  std::memcpy(slot_, request.data(), request.size());
  word(kRequestLength).store(static_cast<std::uint32_t>(request.size()), std::memory_order_relaxed);
  sent_ = word(kReplySeq).load(std::memory_order_acquire);
  std::uint32_t listening = kListening;
  // The machine never sleeps on the state word (it spins, then blocks on
  // the socket), so posting needs no wake-up.
  return word(kState).compare_exchange_strong(listening, kPosted, std::memory_order_seq_cst);
}

Doorbell::Reply Doorbell::Await(int fd, bool spin, std::string& reply) {
  auto ready = [&] { return word(kReplySeq).load(std::memory_order_acquire) != sent_; };
  if (!(spin && tarn::SpinBriefly(ready))) {
    // Asleep on the reply word; a bounded sleep, so that a machine that went
    // away (its socket ends) is noticed. The bound grows while nothing comes:
    // a request held in a driver costs few wake-ups.
    int timeoutMs = 2;
    while (!ready()) {
      word(kClientSleeps).store(1, std::memory_order_seq_cst);
      if (word(kReplySeq).load(std::memory_order_seq_cst) == sent_) Sleep(word(kReplySeq), sent_, timeoutMs);
      word(kClientSleeps).store(0, std::memory_order_relaxed);
      if (ready()) break;
      // The machine sends nothing on the socket before it bumps the word:
      // anything there now is its end.
      struct pollfd p {fd, POLLIN, 0};
      int r = ::poll(&p, 1, 0);
      if ((r < 0 && errno != EINTR) || (r > 0 && !ready())) return Reply::kHangUp;
      timeoutMs = std::min(timeoutMs * 2, 200);
    }
  }
  const std::uint32_t n = word(kReplyLength).load(std::memory_order_acquire);
  if (n == kReplyOnSocket) return Reply::kOnSocket;
  reply.assign(slot_, std::min<std::size_t>(n, kDoorbellSlot));
  return Reply::kInSlot;
}

bool Doorbell::Rung() const { return word(kState).load(std::memory_order_acquire) == kPosted; }

bool Doorbell::Close() {
  std::uint32_t listening = kListening;
  if (word(kState).compare_exchange_strong(listening, kSocket, std::memory_order_seq_cst)) return true;
  // A client may have left any value: only kPosted is a request.
  if (listening == kPosted) return false;
  word(kState).store(kSocket, std::memory_order_seq_cst);
  return true;
}

void Doorbell::Take(std::string& request) {
  word(kState).store(kTaken, std::memory_order_relaxed);
  // Copied before it is decoded: the client could change the slot meanwhile.
  const std::uint32_t n = word(kRequestLength).load(std::memory_order_acquire);
  request.assign(slot_, std::min<std::size_t>(n, kDoorbellSlot));
}

bool Doorbell::Answer(const std::string& reply) {
  const bool fits = reply.size() <= kDoorbellSlot;
  if (fits) std::memcpy(slot_, reply.data(), reply.size());
  word(kReplyLength).store(fits ? static_cast<std::uint32_t>(reply.size()) : kReplyOnSocket, std::memory_order_relaxed);
  // Open for the next request before the client learns of this reply, so
  // that its next request finds the slot open.
  word(kState).store(kListening, std::memory_order_release);
  word(kReplySeq).fetch_add(1, std::memory_order_seq_cst);
  if (word(kClientSleeps).load(std::memory_order_seq_cst) != 0) Wake(word(kReplySeq));
  return fits;
}

void Doorbell::Open() { word(kState).store(kListening, std::memory_order_seq_cst); }

}  // namespace tarn::wire
