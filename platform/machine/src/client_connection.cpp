// client_connection.cpp - one process's connection to the machine.
#include "client_connection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autostart.h"
#include "tarn/spin.h"
#include "machine_root.h"
#include "window.h"

namespace tarn::client {
namespace {

using tarn::kSpinTransferLimit;

// NTSTATUS values used before any kernel header is involved.
constexpr std::uint32_t kStatusPortDisconnected = 0xC0000037;
constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;

struct Connection {
  std::mutex mu;
  int fd = -1;
  pid_t owner = 0;          // the process that opened fd (a fork child has its own)
  std::uint32_t bits = 0;   // 0: not declared yet
  bool native = false;      // take the machine's bitness
  ProcessInfo info;
  std::string buffer;       // reply frames, reused
  std::unique_ptr<wire::FrameReader> frames;  // of fd, made with it
  bool autoStart = true;
  wire::Window window;      // empty when the machine or the host cannot share one
  std::string told;         // the last reason "no machine" was printed with
};

// Off for a thread that only looks (a window's refresh): its calls find a
// machine or fail, they never start one.
bool& ThreadMayStart() {
  thread_local bool mayStart = true;
  return mayStart;
}

bool& ForkingWithLock() {
  thread_local bool forking = false;
  return forking;
}

Connection& Conn() {
  // Never destroyed: usable from atexit handlers. Held across fork so that a
  // child never inherits it locked by a thread that does not exist there.
  static Connection* c = [] {
    auto* conn = new Connection;
    // The library's own fork (starting a machine) runs with the lock held.
    ::pthread_atfork([] { if (!ForkingWithLock()) Conn().mu.lock(); },
                     [] { if (!ForkingWithLock()) Conn().mu.unlock(); },
                     [] { if (!ForkingWithLock()) Conn().mu.unlock(); });
    return conn;
  }();
  return *c;
}

std::uint32_t DeclaredBits(const Connection& c) {
  if (c.native) return 0;  // the machine answers with its own
  if (c.bits != 0) return c.bits;
  const char* env = std::getenv("TARNVALE_PROCESS_BITS");
  if (env != nullptr && std::strcmp(env, "32") == 0) return 32;
  return 64;
}

std::u16string ProgramName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return std::u16string(name.begin(), name.end());
}

void CloseLocked(Connection& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.frames.reset();
  c.window = wire::Window();
}

std::uint32_t ConnectLocked(Connection& c) {
  if (c.fd >= 0 && c.owner == ::getpid()) return 0;
  if (c.fd >= 0) {
    // Inherited through fork: the parent's process (and window), not ours.
    ::close(c.fd);
    c.fd = -1;
    c.frames.reset();
    c.window = wire::Window();
  }
  std::string root = tarn::machine::MachineRoot();
  if (root.empty()) return kStatusPortDisconnected;
  std::string error;
  ForkingWithLock() = true;
  const bool start = c.autoStart && ThreadMayStart();
  int fd = ConnectOrStart(root, start, error);
  ForkingWithLock() = false;
  if (fd < 0) {
    // Every call of the process tries again; the reason is told once.
    if (start && std::getenv("TARNVALE_CLIENT_QUIET") == nullptr && error != c.told)
      std::fprintf(stderr, "tarnvale: no machine: %s\n", error.c_str());
    if (start) c.told = error;
    return kStatusPortDisconnected;
  }
  wire::Writer hello;
  hello.u32(static_cast<std::uint32_t>(wire::Op::kHello));
  wire::Encode(hello, wire::HelloRequest{.bits = DeclaredBits(c),
                                         .pidHint = static_cast<std::uint32_t>(::getpid()),
                                         .program = ProgramName()});
  std::string reply;
  wire::Window window = wire::Window::Create();
  if (!wire::WriteFrameWithFd(fd, hello.data(), window.valid() ? window.fd() : -1) || !wire::ReadFrame(fd, reply)) {
    ::close(fd);
    return kStatusPortDisconnected;
  }
  auto status = wire::PeekU32(reply, 4);
  auto op = wire::PeekU32(reply, 0);
  if (!status || !op) {
    ::close(fd);
    return kStatusPortDisconnected;
  }
  if (*status != 0 || *op != static_cast<std::uint32_t>(wire::Op::kHello)) {
    ::close(fd);
    // A machine run by another ordinary user serves its own user alone (its
    // socket is that user's); a stopping machine refuses with the same code.
    struct stat socketInfo {};
    const std::string why = "the machine in " + root + " belongs to another user";
    if (*status == kStatusAccessDenied && ::stat(tarn::machine::SocketPath(root).c_str(), &socketInfo) == 0 &&
        socketInfo.st_uid != ::geteuid() && std::getenv("TARNVALE_CLIENT_QUIET") == nullptr && c.told != why) {
      std::fprintf(stderr, "tarnvale: %s\n", why.c_str());
      c.told = why;
    }
    return *status != 0 ? *status : kStatusInvalidParameter;
  }
  auto f = wire::Decode<wire::HelloReply>(reply, 8, wire::Keep::kCopy);
  if (!f) {
    ::close(fd);
    return kStatusPortDisconnected;
  }
  c.info = {f->architecture, f->bits, f->wow64 != 0, f->pid, f->uid, f->gid};
  c.fd = fd;
  c.frames.reset();
  c.owner = ::getpid();
  // The machine tells whether it took the window.
  c.window = f->windowTaken != 0 ? std::move(window) : wire::Window();
  return 0;
}

}  // namespace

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
  if (c.fd >= 0 && c.owner == ::getpid()) return false;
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
  return c.owner == ::getpid() ? c.fd : -1;
}

