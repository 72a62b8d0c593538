// ring.cpp - the words, slots and futexes of a process's request ring.
#include "ring.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "tarn/spin.h"
#include "wire.h"

namespace tarn::wire {
namespace {

using namespace ring_layout;

static_assert(kEntriesAt + kRingEntries * kEntryLine <= kRingHeader);
static_assert(kRingEntries == 32, "one bit of the posted word per entry");
static_assert(kRingOffset % 4096 == 0 && kRingSlot % 64 == 0);

// STATUS_INVALID_PARAMETER and STATUS_BUFFER_TOO_SMALL as the kernel numbers them.
constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023u;

// A client that waits this long (asleep) for a taker to take its entry
// takes it back and sends the request over a lane: every taker of the
// process is held (by requests a driver keeps, say), and a lane has a
// thread of its own.
constexpr int kTakeBackAfterMs = 20;

// Shared futexes (not FUTEX_PRIVATE): the words live in a mapping of two processes.
void Wake(std::atomic<std::uint32_t>& w, int count) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

void Sleep(std::atomic<std::uint32_t>& w, std::uint32_t seen, int timeoutMs) {
  struct timespec ts {};
  ts.tv_sec = timeoutMs / 1000;
  ts.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

std::string ErrorReply(std::uint32_t status) {
  Writer w;
  w.u32(0).u32(status);  // op 0: kProtocolError
  return w.data();
}

}  // namespace

RingMap::~RingMap() {
  if (base_ != nullptr) ::munmap(base_, kRingBytes);
}

RingMap& RingMap::operator=(RingMap&& o) noexcept {
  if (this != &o) {
    if (base_ != nullptr) ::munmap(base_, kRingBytes);
    base_ = o.base_;
    o.base_ = nullptr;
  }
  return *this;
}

RingMap RingMap::Map(int windowFd) {
  RingMap m;
  if (windowFd < 0) return m;
  const int seals = ::fcntl(windowFd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(windowFd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(kRingOffset + kRingBytes))
    return m;
  void* p = ::mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, windowFd, static_cast<off_t>(kRingOffset));
  if (p != MAP_FAILED) m.base_ = static_cast<char*>(p);
  return m;
}

std::atomic<std::uint32_t>& Ring::posted() const { return word(kPostedAt); }
std::atomic<std::uint32_t>& Ring::sleepers() const { return word(kSleepersAt); }
std::atomic<std::uint32_t>& Ring::lookers() const { return word(kLookersAt); }
std::atomic<std::uint32_t>& Ring::state(std::uint32_t i) const { return word(kEntriesAt + i * kEntryLine + kStateAt); }
std::atomic<std::uint32_t>& Ring::callerSleeps(std::uint32_t i) const {
  return word(kEntriesAt + i * kEntryLine + kCallerSleepsAt);
}
std::atomic<std::uint32_t>& Ring::requestLength(std::uint32_t i) const {
  return word(kEntriesAt + i * kEntryLine + kRequestLengthAt);
}
std::atomic<std::uint32_t>& Ring::replyLength(std::uint32_t i) const {
  return word(kEntriesAt + i * kEntryLine + kReplyLengthAt);
}

// --- client ----------------------------------------------------------------

void Ring::Post(std::uint32_t i, std::string_view request) {
  std::memcpy(slot(i), request.data(), request.size());
  requestLength(i).store(static_cast<std::uint32_t>(request.size()), std::memory_order_relaxed);
  state(i).store(kPosted, std::memory_order_release);
  posted().fetch_or(1u << i, std::memory_order_seq_cst);
  // A taker that spins sees the bit. One that stops spinning to sleep
  // counts itself asleep first, then no longer spinning, then looks at the
  // posted word once more: the client sees it spinning (and it sees the
  // bit), or sees it asleep (and wakes it).
  if (lookers().load(std::memory_order_seq_cst) == 0 && sleepers().load(std::memory_order_seq_cst) != 0)
    Wake(posted(), 1);
}

Ring::Reply Ring::Await(std::uint32_t i, int watchFd, bool spin, std::string& reply) {
  auto done = [&] { return state(i).load(std::memory_order_acquire) == kDone; };
  if (!(spin && tarn::SpinBriefly(done))) {
    // Bounded sleeps, so that a machine that went away (the watch socket
    // ends) is noticed; the bound grows while nothing comes, so a request
    // held in a driver costs few wake-ups.
    int timeoutMs = 2, asleepMs = 0;
    while (!done()) {
      callerSleeps(i).store(1, std::memory_order_seq_cst);
      const std::uint32_t seen = state(i).load(std::memory_order_seq_cst);
      if (seen != kDone) Sleep(state(i), seen, timeoutMs);
      callerSleeps(i).store(0, std::memory_order_relaxed);
      if (done()) break;
      struct pollfd p {watchFd, POLLIN, 0};
      const int r = ::poll(&p, 1, 0);
      if ((r < 0 && errno != EINTR) || (r > 0 && !done())) return Reply::kGone;
      asleepMs += timeoutMs;
      std::uint32_t waiting = kPosted;
      if (asleepMs >= kTakeBackAfterMs &&
          state(i).compare_exchange_strong(waiting, kFree, std::memory_order_seq_cst)) {
        posted().fetch_and(~(1u << i), std::memory_order_seq_cst);
        return Reply::kTakenBack;
      }
      timeoutMs = std::min(timeoutMs * 2, 200);
    }
  }
  const std::uint32_t n = replyLength(i).load(std::memory_order_relaxed);
  reply.assign(slot(i), std::min<std::size_t>(n, kRingSlot));
  return Reply::kDone;
}

// --- machine ---------------------------------------------------------------

bool Ring::AnyPosted() const { return posted().load(std::memory_order_acquire) != 0; }

int Ring::Next(bool& more) {
  std::uint32_t bits = posted().load(std::memory_order_acquire);
  while (bits != 0) {
    const std::uint32_t bit = bits & (~bits + 1);
    const std::uint32_t before = posted().fetch_and(~bit, std::memory_order_acq_rel);
    if ((before & bit) != 0) {
      more = (before & ~bit) != 0;
      return __builtin_ctz(bit);
    }
    bits = before & ~bit;  // another taker had it
  }
  more = false;
  return -1;
}

bool Ring::Take(std::uint32_t i, std::string& request) {
  std::uint32_t expected = kPosted;
  if (!state(i).compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) return false;
  // Copied before it is decoded: the client could change the slot meanwhile.
  const std::uint32_t n = requestLength(i).load(std::memory_order_relaxed);
  if (n > kRingSlot) request.clear();
  else request.assign(slot(i), n);
  return true;
}

void Ring::Answer(std::uint32_t i, const std::string& reply) {
  const std::string tooLarge = reply.size() > kRingSlot ? ErrorReply(kStatusBufferTooSmall) : std::string();
  const std::string& out = tooLarge.empty() ? reply : tooLarge;
  std::memcpy(slot(i), out.data(), out.size());
  replyLength(i).store(static_cast<std::uint32_t>(out.size()), std::memory_order_relaxed);
  state(i).store(kDone, std::memory_order_seq_cst);
  if (callerSleeps(i).load(std::memory_order_seq_cst) != 0) Wake(state(i), 1);
}

std::uint32_t Ring::Look() { return lookers().fetch_add(1, std::memory_order_seq_cst); }

void Ring::StopLooking() { lookers().fetch_sub(1, std::memory_order_seq_cst); }

void Ring::AwaitPost(int timeoutMs) {
  sleepers().fetch_add(1, std::memory_order_seq_cst);
  lookers().fetch_sub(1, std::memory_order_seq_cst);
  if (posted().load(std::memory_order_seq_cst) == 0) Sleep(posted(), 0, timeoutMs);
  sleepers().fetch_sub(1, std::memory_order_relaxed);
}

void Ring::WakeTakers(bool all) {
  if (all) Wake(posted(), INT_MAX);
  else if (sleepers().load(std::memory_order_seq_cst) != 0) Wake(posted(), 1);
}

void Ring::Stir() {
  // A nonzero posted word keeps a taker from going to sleep; the taker
  // sees the end before it looks at any bit.
  posted().fetch_or(1u, std::memory_order_seq_cst);
  WakeTakers(true);
}

}  // namespace tarn::wire
