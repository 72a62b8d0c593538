// server.cpp - accept loop, connection threads and request decoding.
#include "server.h"

#include "doorbell.h"
#include "ring_takers.h"
#include "socket_address.h"
#include "tarn/spin.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tarn::machine {
namespace {

using wire::kStatusAccessDenied;
using wire::kStatusInsufficientResources;
using wire::kStatusInvalidParameter;
using wire::kStatusInvalidSystemService;

std::vector<gid_t> SupplementaryGroups(pid_t pid) {
  std::vector<gid_t> groups;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream in(line.substr(7));
    long g;
    while (in >> g) groups.push_back(static_cast<gid_t>(g));
  }
  return groups;
}

std::string ProtocolError(std::uint32_t status) {
  wire::Writer w;
  w.u32(static_cast<std::uint32_t>(wire::Op::kProtocolError)).u32(status);
  return w.data();
}

// Compares all of both secrets whatever they hold, so that the time taken
// tells nothing about how much of a guess was right.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string RandomCookie() {
  std::string cookie(wire::kLaneCookieSize, '\0');
  std::size_t got = 0;
  while (got < cookie.size()) {
    ssize_t n = ::getrandom(cookie.data() + got, cookie.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return cookie;
}

}  // namespace

std::optional<DecodedRequest> DecodeRequest(std::string_view payload, std::uint32_t& status) {
  auto op = wire::PeekU32(payload, 0);
  if (!op || wire::SchemaOf(*op) == nullptr || *op == static_cast<std::uint32_t>(wire::Op::kHello)) {
    status = kStatusInvalidSystemService;
    return std::nullopt;
  }
  auto request = wire::DecodeRequestFields(static_cast<wire::Op>(*op), payload, 4);
  if (!request) {
    status = kStatusInvalidParameter;
    return std::nullopt;
  }
  return DecodedRequest{static_cast<wire::Op>(*op), std::move(*request)};
}

std::string ServeFrame(Session& session, std::string_view payload) {
  std::uint32_t status = 0;
  auto req = DecodeRequest(payload, status);
  if (!req) return ProtocolError(status);
  // The status is known only after the call: its place is patched.
  wire::Writer out;
  out.u32(static_cast<std::uint32_t>(req->op)).u32(0);
  status = session.Handle(req->request, out);
  wire::PatchU32(out.data(), 4, status);
  return std::move(out.data());
}

Server::~Server() {
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : wakePipe_)
    if (fd >= 0) ::close(fd);
}

bool Server::Listen(const std::string& socketPath, std::string& error) {
  SocketAddress addr(socketPath);
  if (!addr.valid()) {
    error = "cannot make a socket address for " + socketPath + ": " + std::strerror(errno);
    return false;
  }
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(socketPath.c_str());  // only the lock holder gets here: the old file is stale
  // Backlog: connections not accepted yet. The accept loop takes each at
  // once; 64 holds a burst of clients started together (the benchmarks
  // start 32 processes at once) without a refused connect.
  if (::bind(listenFd_, addr.get(), addr.size()) != 0 || ::listen(listenFd_, 64) != 0) {
    error = "cannot listen on " + socketPath + ": " + std::strerror(errno);
    return false;
  }
  // Every user may connect: each client is served with its own identity, as
  // the host allows it. The root directory's mode decides who reaches it.
  ::chmod(socketPath.c_str(), 0666);
  socketPath_ = socketPath;
  return true;
}

void Server::RequestStop() {
  stopping_.store(true);
  char c = 'x';
  if (wakePipe_[1] >= 0) [[maybe_unused]] ssize_t w = ::write(wakePipe_[1], &c, 1);
}

std::size_t Server::ClientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size() - joinedLanes_;
}

Server::Threads Server::ThreadCounts() const {
  std::lock_guard lock(mu_);
  Threads t;
  t.lanes = clients_.size();
  for (const auto& [id, lanes] : sessions_) {
    if (!lanes->ring) continue;
    const RingTakers::Counts c = lanes->ring->Count();
    t.takers += c.takers;
    t.serving += c.serving;
    t.asleep += c.asleep;
  }
  return t;
}

