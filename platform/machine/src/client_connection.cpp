// client_connection.cpp - one process's connection to the machine: its
// session's first lane (the hello), the lanes that join it, its request
// ring, and which way a call goes.
#include "client_connection.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "autostart.h"
#include "client_fork.h"
#include "machine_root.h"
#include "ring.h"
#include "tarn/spin.h"
#include "window.h"

namespace tarn::client {
namespace {

using wire::kStatusAccessDenied;
using wire::kStatusInvalidParameter;
using wire::kStatusPortDisconnected;

// Lanes per process at most: each costs the machine a thread and both sides
// a window mapping, and more calls at once than this rarely help.
constexpr std::size_t kLaneLimit = 8;
// Calls in flight up to which a call that moves data takes a lane at hand
// before the ring when the waits spin, and the data (request or reply) it
// takes to be such a call (ChooseWay).
constexpr int kLanesFirst = 4;
constexpr std::size_t kLanesFirstBytes = 1024;

// The client's side of the process's request ring: the mapping, the watch
// socket (its other end is the machine's, closed when the ring's takers
// end) and which entries this process's threads hold.
struct ClientRing {
  ClientRing(wire::RingMap m, int watchFd, std::uint32_t entries)
      : map(std::move(m)), ring(map), watch(watchFd),
        free(entries >= wire::kRingEntries ? ~0u : (1u << entries) - 1) {}
  ~ClientRing() {
    if (watch >= 0) ::close(watch);
  }
  ClientRing(const ClientRing&) = delete;
  ClientRing& operator=(const ClientRing&) = delete;

  // A free entry, or -1 when every entry is held.
  int Claim() {
    std::uint32_t m = free.load(std::memory_order_relaxed);
    while (m != 0) {
      const std::uint32_t bit = m & (~m + 1);
      if (free.compare_exchange_weak(m, m & ~bit, std::memory_order_acquire)) return __builtin_ctz(bit);
    }
    return -1;
  }
  void Release(int i) { free.fetch_or(1u << i, std::memory_order_release); }

