// client_fork.cpp - the one fork handler of the client library: its locks
// in the order client_fork.h writes down.
#include "client_fork.h"

#include <pthread.h>

namespace tarn::client {
namespace {

void Prepare() {
  ConnectionForkPrepare();
  WaitsForkPrepare();
  IoPoolForkPrepare();
}

void Parent() {
  IoPoolForkParent();
  WaitsForkParent();
  ConnectionForkParent();
}

void Child() {
  IoPoolForkChild();
  WaitsForkChild();
  ConnectionForkChild();
}

}  // namespace

void EnsureForkHandlers() {
  // Registered outside every module's own initialisation: a fork that runs
  // the handler meanwhile may have to make a module's state itself.
  static const bool registered = ::pthread_atfork(Prepare, Parent, Child) == 0;
  (void)registered;
}

}  // namespace tarn::client
