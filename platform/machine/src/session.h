// session.h - the machine side of one client process: its kernel process
// (handle table, identity, bitness) and its service-manager handles.
#pragma once

#include <memory>

#include "machine.h"
#include "server.h"

namespace tarn::machine {

// The factory the server uses for every new connection.
[[nodiscard]] SessionFactory MakeSessionFactory(Machine& machine);

}  // namespace tarn::machine