void Server::Run() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    clients_.insert(fd);
    ++threads_;
    std::thread([this, fd] { Serve(fd); }).detach();
  }
  stopping_.store(true);
  ::close(listenFd_);
  listenFd_ = -1;
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  std::unique_lock lock(mu_);
  for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  // A request stuck in a driver would keep its thread: do not wait forever.
  // A request that is only slow ends well within 10 s; one stuck in a
  // driver does not keep the stop from ending.
  idle_.wait_for(lock, std::chrono::seconds(10), [this] { return threads_ == 0; });
}

std::unique_ptr<Session> Server::Join(int fd, const ucred& cred, std::uint64_t session, std::string_view cookie,
                                      wire::Window window, std::uint32_t& status, std::shared_ptr<Lanes>& lanes) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  // The cookie proves the session's process told it; the peer credentials
  // that it is that process itself (a child it forked knows the cookie too).
  if (it == sessions_.end() || it->second->ending || !SameSecret(cookie, it->second->cookie) ||
      cred.pid != it->second->pid || cred.uid != it->second->uid || cred.gid != it->second->gid) {
    status = kStatusAccessDenied;
    return nullptr;
  }
  if (it->second->joined.size() + 1 >= kMaxLanes) {
    status = kStatusInsufficientResources;
    return nullptr;
  }
  std::unique_ptr<Session> lane = it->second->first->Join(std::move(window));
  if (!lane) {
    status = kStatusInvalidParameter;
    return nullptr;
  }
  it->second->joined.insert(fd);
  ++joinedLanes_;
  lanes = it->second;
  return lane;
}

void Server::ServeRequests(int fd, Session& session) {
  wire::FrameReader frames;
  std::string payload;
  static const wire::Window kNoWindow;
  const wire::Window* window = session.SharedWindow();
  wire::Doorbell door(window != nullptr ? *window : kNoWindow);
  if (door.usable()) door.Open();
  while (!stopping_.load()) {
    const bool spin = session.SpinForNext();
    if (door.usable()) {
      // While this thread spins for the next request it looks at the slot
      // (every turn: a load) and at the socket (every eighth: a system call);
      // then it closes the slot and blocks on the socket, which also tells
      // when the client is gone.
      bool rung = door.Rung();
      if (!rung && spin) {
        unsigned looks = 0;
        (void)tarn::SpinBriefly([&] {
          if (door.Rung()) return rung = true;
          if (looks++ % 8 != 0) return false;
          pollfd p{fd, POLLIN, 0};
          return ::poll(&p, 1, 0) != 0;
        });
      }
      if (rung || !door.Close()) {
        door.Take(payload);
        std::string answer = ServeFrame(session, payload);
        if (!door.Answer(answer) && !wire::WriteFrame(fd, answer)) break;
        continue;
      }
    }
    if (!frames.Read(fd, payload, spin && !door.usable())) break;
    std::string answer = ServeFrame(session, payload);
    if (door.usable()) door.Open();
    if (!wire::WriteFrame(fd, answer)) break;
  }
}

