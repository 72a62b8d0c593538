// server.h - the machine's socket server: accepts clients on the machine
// socket and serves every connection on its own thread, so a request that
// blocks in a driver holds up only its own client.
//
//   accept ──► connection thread: peer credentials, hello ──► Session
//                 loop: ReadFrame ─► DecodeRequest ─► Session::Handle ─► WriteFrame
//                 end of stream / bad frame: Session destroyed (the process exits)
//
// A client process may open more connections ("lanes") that join its
// session, so that requests of several of its threads run at once, each
// lane on its own thread with its own transfer window; and its small
// requests may come through a ring of entries in shared memory instead
// (ring.h), served by takers of its own (ring_takers.h). The first
// connection is the process: when it ends, the other lanes are shut down,
// their threads are waited for, and then the process ends as before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <type_traits>
#include <variant>
#include <vector>

#include "ring.h"
#include "window.h"
#include "wire.h"
#include "wire_ops.h"

namespace tarn::machine {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, from /proc when readable
};

// One connected client process.
class Session {
 public:
  virtual ~Session() = default;
  // Runs one decoded request: gives the reply status and appends the op's
  // reply fields to `reply` (Dispatch below does both).
  virtual std::uint32_t Handle(const wire::Request& request, wire::Writer& reply) = 0;
  // Whether the serving loop may spin briefly for the next request. Not
  // after a large transfer: the next one is likely large too, and a thread
  // that sleeps is woken beside the client, where the bytes it has just
  // copied out of the shared window are still in the cache.
  [[nodiscard]] virtual bool SpinForNext() const { return true; }
  // Another lane of the same process, with its own transfer window (possibly
  // empty); null when the session takes no lanes. Called on the session's
  // first lane while it may be serving a request on another thread; the
  // lanes' Handle calls run at the same time.
  // The lane's transfer window (whose control page holds the doorbell of
  // small requests); null without one.
  [[nodiscard]] virtual const wire::Window* SharedWindow() const { return nullptr; }
  [[nodiscard]] virtual std::unique_ptr<Session> Join(wire::Window window) {
    (void)window;
    return nullptr;
  }
};

// The most connections one process's session may have, its first included.
// Each costs the machine a thread and a window mapping; eight calls of one
// process at once keep a device's queue fed, and a process cannot make the
// machine start threads without bound.
inline constexpr std::uint32_t kMaxLanes = 8;

// Calls `handler(in, out)` with the request of `request`'s op and that op's
// reply message, zeroed, then appends the reply. The handler gives the
// status; the reply goes out whole whatever the status (an op that fails
// early leaves its reply fields zero or empty).
template <class Handler>
std::uint32_t Dispatch(const wire::Request& request, wire::Writer& out, Handler&& handler) {
  return std::visit(
      [&](const auto& in) -> std::uint32_t {
        using In = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<In, std::monostate>) {
          return 0xC000001Cu;  // STATUS_INVALID_SYSTEM_SERVICE: no op at all
        } else {
          wire::ReplyOf<In> reply{};
          std::uint32_t status = handler(in, reply);
          wire::Encode(out, reply);
          return status;
        }
      },
      request);
}

// Makes the session of a new client from its hello (and the transfer window
// it sent, possibly empty); empty with `status` set refuses the client.
// `reply` receives the hello's reply fields.
using SessionFactory = std::function<std::unique_ptr<Session>(
    const PeerIdentity& peer, std::uint32_t bits, const std::u16string& program, wire::Window window,
    std::uint32_t& status, wire::HelloReply& reply)>;

struct DecodedRequest {
  wire::Op op;
  wire::Request request;
};

// Splits a request payload into its op and fields. Empty, with the NTSTATUS
// to reply in `status`, when the op is unknown or the fields do not match.
[[nodiscard]] std::optional<DecodedRequest> DecodeRequest(std::string_view payload, std::uint32_t& status);

// Serves one request payload, giving the reply payload. Used by the
// connection threads and by the fuzz target.
[[nodiscard]] std::string ServeFrame(Session& session, std::string_view payload);

class RingTakers;

class Server {
 public:
  explicit Server(SessionFactory factory) : factory_(std::move(factory)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `socketPath` (an old socket file is replaced).
  [[nodiscard]] bool Listen(const std::string& socketPath, std::string& error);
  // Accepts until RequestStop; then closes every connection and waits (up
  // to a hang guard) for the connection threads to end.
  void Run();
  // Safe from any thread and from a signal handler.
  void RequestStop();
  // Client processes served (a process's lanes count once).
  [[nodiscard]] std::size_t ClientCount() const;
  // The connections of every process, and the takers of their request
  // rings, for the admin status.
  struct Threads {
    std::size_t lanes = 0;
    std::uint32_t takers = 0, serving = 0, asleep = 0;
  };
  [[nodiscard]] Threads ThreadCounts() const;

 private:
  // The lanes of one process's session, under mu_.
  struct Lanes {
    std::uint64_t id = 0;
    std::string cookie;     // secret: compared, never logged
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    Session* first = nullptr;  // lives while the session is in sessions_
    std::set<int> joined;      // sockets of the other lanes
    bool ending = false;
    // The takers of the process's request ring; ended by the first lane's
    // thread after the other lanes (outside mu_: it waits for them).
    std::shared_ptr<RingTakers> ring;
  };
  void Serve(int fd);
  // A join hello on `fd`: the lane's session, or null with `status` set.
  std::unique_ptr<Session> Join(int fd, const ucred& cred, std::uint64_t session, std::string_view cookie,
                                wire::Window window, std::uint32_t& status, std::shared_ptr<Lanes>& lanes);
  void ServeRequests(int fd, Session& session);

  std::map<std::uint64_t, std::shared_ptr<Lanes>> sessions_;
  std::uint64_t nextSession_ = 1;
  std::size_t joinedLanes_ = 0;  // connections that joined a session
  std::condition_variable laneEnded_;

  SessionFactory factory_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> clients_;
  std::size_t threads_ = 0;
  std::string socketPath_;
};

}  // namespace tarn::machine
