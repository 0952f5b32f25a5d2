#include "sim/kernel/kernel_server.h"

// The stand-in until the kernel's Session server arrives: it keeps the
// connection open and reads what the client sends.
namespace tolva::sim {

kj::Promise<void> serveKernel(SimConnection& connection) { return drain(connection.stream()); }

}  // namespace tolva::sim
