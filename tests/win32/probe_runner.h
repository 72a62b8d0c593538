// probe_runner.h: runs a test program as a real child process with extra
// environment variables and collects its standard output and exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarn::win32::test {

struct ProbeResult {
  int status = -1;  // exit code, or -1
  std::string out;
};

// The argument and environment vectors of a child: the parent's environment
// with the given variables set, each replacing any variable of its name. The
// pointers point into this object, so it stays where it was made.
class ChildArgs {
 public:
  ChildArgs(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env)
      : argv_text_(argv) {
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      bool replaced = false;
      for (const auto& [k, v] : env)
        if (s.rfind(k + "=", 0) == 0) replaced = true;
      if (!replaced) env_text_.push_back(s);
    }
    for (const auto& [k, v] : env) env_text_.push_back(k + "=" + v);
    for (auto& s : env_text_) envp_.push_back(s.data());
    envp_.push_back(nullptr);
    for (auto& s : argv_text_) argp_.push_back(s.data());
    argp_.push_back(nullptr);
  }
  ChildArgs(const ChildArgs&) = delete;
  ChildArgs& operator=(const ChildArgs&) = delete;

  const char* program() const { return argp_[0]; }
  char** argv() { return argp_.data(); }
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_, env_text_;
  std::vector<char*> argp_, envp_;
};

inline ProbeResult RunProgram(const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  ChildArgs child(argv, env);
  int pipefd[2];
  if (pipe(pipefd) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  pid_t pid = 0;
  const int r = posix_spawn(&pid, child.program(), &fa, nullptr, child.argv(), child.envp());
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  ProbeResult result;
  if (r != 0) {
    close(pipefd[0]);
    return result;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A child that keeps running: its first line of output is read, and it
// ends when its standard input is closed (Finish, or the destructor).
class HeldProgram {
 public:
  HeldProgram(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ChildArgs child(argv, env);
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]), close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, child.program(), &fa, nullptr, child.argv(), child.envp()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~HeldProgram() { Finish(); }
  HeldProgram(const HeldProgram&) = delete;
  HeldProgram& operator=(const HeldProgram&) = delete;

  std::string ReadLine() {
    std::string line;
    char c;
    while (from_child_ >= 0 && read(from_child_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  int Finish() {
    if (to_child_ >= 0) close(to_child_), to_child_ = -1;
    if (from_child_ >= 0) close(from_child_), from_child_ = -1;
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = 0;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int to_child_ = -1, from_child_ = -1;
  int status_ = -1;
};

}  // namespace tarn::win32::test
