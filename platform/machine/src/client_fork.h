// client_fork.h - whether this thread is forking to start a machine.
//
// The library's own fork (autostart) is made while the thread holds the
// connection's lock, and its child only execs. The library's fork handlers
// lock nothing then: a handler that locked its mutex after the connection's
// would take the two in the opposite order to a program's plain fork, whose
// handlers lock the others first (they run in reverse order of their
// registration), and two threads forking at once would deadlock.
#pragma once

namespace tarn::client {

[[nodiscard]] inline bool& ForkingToStartMachine() {
  thread_local bool forking = false;
  return forking;
}

}  // namespace tarn::client
