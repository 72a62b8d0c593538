// client_fork.h - the client library's locks held across fork, taken by one
// handler in one written order.
//
// A fork by any thread takes, in this order: the connection's lock
// (client_connection.cpp), then the wait table's lock (client_waits.cpp),
// then the I/O pool's lock (client_io_pool.cpp); parent and child release
// them in reverse. No code holds one of them while taking another, and the
// library's own fork (starting a machine, autostart.cpp) runs no fork
// handlers, so no thread can hold a later one while it waits for an earlier.
#pragma once

namespace tarn::client {

// Registers the one handler (once). Each of the three modules calls it
// before it first makes its state, so a fork never finds a lock it misses.
void EnsureForkHandlers();

// Each module's part of the handler, defined beside its lock.
void ConnectionForkPrepare();
void ConnectionForkParent();
void ConnectionForkChild();
void WaitsForkPrepare();
void WaitsForkParent();
void WaitsForkChild();
void IoPoolForkPrepare();
void IoPoolForkParent();
void IoPoolForkChild();

}  // namespace tarn::client
