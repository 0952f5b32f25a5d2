#pragma once

#include <kj/async.h>

#include "sim/connection.h"

namespace tolva::sim {

// Serves a kernel connection after its hello (a listener sent it; a socket
// upgraded over HTTP had none). The kernel's scope is connection.listener():
// "qx" or a device serial. Resolves when the connection is done.
kj::Promise<void> serveKernel(SimConnection& connection);

}  // namespace tolva::sim
