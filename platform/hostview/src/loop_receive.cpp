// How the view's loop threads take the host's next request: a thread that
// has answered the only request under way looks for the next one for a
// while before it sleeps in the device's read.
//
// Why: a loop thread asleep in the read of /dev/fuse takes tens of
// microseconds to run again once the host queues a request (its CPU has to
// be woken). For a program with one request at a time that wake-up is on
// the path of every request (traced: the program sends its next request a
// median 11 us after our answer, the view then took 69 us to answer). Only
// one thread looks at a time, only while no other request is being served
// (with several under way a sleeper's wake-up overlaps their service), and
// the look follows the policy of every spin of the machine: not while the
// host is busy, not for a thread whose looks mostly end in a sleep anyway,
// not under TARNVALE_WAIT_SPIN=0, and it ends when preempted. It lasts
// longer than the machine's other spins because it covers the program's
// own turn, not a hand-off between two of our threads.
#include "loop_receive.h"

#include <atomic>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fuse_lowlevel.h>

#include "tarn/spin.h"

namespace tarn::hostview {
namespace {

constexpr int64_t kLookNs = 200000;
// Between two looks at the device (each a system call that takes the host's
// queue lock, which the host takes to queue the request we wait for).
constexpr unsigned kPausesPerLook = 16;

std::atomic<bool> g_looking{false};
// Loop threads between taking a request and asking for the next one. With
// others at work the host has several requests under way (a reader at
// depth): a sleeping thread's wake-up then overlaps their service, and a
// thread looking would only take a CPU and the host's queue lock from them.
std::atomic<int> g_serving{0};
// Whether this thread is among them; a thread that ends while it is (libfuse
// ends loop threads it no longer needs) leaves the count.
struct Serving {
  bool on = false;
  void Set(bool now) {
    if (now != on) g_serving.fetch_add(now ? 1 : -1, std::memory_order_relaxed);
    on = now;
  }
  ~Serving() { Set(false); }
};
thread_local Serving t_serving;

bool RequestQueued(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // An ended connection reports an error: the read then says so.
  return poll(&p, 1, 0) == 1;
}

void LookBeforeSleeping(int fd) {
  SpinTicket ticket = BeginSpin(-1);
  if (ticket.budgetNs <= 0) return;
  ticket.budgetNs = kLookNs;
  int64_t last = ticket.startNs;
  for (;;) {
    if (RequestQueued(fd)) {
      EndSpin(ticket, SpinEnd::Ready);
      return;
    }
    for (unsigned i = 0; i < kPausesPerLook; ++i) CpuRelax();
    const int64_t now = SpinClockNs();
    if (now - last > 50000) {
      EndSpin(ticket, SpinEnd::Preempted);
      return;
    }
    if (now - ticket.startNs >= ticket.budgetNs) {
      EndSpin(ticket, SpinEnd::GaveUp);
      return;
    }
    if (!ticket.counted && now - ticket.startNs >= kUncountedSpinNs && !CountSpinner(ticket)) {
      EndSpin(ticket, SpinEnd::Crowded);
      return;
    }
    last = now;
  }
}

ssize_t Receive(int fd, void* buffer, size_t length, void*) {
  t_serving.Set(false);
  bool free = false;
  if (g_serving.load(std::memory_order_relaxed) == 0 && !g_looking.load(std::memory_order_relaxed) &&
      g_looking.compare_exchange_strong(free, true, std::memory_order_acquire)) {
    LookBeforeSleeping(fd);
    g_looking.store(false, std::memory_order_release);
  }
  const ssize_t got = read(fd, buffer, length);
  if (got > 0) t_serving.Set(true);
  return got;
}

ssize_t Send(int fd, iovec* iov, int count, void*) { return writev(fd, iov, count); }

}  // namespace

void LookForRequestsBeforeSleeping(fuse_session* session) {
  static const fuse_custom_io io{.writev = Send, .read = Receive, .splice_receive = nullptr, .splice_send = nullptr};
  // Without it the loop reads as libfuse does.
  (void)fuse_session_custom_io(session, &io, fuse_session_fd(session));
}

}  // namespace tarn::hostview
