// client_lane.cpp - one request at a time over one lane: the window's data
// in, the request out, a pipelined read's chunks, the reply.
#include "client_lane.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarn/spin.h"

namespace tarn::client {
namespace {

using tarn::kSpinTransferLimit;
using wire::kStatusInvalidParameter;
using wire::kStatusPortDisconnected;

// TARNVALE_PIPELINED_READS=0 sends large reads whole (for benchmarks that
// compare both in one run); looked up per large read, which costs far less
// than the read.
bool PipelinedReads() {
  const char* env = std::getenv("TARNVALE_PIPELINED_READS");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

// TARNVALE_PIPELINED_DISK_READS=1: a disk's large reads come in chunks
// too. Off by default: each chunk is a request the disk's driver hands to
// its worker thread, and on the hosts measured those hand-offs cost more
// than the overlap gained (machine_bench shows both).
bool PipelinedDiskReads() {
  const char* env = std::getenv("TARNVALE_PIPELINED_DISK_READS");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

// Whether this process may run on more than one CPU.
bool SeveralCpus() {
  static const bool several = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return several;
}

// Whether a large read goes through the lane's pipe (one copy, in series:
// the machine splices, then the client reads) or the window's chunks (two
// copies, overlapped on two CPUs: the client copies one chunk while the
// machine reads the next). With CPUs free the overlap wins (the chunks ran
// 1.1-1.9x the pipe on a quiet host); with every CPU taken, or only one to
// use, the copy saved does (the pipe 1.1-1.5x the chunks on a loaded one).
// TARNVALE_PIPE_READS=0: never the pipe; =1: always (looked up per large
// read, for tests and benchmarks that compare the ways in one run).
bool PipeReads() {
  const char* env = std::getenv("TARNVALE_PIPE_READS");
  if (env != nullptr && std::strcmp(env, "0") == 0) return false;
  if (env != nullptr && std::strcmp(env, "1") == 0) return true;
  return !SeveralCpus() || tarn::HostBusy();
}

// TARNVALE_PIPELINED_WRITES=0: the same for large writes.
bool PipelinedWrites() {
  const char* env = std::getenv("TARNVALE_PIPELINED_WRITES");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

bool SpinForChunks() { return SeveralCpus() && tarn::WaitSpinning(); }

// TARNVALE_DOORBELLS=0: every request on the socket (for benchmarks that
// compare both in one run); looked up when a lane opens.
bool DoorbellsWanted() {
  const char* env = std::getenv("TARNVALE_DOORBELLS");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

}  // namespace

Lane::Lane(int fd, wire::Window window)
    : fd_(fd), window_(std::move(window)), door_(window_), doorbells_(DoorbellsWanted()) {}

Lane::~Lane() {
  if (fd_ >= 0) ::close(fd_);
}

void Lane::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Lane::Forget() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  broken_ = true;
}

CallResult Lane::Broken(std::uint32_t& status) {
  broken_ = true;
  status = kStatusPortDisconnected;
  return CallResult::kUnreachable;
}

// Copies the chunks of a pipelined read out of the window as the machine
// announces them, until all are there, the machine says the data comes
// whole or that no more chunks come, or its reply (or a hang-up) is on the
// socket. False only when the
// socket failed.
bool Lane::FollowProgress(const WindowIo& io) {
  std::uint32_t seen = 0;
  for (;;) {
    std::uint32_t now = window_.progress()->load(std::memory_order_acquire);
    if (now == wire::kProgressWhole) {
      io.copied = 0;
      return true;
    }
    if (now == wire::kProgressDone) return true;  // the reply has the rest
    if (now != seen) {
      std::size_t ready = std::min<std::size_t>(now, io.outCapacity);
      if (ready > io.copied) {
        std::memcpy(static_cast<char*>(io.out) + io.copied, window_.data() + io.copied, ready - io.copied);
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
        while (window_.progress()->load(std::memory_order_acquire) == seen && tarn::SpinClockNs() < until)
          tarn::CpuRelax();
      }
      continue;
    }
    // The 5 ms bound only decides how soon the look below notices a reply
    // without chunks.
    if (window_.AwaitChange(seen, 5) != seen) continue;
    // No news for a while: a reply without chunks (a refused request) or a
    // machine that went away.
    struct pollfd p {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) return true;
  }
}

// Copies the chunks of a pipelined write after the first into the window,
// announcing each; the machine writes the ones before meanwhile.
void Lane::FeedChunks(const WindowIo& io) {
  for (std::size_t done = wire::kPipelineChunk; done < io.inLength;) {
    const std::size_t n = std::min(wire::kPipelineChunk, io.inLength - done);
    std::memcpy(window_.data() + done, static_cast<const char*>(io.in) + done, n);
    done += n;
    window_.Feed(static_cast<std::uint32_t>(done));
  }
}

CallResult Lane::Exchange(wire::Op op, const std::string& payload, std::uint32_t& status, ReplySink& sink,
                          const WindowIo* io) {
  if (broken_) return Broken(status);
  // A large write goes out after its first chunk is in the window.
  const bool feeding = io != nullptr && io->pipelined && io->in != nullptr && PipelinedWrites() &&
                       window_.progress() != nullptr && io->inLength >= wire::kPipelineMinimum &&
                       io->inLength <= window_.size();
  if (io != nullptr && io->in != nullptr && io->inLength > 0) {
    if (!window_.valid() || io->inLength > window_.size()) {
      status = kStatusInvalidParameter;
      return CallResult::kRefused;
    }
    if (feeding) {
      std::memcpy(window_.data(), io->in, wire::kPipelineChunk);
      window_.Feed(static_cast<std::uint32_t>(wire::kPipelineChunk));
    } else {
      std::memcpy(window_.data(), io->in, io->inLength);
    }
  }
  std::string& frame = buffer_;
  const bool largeRead = io != nullptr && io->pipelined && PipelinedReads() && io->out != nullptr &&
                         window_.progress() != nullptr && io->outCapacity >= wire::kPipelineMinimum &&
                         io->outCapacity <= window_.size();
  // A large read the pipe can hold: the machine splices what it can there
  // and answers (no chunks to follow); others come in the window's chunks.
  const bool viaPipe = largeRead && window_.pipe() >= 0 && PipeReads() && window_.GrowPipe(io->outCapacity);
  const bool pipelined = largeRead && !viaPipe;
  // A large transfer's answer takes longer than a spin: wait for it asleep.
  // Not a read through the pipe: the machine only hands over references
  // to the host's cached pages, in far less time than a sleep and a wake.
  const bool large = !viaPipe && io != nullptr &&
                     (io->inLength > kSpinTransferLimit || io->outCapacity > kSpinTransferLimit);
  if (window_.progress() != nullptr) {
    if (pipelined) {
      io->copied = 0;
      window_.progress()->store(0, std::memory_order_relaxed);
    }
    if (viaPipe) io->copied = 0;
    const wire::Pipeline read = PipelinedDiskReads() ? wire::Pipeline::kReadDisks : wire::Pipeline::kRead;
    window_.SetPipeline(viaPipe     ? wire::Pipeline::kReadPipe
                        : pipelined ? read
                        : feeding   ? wire::Pipeline::kWrite
                                    : wire::Pipeline::kNone);
  }
  // A small request, or a pipelined write's, goes through the window's slot
  // while the machine looks at it (a pipelined read follows its chunks and
  // its reply on the socket). A pipelined write copies its other chunks
  // after the request went out, whichever way it went.
  if (!pipelined && doorbells_ && door_.Post(payload)) {
    if (feeding) FeedChunks(*io);
    switch (door_.Await(fd_, !large, frame)) {
      case wire::Doorbell::Reply::kInSlot:
        break;
      case wire::Doorbell::Reply::kOnSocket:
        if (!frames_.Read(fd_, frame, !large)) return Broken(status);
        break;
      case wire::Doorbell::Reply::kHangUp:
        return Broken(status);
    }
  } else {
    const bool sent = wire::WriteFrame(fd_, payload);
    // The rest of a pipelined write is copied whatever the machine does
    // meanwhile (a write refused at once is answered early; the copy is
    // bounded and its reply waits on the socket).
    if (sent && feeding) FeedChunks(*io);
    if (!sent || (pipelined && !FollowProgress(*io)) || !frames_.Read(fd_, frame, !large)) return Broken(status);
  }
  // The machine fell back to one whole read after this side stopped looking.
  if (pipelined && window_.progress()->load(std::memory_order_acquire) == wire::kProgressWhole) io->copied = 0;
  std::optional<CallResult> result = TakeReply(op, frame, status, sink, window_);
  if (viaPipe) window_.ShrinkPipe();
  return result ? *result : Broken(status);
}

std::optional<CallResult> TakeReply(wire::Op op, std::string_view frame, std::uint32_t& status, ReplySink& sink,
                                    const wire::Window& window) {
  auto rop = wire::PeekU32(frame, 0);
  auto replyStatus = wire::PeekU32(frame, 4);
  if (!rop || !replyStatus) return std::nullopt;
  status = *replyStatus;
  if (*rop == static_cast<std::uint32_t>(wire::Op::kProtocolError)) return CallResult::kRefused;
  if (*rop != static_cast<std::uint32_t>(op)) return std::nullopt;
  if (!sink.Take(frame, 8, window)) {
    // A failed call may carry no reply fields.
    if (*replyStatus != 0) return CallResult::kRefused;
    return std::nullopt;
  }
  return CallResult::kReplied;
}

}  // namespace tarn::client
