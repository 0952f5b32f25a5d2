#pragma once

#include <kj/async.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/connection.h"
#include "sim/fault_plan.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace tolva::sim {

// What the orchestrator needs of the server it runs in.
class KernelDirectory {
 public:
  virtual ~KernelDirectory() noexcept(false) = default;
  // Where the scope's kernel listens ("qx" or a device serial); 0 when none.
  virtual std::uint16_t kernelPort(std::string const& scope) const = 0;
  virtual std::uint16_t binmsgPort() const = 0;
  // Serves the rest of the connection's stream as an upgraded socket of
  // `listener` ("binmsg" or a kernel scope): no banner, no hello.
  virtual kj::Promise<void> handOver(SimConnection& connection, std::string const& listener) = 0;
};

// The uid of the kernel of a scope: the same for the same scope, different
// for different scopes.
std::array<std::uint8_t, 16> kernelUid(std::string_view scope);
// Its canonical text, 36 lower-case characters.
std::string kernelUidText(std::string_view scope);
// A uid as a header writes it: the canonical form for 16 bytes, plain
// lower-case hex digits for any other length.
std::string uidText(std::span<std::uint8_t const> uid);

// The answer to one kernel lookup, with the connection's script applied.
struct LookupAnswer {
  enum class Kind : std::uint8_t { descriptor, error, null };
  Kind kind = Kind::descriptor;
  // The kernel named, for a descriptor.
  std::string scope;
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t protocol = 0;  // ClientWireProtocol as a raw number
  std::vector<std::uint8_t> uid;
  std::string version;
  // An error.
  std::uint16_t errorCode = 0;
  std::string message;
};

// The plain answer for a device id ("DEV1234" or "dev1234"), or for the data
// server's own kernel when there is none, then the script laid over it.
LookupAnswer lookUpKernel(SimCore& core, KernelDirectory const& directory, std::optional<std::string> const& deviceId,
                          LookupScript const* script);
// Fills a Result(KernelDescriptor, Orchestrator.Error); nothing for a null answer.
void writeResult(LookupAnswer const& answer,
                 tolva_capnp::Result<tolva_capnp::KernelDescriptor, tolva_capnp::Orchestrator::Error>::Builder out);

// Called by the listener after the hello. The Cap'n Proto front serves the
// Orchestrator capability as the connection's bootstrap until the client
// goes; the HTTP front reads one request and answers it, handing the socket
// over to a kernel on an upgrade.
kj::Promise<void> serveOrchestratorRpc(SimConnection& connection, KernelDirectory& directory);
kj::Promise<void> serveOrchestratorHttp(SimConnection& connection, KernelDirectory& directory);

}  // namespace tolva::sim