void Disconnect() {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  CloseLocked(c);
}

bool HasWindow() {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  return ConnectLocked(c) == 0 && c.window.valid();
}

// TARNVALE_PIPELINED_READS=0 sends large reads whole (for benchmarks that
// compare both in one run); looked up per large read, which costs far less
// than the read.
static bool PipelinedReads() {
  const char* env = std::getenv("TARNVALE_PIPELINED_READS");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

static bool SpinForChunks() {
  static const bool severalCpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return severalCpus && tarn::WaitSpinning();
}

// Copies the chunks of a pipelined read out of the window as the machine
// announces them, until all are there, the machine says the data comes
// whole, or its reply (or a hang-up) is on the socket. False only when the
// socket failed.
static bool FollowProgress(Connection& c, const WindowIo& io) {
  std::uint32_t seen = 0;
  for (;;) {
    std::uint32_t now = c.window.progress()->load(std::memory_order_acquire);
    if (now == wire::kProgressWhole) {
      io.copied = 0;
      return true;
    }
    if (now != seen) {
      std::size_t ready = std::min<std::size_t>(now, io.outCapacity);
      if (ready > io.copied) {
        std::memcpy(static_cast<char*>(io.out) + io.copied, c.window.data() + io.copied, ready - io.copied);
        io.copied = ready;
      }
      if (ready >= io.outCapacity) return true;
      seen = now;
      // The machine is reading the next chunk right now (it just finished
      // one): it ends about when this copy does, far sooner than a sleep
      // and a wake-up, so look for it a little while before sleeping.
      // Not when waits may not spin, nor on a single CPU (the machine needs it).
      if (SpinForChunks()) {
        // 100 us: the machine reads a 256 KiB chunk from the host's cache
        // in well under that, and a look costs nothing but this CPU.
        const int64_t until = tarn::SpinClockNs() + 100000;
        while (c.window.progress()->load(std::memory_order_acquire) == seen && tarn::SpinClockNs() < until)
          tarn::CpuRelax();
      }
      continue;
    }
    // The 5 ms bound only decides how soon the look below notices a reply
    // without chunks.
    if (c.window.AwaitChange(seen, 5) != seen) continue;
    // No news for a while: a reply without chunks (a refused request) or a
    // machine that went away.
    struct pollfd p {c.fd, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) return true;
  }
}

CallResult Exchange(wire::Op op, const std::string& payload, std::uint32_t& status, ReplySink& sink,
                    const WindowIo* io) {
  Connection& c = Conn();
  std::lock_guard lock(c.mu);
  if (std::uint32_t s = ConnectLocked(c); s != 0) {
    status = s;
    return CallResult::kUnreachable;
  }
  if (io != nullptr && io->in != nullptr && io->inLength > 0) {
    if (!c.window.valid() || io->inLength > c.window.size()) {
      status = kStatusInvalidParameter;
      return CallResult::kRefused;
    }
    std::memcpy(c.window.data(), io->in, io->inLength);
  }
  std::string& frame = c.buffer;
  if (!c.frames) c.frames = std::make_unique<wire::FrameReader>();
  // A large transfer's answer takes longer than a spin: wait for it asleep.
  const bool large = io != nullptr && (io->inLength > kSpinTransferLimit || io->outCapacity > kSpinTransferLimit);
  const bool pipelined = io != nullptr && io->pipelined && PipelinedReads() && io->out != nullptr && c.window.progress() != nullptr &&
                         io->outCapacity >= wire::kPipelineMinimum && io->outCapacity <= c.window.size();
  if (c.window.progress() != nullptr) {
    if (pipelined) {
      io->copied = 0;
      c.window.progress()->store(0, std::memory_order_relaxed);
    }
    c.window.SetFollowing(pipelined);
  }
  if (!wire::WriteFrame(c.fd, payload) || (pipelined && !FollowProgress(c, *io)) ||
      !c.frames->Read(c.fd, frame, !large)) {
    CloseLocked(c);
    status = kStatusPortDisconnected;
    return CallResult::kUnreachable;
  }
  // The machine fell back to one whole read after this side stopped looking.
  if (pipelined && c.window.progress()->load(std::memory_order_acquire) == wire::kProgressWhole) io->copied = 0;
  auto rop = wire::PeekU32(frame, 0);
  auto replyStatus = wire::PeekU32(frame, 4);
  if (!rop || !replyStatus) {
    CloseLocked(c);
    status = kStatusPortDisconnected;
    return CallResult::kUnreachable;
  }
  status = *replyStatus;
  if (*rop == static_cast<std::uint32_t>(wire::Op::kProtocolError)) return CallResult::kRefused;
  if (*rop != static_cast<std::uint32_t>(op)) {
    CloseLocked(c);
    status = kStatusPortDisconnected;
    return CallResult::kUnreachable;
  }
  if (!sink.Take(frame, 8, c.window)) {
    // A failed call may carry no reply fields.
    if (*replyStatus != 0) return CallResult::kRefused;
    CloseLocked(c);
    status = kStatusPortDisconnected;
    return CallResult::kUnreachable;
  }
  return CallResult::kReplied;
}

}  // namespace tarn::client