void Server::Serve(int fd) {
  {
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string payload;
    std::unique_ptr<Session> session;
    std::shared_ptr<Lanes> lanes;  // set when the session takes lanes, or this is one
    bool first = false;
    int passed[wire::kMaxPassedFds];  // the window, and the write end of its pipe
    int passFd = -1;  // the client's end of the ring's watch socket
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && wire::ReadFrameWithFds(fd, payload, passed)) {
      auto op = wire::PeekU32(payload, 0);
      auto hello = wire::Decode<wire::HelloRequest>(payload, 4, wire::Keep::kView);
      // A client's pipe only from the machine's own user. The client holds
      // an end of it, and a client stuck in a read or write of the pipe
      // (its buffer mapped from a file that never comes in, say) holds the
      // pipe's lock, for which a splice waits past any shutdown or kill: a
      // client of another user could wedge the machine's serving thread,
      // one of its own user could stop the machine anyway. Others' large
      // reads come through the window.
      const bool pipeSent = hello && hello->pipe == 1 && cred.uid == ::geteuid();
      if (!pipeSent && passed[1] >= 0) ::close(passed[1]);
      wire::Window window = wire::Window::Adopt(passed[0], pipeSent ? passed[1] : -1);
      wire::RingMap ringMap;
      const bool windowTaken = window.valid();
      const bool pipeTaken = window.pipe() >= 0;
      window.WatchPeer(fd);
      std::uint32_t status = kStatusInvalidParameter;
      wire::HelloReply helloReply{};
      if (op && *op == static_cast<std::uint32_t>(wire::Op::kHello) && hello) {
        if (stopping_.load()) {
          status = kStatusAccessDenied;
        } else if (hello->joinSession != 0) {
          session = Join(fd, cred, hello->joinSession, hello->joinCookie.view(), std::move(window), status, lanes);
          helloReply = {.architecture = 0,
                        .bits = 0,
                        .wow64 = 0,
                        .pid = static_cast<std::uint32_t>(cred.pid),
                        .uid = cred.uid,
                        .gid = cred.gid,
                        .windowTaken = windowTaken ? 1u : 0u,
                        .session = hello->joinSession,
                        .cookie = {},
                        .lanes = kMaxLanes,
                        .ring = 0,
                        .pipe = pipeTaken ? 1u : 0u};
        } else {
          if (hello->ring == 1 && window.valid()) ringMap = wire::RingMap::Map(window.fd());
          PeerIdentity peer{cred.pid, cred.uid, cred.gid, SupplementaryGroups(cred.pid)};
          session = factory_(peer, hello->bits, hello->program.value_or(u""), std::move(window), status, helloReply);
          std::string cookie = session ? RandomCookie() : std::string();
          if (!cookie.empty()) {
            // Without a cookie the process simply has one lane.
            std::lock_guard lock(mu_);
            lanes = std::make_shared<Lanes>();
            lanes->id = nextSession_++;
            lanes->cookie = cookie;
            lanes->pid = cred.pid;
            lanes->uid = cred.uid;
            lanes->gid = cred.gid;
            lanes->first = session.get();
            sessions_[lanes->id] = lanes;
            first = true;
            helloReply.session = lanes->id;
            helloReply.cookie = wire::Bytes::Own(std::move(cookie));
            helloReply.lanes = kMaxLanes;
            int pair[2];
            if (ringMap.valid() && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
              Session* process = session.get();
              lanes->ring = std::make_shared<RingTakers>(
                  std::move(ringMap), [process] { return process->Join(wire::Window()); }, pair[0]);
              passFd = pair[1];
              helloReply.ring = wire::kRingEntries;
            }
          } else {
            helloReply.lanes = 1;
          }
        }
      }
      helloReply.pipe = pipeTaken ? 1u : 0u;
      wire::Writer out;
      out.u32(static_cast<std::uint32_t>(wire::Op::kHello)).u32(session ? 0 : status);
      if (session) wire::Encode(out, helloReply);
      std::string reply = std::move(out.data());
      const bool sent = passFd >= 0 ? wire::WriteFrameWithFd(fd, reply, passFd) : wire::WriteFrame(fd, reply);
      if (passFd >= 0) ::close(passFd);
      if (sent && session) ServeRequests(fd, *session);
    }
    if (first) {
      // The process ends with its first connection: no more joins, the
      // other lanes are shut down, and their requests end before its own
      // session does (a request stuck in a driver holds this up, as it
      // would hold up the one connection of a process without lanes).
      std::unique_lock lock(mu_);
      lanes->ending = true;
      sessions_.erase(lanes->id);
      for (int j : lanes->joined) ::shutdown(j, SHUT_RDWR);
      laneEnded_.wait(lock, [&] { return lanes->joined.empty(); });
      // Then the ring's takers: their end closes the watch socket, which
      // fails the client's calls still waiting on the ring.
      std::shared_ptr<RingTakers> ring = std::move(lanes->ring);
      lock.unlock();
      ring.reset();
    }
    // Destroying the first lane's session ends the client's process: its
    // handles close, its mutants are abandoned.
    session.reset();
    std::lock_guard lock(mu_);
    if (lanes && !first) {
      lanes->joined.erase(fd);
      --joinedLanes_;
      laneEnded_.notify_all();
    }
    clients_.erase(fd);
    ::close(fd);
    --threads_;
    idle_.notify_all();
  }
}

}  // namespace tarn::machine
