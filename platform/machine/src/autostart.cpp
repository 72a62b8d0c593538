// autostart.cpp - connect to a machine, or start one and wait until it listens.
//
//   client                          tarnvale-machine serve --ready-fd N
//   ------                          -----------------------------------
//   connect -> refused
//   flock(start.lock)
//   connect -> refused
//   fork, setsid, fork, exec  --->  flock(machine.lock, non-blocking)
//   read(ready pipe) ...            boot, bind, listen
//                             <---  write "R" (or "E<reason>"), close
//   unlock, connect
#include "autostart.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "machine_root.h"
#include "socket_address.h"

#ifndef TARN_MACHINE_BUILT_EXE
#define TARN_MACHINE_BUILT_EXE ""
#endif

extern char** environ;

namespace tarn::client {
namespace {

// Generous: a machine on a loaded CI host still boots well within this.
constexpr int kStartWaitMs = 60000;

int ConnectSocket(const std::string& path) {
  tarn::machine::SocketAddress addr(path);
  if (!addr.valid()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  do {
    r = ::connect(fd, addr.get(), addr.size());
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool IsExecutable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

// Starts the machine detached from this process (its own session, not our
// child) and waits for its ready byte.
bool Spawn(const std::string& root, std::string& error) {
  std::string exe = MachineExecutable();
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Everything the child needs is built before fork: only async-signal-safe
  // calls run between fork and exec. _Fork runs no fork handlers: the caller
  // holds the connection's lock, which another thread's fork handler may be
  // waiting for while that fork keeps every other fork waiting (and the
  // child, which only execs, needs no lock the handlers would give it).
  std::string readyArg = std::to_string(pipefd[1]);
  std::vector<char*> argv = {const_cast<char*>("tarnvale-machine"), const_cast<char*>("serve"),
                             const_cast<char*>("--ready-fd"), readyArg.data(), nullptr};
  std::string rootEnv = "TARNVALE_MACHINE=" + root;
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "TARNVALE_MACHINE=", 17) != 0) envp.push_back(*e);
  envp.push_back(rootEnv.data());
  envp.push_back(nullptr);
  bool searchPath = exe.find('/') == std::string::npos;
  // The machine's own complaints (it has no terminal) land in the root.
  std::string errPath = tarn::machine::StderrPath(root);

  pid_t child = ::_Fork();
  if (child < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return false;
  }
  if (child == 0) {
    ::setsid();
    pid_t grandchild = ::_Fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    int err = tarn::machine::OpenRootFile(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    if (err >= 0) {
      ::dup2(err, 2);
      if (err > 2) ::close(err);
    }
    ::fcntl(pipefd[1], F_SETFD, 0);
    if (searchPath)
      ::execvpe(exe.c_str(), argv.data(), envp.data());
    else
      ::execve(exe.c_str(), argv.data(), envp.data());
    const char msg[] = "Ecannot run tarnvale-machine";
    [[maybe_unused]] ssize_t w = ::write(pipefd[1], msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string answer;
  char buf[256];
  pollfd p{pipefd[0], POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, kStartWaitMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      answer = "Etarnvale-machine did not get ready";
      break;
    }
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  if (!answer.empty() && answer[0] == 'R') return true;
  error = answer.size() > 1 ? answer.substr(1) : "tarnvale-machine (" + exe + ") ended without getting ready";
  return false;
}

}  // namespace

std::string MachineExecutable() {
  const char* env = std::getenv("TARNVALE_MACHINE_EXE");
  if (env != nullptr && *env != '\0') return env;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    if (IsExecutable(dir + "tarnvale-machine")) return dir + "tarnvale-machine";
  }
  if (IsExecutable(TARN_MACHINE_BUILT_EXE)) return TARN_MACHINE_BUILT_EXE;
  return "tarnvale-machine";
}

int ConnectOrStart(const std::string& root, bool start, std::string& error) {
  const std::string sock = tarn::machine::SocketPath(root);
  int fd = ConnectSocket(sock);
  if (fd >= 0) return fd;
  if (!start) {
    error = "no machine runs at " + root;
    return -1;
  }
  if (!tarn::machine::MakeDirectories(root)) {
    error = "cannot create the machine root " + root + ": " + std::strerror(errno);
    return -1;
  }
  if (!tarn::machine::CheckRootSafe(root, error)) return -1;
  int lock = tarn::machine::OpenRootFile(tarn::machine::StartLockPath(root).c_str(), O_RDWR | O_CREAT);
  if (lock < 0) {
    error = "cannot open the start lock: " + std::string(std::strerror(errno));
    return -1;
  }
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Whoever held the lock before us may have started the machine already.
  fd = ConnectSocket(sock);
  if (fd < 0 && Spawn(root, error)) {
    fd = ConnectSocket(sock);
    if (fd < 0) error = "the machine started but refuses connections: " + std::string(std::strerror(errno));
  }
  ::close(lock);  // releases the flock
  return fd;
}

}  // namespace tarn::client
