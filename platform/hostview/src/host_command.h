// Runs a host program (losetup, mount, blkid, xdg-open) from an argument
// vector, never through a shell, and collects what it printed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tarn::hostview {

struct CommandResult {
  bool started = false;  // the program could be run at all
  int exitCode = -1;     // its exit status, -1 when it died of a signal
  pid_t pid = -1;        // the child's process id while it ran
  std::string output;    // standard output (standard error goes to the log)
  std::string errors;    // standard error

  [[nodiscard]] bool ok() const { return started && exitCode == 0; }
};

// Called in the parent right after the child started, before waiting for it:
// lets a caller note the child's pid (the loop set-up opens our files under
// that pid).
using StartedHook = void (*)(pid_t pid, void* context);

// Runs argv[0] (found with FindProgram) with the rest as arguments, with standard
// input from /dev/null and no descriptor of ours but the output pipes, and
// waits for it to end.
[[nodiscard]] CommandResult RunCommand(const std::vector<std::string>& argv,
                                       StartedHook hook = nullptr, void* context = nullptr);

// Starts argv without waiting for it (an opener that may stay for as long as
// the user's window does); the child is reaped by a detached thread.
[[nodiscard]] bool StartDetached(const std::vector<std::string>& argv);

// The full path of a program: PATH first, then the system folders that a
// non-login PATH may lack (losetup and blkid live in /usr/sbin). Empty when
// it is nowhere.
[[nodiscard]] std::string FindProgram(const std::string& name);

}  // namespace tarn::hostview
