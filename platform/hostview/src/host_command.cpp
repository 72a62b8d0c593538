// Runs host programs from argument vectors (posix_spawn, no shell) and
// collects their output.
#include "host_command.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs host programs and hands back their exit code and output, or just starts them. RunCommand
// and StartDetached both go through Spawn, which finds the program with FindProgram and sets up
// descriptors 0 to 2. RunCommand then drains two pipes before it waits for the child, while
// StartDetached leaves the wait to a detached thread.
extern char** environ;

namespace tarn::hostview {
namespace {

// Owns both ends of a pipe. An end that is closed or was never opened is -1, so an early close and
// the destructor do not close a number twice.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  [[nodiscard]] bool valid() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Spawns argv with stdin from /dev/null and stdout/stderr onto the given
// descriptors (-1: /dev/null). Only descriptors 0-2 reach the child.
pid_t Spawn(const std::vector<std::string>& argv, int out, int err) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    // The copy made by dup2 lacks close-on-exec, so it survives into the program while the pipe's
    // own ends do not.
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The machine holds sockets, the FUSE channel and volume files; a helper
  // program must inherit none of them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // posix_spawn does not search PATH, so the path is resolved first; the child still sees argv[0]
  // as the caller wrote it.
  std::string program = FindProgram(argv[0]);
  if (program.empty()) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  auto pointers = ArgvPointers(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The result is -1 for a death by signal as well as for a failed wait.
int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, StartedHook hook, void* context) {
  CommandResult result;
  if (argv.empty()) return result;
  Pipe out, err;
  if (!out.valid() || !err.valid()) return result;
  pid_t pid = Spawn(argv, out.write_end(), err.write_end());
  // The parent's write ends must go before the reading starts: while one is open its pipe never
  // reports end of file, and the loop below would not finish.
  out.CloseWrite();
  err.CloseWrite();
  if (pid < 0) return result;
  result.started = true;
  result.pid = pid;
  if (hook != nullptr) hook(pid, context);

  // Both pipes are polled together, since reading one to its end first could deadlock with a child
  // blocked on the other, full one.
  pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  result.exitCode = WaitExit(pid);
  // A program that dies of a signal is reported as not having succeeded
  // even though it started.
  return result;
}

bool StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  pid_t pid = Spawn(argv, -1, -1);
  if (pid < 0) return false;
  // An exited child stays a zombie until someone waits for it; the thread does so without holding
  // up the caller.
  std::thread([pid] { (void)WaitExit(pid); }).detach();
  return true;
}

std::string FindProgram(const std::string& name) {
  auto executable = [](const std::string& candidate) {
    struct stat st {};
    return stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // The usual system directories come after PATH's own, so they are searched even when PATH is
  // unset, and PATH's entries win.
  dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace tarn::hostview