  wire::RingMap map;
  wire::Ring ring;
  const int watch;
  std::atomic<std::uint32_t> free;  // bit i: entry i is this process's to post
};

struct Slot {
  std::unique_ptr<Lane> lane;  // null while empty or being opened
  bool busy = false;           // a call holds it, or it is being opened
};

// The process's state and its lanes. `mu` guards all of it but is never
// held during a call: a call holds only its lane (Slot::busy).
struct Connection {
  std::mutex mu;
  std::condition_variable freed;  // a lane became free, or the session ended
  pid_t owner = 0;          // the process that opened the lanes (a fork child has its own)
  std::uint32_t bits = 0;   // 0: not declared yet
  bool native = false;      // take the machine's bitness
  ProcessInfo info;
  bool autoStart = true;
  std::string told;         // the last reason "no machine" was printed with
  // The session of the first lane; a new one each time it is opened.
  std::uint64_t generation = 0;
  std::string root;
  std::uint64_t session = 0;
  std::string cookie;       // secret: sent only in a join, never printed
  std::size_t laneLimit = 1;
  bool joinFailed = false;  // open no more lanes for this session
  bool windowed = false;    // the first lane has a window, and so has every lane
  std::array<Slot, kLaneLimit> slots;  // slots[0]: the first lane
  // The session's ring, null without one; a call holds its own reference
  // while it waits on an entry. Every change of it (and of the session, and
  // a fork) bumps ringGeneration, so that a thread's copy of it (kept for
  // calls without the lock) is looked at only while it is current.
  std::shared_ptr<ClientRing> ring;
  std::atomic<std::uint64_t> ringGeneration{1};
  // Bumped when a lane is let go: a call waiting for one spins on it first.
  std::atomic<std::uint64_t> releases{0};
  std::atomic<std::uint64_t> ringAnswered{0}, ringOverflowed{0};
  // Calls of the process in flight: a call made while no other is takes a
  // lane (the ring's hand-offs are futex wake-ups, which cost a lone caller
  // more than a lane's socket when the waits do not spin); the ring is for
  // calls made while others run (ChooseWay).
  alignas(64) std::atomic<int> calls{0};
  std::atomic<bool> ringForLoneCalls{false};
  // Whether a call would find a lane without waiting for one: an open lane
  // is free, or the session may open another. Set under `mu` wherever a
  // slot changes (NoteLanesLocked), read without it: a call that goes by a
  // stale value only looks under the lock for nothing, or takes the ring.
  // On a line of its own, apart from `calls`, which every call writes.
  alignas(64) std::atomic<bool> laneAtHand{false};
  std::atomic<int> lanesFirst{kLanesFirst};  // TARNVALE_RING_LANES_FIRST, taken when the process connects
  // Lanes of an ended session that calls still held: each closes when its
  // call lets it go.
  std::vector<std::unique_ptr<Lane>> retired;
};

// Off for a thread that only looks (a window's refresh): its calls find a
// machine or fail, they never start one.
bool& ThreadMayStart() {
  thread_local bool mayStart = true;
  return mayStart;
}

Connection& Conn() {
  // Never destroyed: usable from atexit handlers. Held across fork so that a
  // child never inherits it locked by a thread that does not exist there:
  // the first of the client's locks a fork takes (client_fork.h).
  EnsureForkHandlers();
  static Connection* c = new Connection;
  return *c;
}

std::uint32_t DeclaredBits(const Connection& c) {
  if (c.native) return 0;  // the machine answers with its own
  if (c.bits != 0) return c.bits;
  const char* env = std::getenv("TARNVALE_PROCESS_BITS");
  if (env != nullptr && std::strcmp(env, "32") == 0) return 32;
  return 64;
}

// TARNVALE_LANES=N: at most N lanes (1: every call of the process on one
// connection, one at a time; for benchmarks that compare in one run).
std::size_t LanesWanted() {
  const char* env = std::getenv("TARNVALE_LANES");
  if (env == nullptr || *env == '\0') return kLaneLimit;
  long n = std::strtol(env, nullptr, 10);
  return n < 1 ? 1 : n > static_cast<long>(kLaneLimit) ? kLaneLimit : static_cast<std::size_t>(n);
}

// TARNVALE_RING=0: no request ring, every call on a lane (as before the
// ring); TARNVALE_RING=N: only N of its entries (tests of a full ring).
std::uint32_t RingEntriesWanted() {
  const char* env = std::getenv("TARNVALE_RING");
  if (env == nullptr || *env == '\0') return wire::kRingEntries;
  long n = std::strtol(env, nullptr, 10);
  return n < 0 ? 0 : n > static_cast<long>(wire::kRingEntries) ? wire::kRingEntries : static_cast<std::uint32_t>(n);
}

// TARNVALE_RING_LANES_FIRST=N: calls take a lane at hand first while at
// most N are in flight (0: every call made while others run takes the
// ring; for benchmarks that compare both in one run).
int LanesFirstWanted() {
  const char* env = std::getenv("TARNVALE_RING_LANES_FIRST");
  if (env == nullptr || *env == '\0') return kLanesFirst;
  long n = std::strtol(env, nullptr, 10);
  return n < 0 ? 0 : n > static_cast<long>(kLaneLimit) ? static_cast<int>(kLaneLimit) : static_cast<int>(n);
}

// TARNVALE_TRANSFER_WINDOW=0: no shared window, every byte on the socket
// (what a host without memfd gets; for tests and benchmarks).
bool WindowWanted() {
  const char* env = std::getenv("TARNVALE_TRANSFER_WINDOW");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

// TARNVALE_PIPE_READS=0: lanes have no pipe for large reads, which then
// come through the window only (for tests and benchmarks; a read also
// looks it up, client_lane.cpp).
bool PipeWanted() {
  const char* env = std::getenv("TARNVALE_PIPE_READS");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

std::u16string ProgramName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return std::u16string(name.begin(), name.end());
}

void SetRingLocked(Connection& c, std::shared_ptr<ClientRing> ring) {
  c.ring = std::move(ring);
  c.ringGeneration.fetch_add(1, std::memory_order_acq_rel);
}

bool Connected(const Connection& c) { return c.owner == ::getpid() && c.slots[0].lane != nullptr; }

// Not by Connected(), whose getpid() is a system call: twice a lane call
// under the lock, it lengthened the lock's hold enough to make the calls
// of four threads queue on it (a fork child's inherited slots are looked
// at by its first call's connect anyway).
void NoteLanesLocked(Connection& c) {
  bool atHand = false;
  if (c.slots[0].lane != nullptr)
    for (std::size_t i = 0; i < c.laneLimit && !atHand; ++i) {
      const Slot& s = c.slots[i];
      atHand = !s.busy && (s.lane != nullptr || !c.joinFailed);
    }
  if (c.laneAtHand.load(std::memory_order_relaxed) != atHand) c.laneAtHand.store(atHand, std::memory_order_relaxed);
}

// The session is over (the first lane was lost, or the process
// disconnects): idle lanes close now; a lane a call holds is shut down, so
// that call fails, and closes when the call lets it go. Every slot is free
// for the next session at once (a slot being opened stays busy until its
// opener sees the session change).
void EndSessionLocked(Connection& c) {
  ++c.generation;
  for (Slot& s : c.slots) {
    if (!s.lane) continue;
    if (s.busy) {
      s.lane->Shutdown();
      c.retired.push_back(std::move(s.lane));
      s.busy = false;
    }
    s.lane.reset();
  }
  c.session = 0;
  c.cookie.clear();
  c.laneLimit = 1;
  c.joinFailed = false;
  c.windowed = false;
  // Calls waiting on it keep it mapped until they let go; they end with
  // the machine's side of the session.
  SetRingLocked(c, nullptr);
  NoteLanesLocked(c);
  c.freed.notify_all();
}

// In a fork child: the lanes are the parent's (its process, its windows).
// Closing our copies leaves them alone; a shutdown would end them.
void ForgetInheritedLocked(Connection& c) {
  ++c.generation;
  for (Slot& s : c.slots) {
    if (s.lane) s.lane->Forget();
    s.lane.reset();
    s.busy = false;
  }
  for (auto& lane : c.retired) lane->Forget();
  c.retired.clear();
  // The parent's ring: this process never posts there (its mapping and
  // its copy of the watch socket go).
  SetRingLocked(c, nullptr);
  c.session = 0;
  c.cookie.clear();
  c.laneLimit = 1;
  c.joinFailed = false;
  c.windowed = false;
  c.owner = 0;
  NoteLanesLocked(c);
}

// Sends a hello on `fd` with `window` and reads the reply: 0 and the reply's
// fields, or the status the machine refused with (kStatusPortDisconnected
// for a broken exchange). `passed`: the descriptor the reply carried (the
// ring's watch socket), -1 when none or when it is not wanted.
// The window's pipe goes along when it has one; it is dropped unless the
// machine took it.
std::uint32_t Hello(int fd, wire::HelloRequest request, wire::Window& window, wire::HelloReply& fields,
                    int* passed = nullptr) {
  request.pipe = window.valid() && window.pipeWriter() >= 0 ? 1u : 0u;
  wire::Writer hello;
  hello.u32(static_cast<std::uint32_t>(wire::Op::kHello));
  wire::Encode(hello, request);
  std::string reply;
  int got = -1;
  if (passed != nullptr) *passed = -1;
  const int pass[wire::kMaxPassedFds] = {window.valid() ? window.fd() : -1, request.pipe != 0 ? window.pipeWriter() : -1};
  const bool exchanged = wire::WriteFrameWithFds(fd, hello.data(), pass) && wire::ReadFrameWithFd(fd, reply, got);
  // The machine has its own copy of the write end now (or none): this
  // process only reads.
  window.DropPipeWriter();
  if (!exchanged) {
    window.DropPipe();
    return kStatusPortDisconnected;
  }
  if (passed != nullptr) *passed = got;
  else if (got >= 0) ::close(got);
  auto status = wire::PeekU32(reply, 4);
  auto op = wire::PeekU32(reply, 0);
  if (!status || !op) return kStatusPortDisconnected;
  if (*status != 0 || *op != static_cast<std::uint32_t>(wire::Op::kHello))
    return *status != 0 ? *status : kStatusInvalidParameter;
  auto f = wire::Decode<wire::HelloReply>(reply, 8, wire::Keep::kCopy);
  if (!f) return kStatusPortDisconnected;
  fields = std::move(*f);
  if (fields.pipe != 1) window.DropPipe();
  return 0;
}

std::uint32_t ConnectLocked(Connection& c) {
  if (Connected(c)) return 0;
  // Inherited through fork: the parent's process (and window), not ours.
  if (c.owner != ::getpid()) ForgetInheritedLocked(c);
  std::string root = tarn::machine::MachineRoot();
  if (root.empty()) return kStatusPortDisconnected;
  std::string error;
  // Starting a machine forks with the lock held; that fork runs no fork
  // handlers (autostart.cpp), so it cannot wait for another thread's fork
  // that waits for this lock.
  const bool start = c.autoStart && ThreadMayStart();
  int fd = ConnectOrStart(root, start, error);
  if (fd < 0) {
    // Every call of the process tries again; the reason is told once.
    if (start && std::getenv("TARNVALE_CLIENT_QUIET") == nullptr && error != c.told)
      std::fprintf(stderr, "tarnvale: no machine: %s\n", error.c_str());
    if (start) c.told = error;
    return kStatusPortDisconnected;
  }
  // The ring lives in the first lane's window file, after its control page.
  const std::uint32_t ringEntries = WindowWanted() ? RingEntriesWanted() : 0;
  c.lanesFirst.store(LanesFirstWanted(), std::memory_order_relaxed);
  wire::Window window =
      WindowWanted() ? wire::Window::Create(ringEntries > 0 ? wire::kRingBytes : 0, PipeWanted()) : wire::Window();
  wire::HelloReply f{};
  int watch = -1;
  std::uint32_t status = Hello(fd,
                               wire::HelloRequest{.bits = DeclaredBits(c),
                                                  .pidHint = static_cast<std::uint32_t>(::getpid()),
                                                  .program = ProgramName(),
                                                  .ring = window.valid() && ringEntries > 0 ? 1u : 0u},
                               window, f, &watch);
  if (status != 0) {
    if (watch >= 0) ::close(watch);
    ::close(fd);
    // A machine run by another ordinary user serves its own user alone (its
    // socket is that user's); a stopping machine refuses with the same code.
    struct stat socketInfo {};
    const std::string why = "the machine in " + root + " belongs to another user";
    if (status == kStatusAccessDenied && ::stat(tarn::machine::SocketPath(root).c_str(), &socketInfo) == 0 &&
        socketInfo.st_uid != ::geteuid() && std::getenv("TARNVALE_CLIENT_QUIET") == nullptr && c.told != why) {
      std::fprintf(stderr, "tarnvale: %s\n", why.c_str());
      c.told = why;
    }
    return status;
  }
  c.info = {.architecture = f.architecture,
            .bits = f.bits,
            .wow64 = f.wow64 != 0,
            .pid = f.pid,
            .uid = f.uid,
            .gid = f.gid};
  c.owner = ::getpid();
  c.root = root;
  c.session = f.session;
  c.cookie = f.cookie.str();
  const bool lanes = f.session != 0 && c.cookie.size() == wire::kLaneCookieSize;
  c.laneLimit = lanes ? std::min<std::size_t>({LanesWanted(), f.lanes, kLaneLimit}) : 1;
  if (c.laneLimit < 1) c.laneLimit = 1;
  c.joinFailed = false;
  // The machine tells whether it took the window.
  c.windowed = f.windowTaken != 0;
  SetRingLocked(c, nullptr);
  if (c.windowed && f.ring == wire::kRingEntries && watch >= 0) {
    wire::RingMap map = wire::RingMap::Map(window.fd());
    if (map.valid()) {
      SetRingLocked(c, std::make_shared<ClientRing>(std::move(map), watch, ringEntries));
      watch = -1;
    }
  }
  if (watch >= 0) ::close(watch);
  // Free: an ended session leaves every slot but those being opened free,
  // and those are never the first.
  c.slots[0].lane = std::make_unique<Lane>(fd, c.windowed ? std::move(window) : wire::Window());
  c.slots[0].busy = false;
  NoteLanesLocked(c);
  return 0;
}

// Opens another lane of the session (without the lock: a round trip). Null
// when the machine refuses it, or when it could not have a window while
// the first lane has one (a call needing the window may take any lane).
std::unique_ptr<Lane> JoinLane(const std::string& root, std::uint64_t session, const std::string& cookie,
                               bool windowed) {
  std::string error;
  int fd = ConnectOrStart(root, false, error);
  if (fd < 0) return nullptr;
  wire::Window window = windowed ? wire::Window::Create(0, PipeWanted()) : wire::Window();
  wire::HelloReply f{};
  if ((windowed && !window.valid()) ||
      Hello(fd, wire::HelloRequest{.bits = 0, .pidHint = static_cast<std::uint32_t>(::getpid()), .program = u"",
                                   .joinSession = session, .joinCookie = wire::Bytes(cookie)},
            window, f) != 0 ||
      (windowed && f.windowTaken == 0)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Lane>(fd, std::move(window));
}

constexpr int kNoLaneAtHand = -2;

// Takes a free lane of the session, opening one when every open lane is
// busy and the session may have more, else waiting for one (or, unless
// `wait`, giving up: kNoLaneAtHand). The slot's index, or -1 with `status`
// set.
int AcquireLocked(Connection& c, std::unique_lock<std::mutex>& lock, std::uint32_t& status, bool wait = true) {
  bool spun = false;
  for (;;) {
    if (std::uint32_t s = ConnectLocked(c); s != 0) {
      status = s;
      return -1;
    }
    const std::uint64_t generation = c.generation;
    int empty = -1;
    for (std::size_t i = 0; i < c.laneLimit; ++i) {
      Slot& s = c.slots[i];
      if (s.lane && !s.busy) {
        s.busy = true;
        NoteLanesLocked(c);
        return static_cast<int>(i);
      }
      if (!s.lane && !s.busy && empty < 0) empty = static_cast<int>(i);
    }
    if (empty > 0 && !c.joinFailed) {
      Slot& s = c.slots[empty];
      s.busy = true;
      NoteLanesLocked(c);
      const std::string root = c.root, cookie = c.cookie;
      const std::uint64_t session = c.session;
      const bool windowed = c.windowed;
      lock.unlock();
      std::unique_ptr<Lane> lane = JoinLane(root, session, cookie, windowed);
      lock.lock();
      if (lane && c.generation == generation && Connected(c)) {
        s.lane = std::move(lane);
        return empty;
      }
      s.busy = false;
      // A refused join (the machine's limit, its resources): the calls
      // share the lanes there are.
      if (!lane && c.generation == generation) c.joinFailed = true;
      NoteLanesLocked(c);
      c.freed.notify_all();
      continue;
    }
    if (!wait) return kNoLaneAtHand;
    // Every lane is busy: another call lets one go within a round trip,
    // so look for a while before sleeping (the lock is let go meanwhile;
    // the slots are looked at again either way).
    if (!spun) {
      spun = true;
      const std::uint64_t seen = c.releases.load(std::memory_order_relaxed);
      lock.unlock();
      (void)tarn::SpinBriefly([&] { return c.releases.load(std::memory_order_acquire) != seen; });
      lock.lock();
      continue;
    }
    spun = false;
    c.freed.wait(lock);
  }
}

void ReleaseLocked(Connection& c, int index, Lane* lane) {
  Slot& s = c.slots[static_cast<std::size_t>(index)];
  if (s.lane.get() != lane) {
    // Its session ended while the call held it.
    std::erase_if(c.retired, [&](const std::unique_ptr<Lane>& r) { return r.get() == lane; });
  } else {
    s.busy = false;
    if (lane->broken()) {
      if (index == 0) EndSessionLocked(c);  // the process is gone in the machine
      else s.lane.reset();                  // this lane alone
    }
  }
  NoteLanesLocked(c);
  c.releases.fetch_add(1, std::memory_order_release);
  c.freed.notify_one();
}

}  // namespace

// First in the fork order of client_fork.h: connection, wait table, I/O pool.
void ConnectionForkPrepare() { Conn().mu.lock(); }
void ConnectionForkParent() { Conn().mu.unlock(); }
void ConnectionForkChild() {
  // Threads that waited for a lane in the parent do not exist here: a fresh
  // condition has no such waiters.
  new (&Conn().freed) std::condition_variable;
  // The forking thread's copy of the parent's ring is no longer current.
  Conn().ringGeneration.fetch_add(1, std::memory_order_acq_rel);
  Conn().mu.unlock();
}

std::uint32_t EnsureConnected(ProcessInfo* info) {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  std::uint32_t s = ConnectLocked(c);
  if (s == 0 && info != nullptr) *info = c.info;
  return s;
}

bool SetBits(std::uint32_t bits) {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  if (bits != 32 && bits != 64) return false;
  if (Connected(c)) return false;
  c.bits = bits;
  return true;
}

void SetNativeBits() {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  c.native = true;
}

void SetAutoStart(bool on) {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  c.autoStart = on;
}

bool SetThreadAutoStart(bool on) {
  const bool before = ThreadMayStart();
  ThreadMayStart() = on;
  return before;
}

int ConnectionFd() {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  return Connected(c) ? c.slots[0].lane->fd() : -1;
}

std::size_t OpenLanes() {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  if (!Connected(c)) return 0;
  std::size_t n = 0;
  for (const Slot& s : c.slots) n += s.lane ? 1 : 0;
  return n;
}

void Disconnect() {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  if (c.owner != ::getpid()) ForgetInheritedLocked(c);
  else EndSessionLocked(c);
}

bool HasWindow() {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  return ConnectLocked(c) == 0 && c.windowed;
}

namespace {

// The session's ring (connecting first), null without one or with
// `status` set when no machine could be reached. Without the lock while
// the calling thread's copy is current.
std::shared_ptr<ClientRing> CurrentRing(Connection& c, std::uint32_t& status) {
  thread_local std::shared_ptr<ClientRing> mine;
  thread_local std::uint64_t generation = 0;
  status = 0;
  if (c.ringGeneration.load(std::memory_order_acquire) != generation) {
    std::lock_guard lock(c.mu);
    if (std::uint32_t s = ConnectLocked(c); s != 0) {
      status = s;
      mine.reset();
      return nullptr;
    }
    mine = c.ring;
    generation = c.ringGeneration.load(std::memory_order_acquire);
  }
  return mine;
}

}  // namespace

bool HasRing() {
  std::uint32_t status = 0;
  return CurrentRing(Conn(), status) != nullptr;
}

void SetRingForLoneCalls(bool on) { Conn().ringForLoneCalls.store(on); }

RingCounts RingCalls() {
  Connection& c = Conn();
  return {.answered = c.ringAnswered.load(), .overflowed = c.ringOverflowed.load()};
}

namespace {

// Which way a call that fits a ring entry goes. The one place that
// decides it, for Exchange and for a caller that shapes its request by it.
enum class Way {
  kLane,        // a lane, waiting for one if need be
  kLaneAtHand,  // a lane if one is at hand, else the ring
  kRing,        // the ring (a lane when it is full)
};

// `count`: the calls of the process in flight, this one included; `bytes`:
// the larger of its request and its largest reply. A call made while others
// run takes the ring, but a call that moves data takes a lane at hand
// first while the waits spin and no more than a few calls are in flight: a
// few such callers, each on a lane whose serving thread spins on words of
// its own and whose data crosses in its window once, beat the ring's
// takers (which share the ring's words, and whose replies copy the data
// through the entry). Small calls gain nothing from a lane of their own,
// and from more callers on, or when the waits do not spin, the ring serves
// them all better than lanes (they never queue for one).
Way ChooseWay(const Connection& c, int count, std::size_t bytes) {
  if (c.ringForLoneCalls.load(std::memory_order_relaxed)) return Way::kRing;
  if (count <= 1) return Way::kLane;
  if (bytes >= kLanesFirstBytes && count <= c.lanesFirst.load(std::memory_order_relaxed) && tarn::WaitSpinning() &&
      c.laneAtHand.load(std::memory_order_relaxed))
    return Way::kLaneAtHand;
  return Way::kRing;
}

bool FitsRing(std::size_t requestBytes, std::size_t replyBytes) {
  return replyBytes != 0 && replyBytes <= wire::kRingSlot && requestBytes <= wire::kRingSlot;
}

}  // namespace

bool RingWanted(std::size_t requestBytes, std::size_t replyBytes) {
  Connection& c = Conn();
  if (!FitsRing(requestBytes, replyBytes) || ChooseWay(c, c.calls.load(std::memory_order_acquire) + 1,
                                                     std::max(requestBytes, replyBytes)) != Way::kRing)
    return false;
  return HasRing();
}

namespace {

enum class RingWay { kAnswered, kLane };

// A call through the ring: kLane when it has no ring, the ring is full or
// the entry was taken back (the call then goes over a lane).
RingWay RingExchange(Connection& c, wire::Op op, const std::string& payload, std::uint32_t& status,
                     ReplySink& sink, CallResult& result) {
  std::uint32_t reach = 0;
  std::shared_ptr<ClientRing> ring = CurrentRing(c, reach);
  if (reach != 0) {
    status = reach;
    result = CallResult::kUnreachable;
    return RingWay::kAnswered;
  }
  if (!ring) return RingWay::kLane;
  const int i = ring->Claim();
  if (i >= 0) {
    const auto entry = static_cast<std::uint32_t>(i);
    ring->ring.Post(entry, payload);
    thread_local std::string frame;  // reply frames of this thread, reused
    switch (ring->ring.Await(entry, ring->watch, true, frame)) {
      case wire::Ring::Reply::kDone: {
        ring->Release(i);
        c.ringAnswered.fetch_add(1, std::memory_order_relaxed);
        static const wire::Window kNoWindow;
        std::optional<CallResult> r = TakeReply(op, frame, status, sink, kNoWindow);
        if (!r) status = kStatusPortDisconnected;
        result = r ? *r : CallResult::kUnreachable;
        return RingWay::kAnswered;
      }
      case wire::Ring::Reply::kGone: {
        // The machine ended the session (or itself): as for a lost first
        // lane, the next call starts a new one. The entry is never used again.
        std::lock_guard lock(c.mu);
        if (c.ring == ring) EndSessionLocked(c);
        status = kStatusPortDisconnected;
        result = CallResult::kUnreachable;
        return RingWay::kAnswered;
      }
      case wire::Ring::Reply::kTakenBack:
        ring->Release(i);
        break;
    }
  }
  c.ringOverflowed.fetch_add(1, std::memory_order_relaxed);
  return RingWay::kLane;
}

}  // namespace

CallResult Exchange(wire::Op op, const std::string& payload, std::uint32_t& status, ReplySink& sink,
                    const WindowIo* io, std::size_t ringReply) {
  Connection& c = Conn();
  struct InFlight {
    explicit InFlight(std::atomic<int>& n) : calls(n), count(n.fetch_add(1, std::memory_order_acq_rel) + 1) {}
    ~InFlight() { calls.fetch_sub(1, std::memory_order_acq_rel); }
    std::atomic<int>& calls;
    const int count;  // this one included
  } inFlight(c.calls);
  Way way = FitsRing(payload.size(), ringReply)
                ? ChooseWay(c, inFlight.count, std::max(payload.size(), ringReply))
                : Way::kLane;
  int index = -1;
  Lane* lane = nullptr;
  if (way == Way::kLaneAtHand) {
    std::unique_lock lock(c.mu);
    index = AcquireLocked(c, lock, status, false);
    if (index == -1) return CallResult::kUnreachable;
    if (index >= 0) lane = c.slots[static_cast<std::size_t>(index)].lane.get();
    else way = Way::kRing;
  }
  if (way == Way::kRing) {
    CallResult result = CallResult::kUnreachable;
    if (RingExchange(c, op, payload, status, sink, result) == RingWay::kAnswered) return result;
  }
  if (lane == nullptr) {
    std::unique_lock lock(c.mu);
    index = AcquireLocked(c, lock, status);
    if (index < 0) return CallResult::kUnreachable;
    lane = c.slots[static_cast<std::size_t>(index)].lane.get();
  }
  CallResult result = lane->Exchange(op, payload, status, sink, io);
  std::lock_guard lock(c.mu);
  ReleaseLocked(c, index, lane);
  return result;
}

}  // namespace tarn::client
