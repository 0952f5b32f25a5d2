// The orchestrator over two-party Cap'n Proto RPC on the socket its hello
// went out on: the Orchestrator capability is the connection's bootstrap and
// answers any number of lookups until the client goes.
#include <capnp/rpc-twoparty.h>

#include "sim/orchestrator/orchestrator_server.h"

namespace tolva::sim {

namespace {

using tolva_capnp::Orchestrator;

// A Cap'n Proto enum can arrive with a number that the schema here does not declare. No case
// matches it, so it ends as "?" and stays distinct from the declared UNKNOWN.
char const* interfaceName(tolva_capnp::DeviceInterface interface) {
  switch (interface) {
    case tolva_capnp::DeviceInterface::NONE:
      return "none";
    case tolva_capnp::DeviceInterface::USB:
      return "usb";
    case tolva_capnp::DeviceInterface::IP:
      return "ip";
    case tolva_capnp::DeviceInterface::PCIE:
      return "pcie";
    case tolva_capnp::DeviceInterface::UNKNOWN:
      return "unknown";
  }
  return "?";
}

// Each capability method notes its request first and answers only if the connection is still open
// afterwards. Otherwise it returns a promise that never resolves, because returning normally or
// throwing would have the RPC system send a reply.
class OrchestratorImpl final : public Orchestrator::Server {
 public:
  OrchestratorImpl(SimConnection& connection, KernelDirectory& directory)
      : connection_(connection), directory_(directory) {}

 protected:
  kj::Promise<void> getCapabilityVersion(GetCapabilityVersionContext context) override {
    if (!note("getCapabilityVersion", {})) return kj::NEVER_DONE;
    context.getResults().setVersion(Orchestrator::CAPABILITY_VERSION);
    return kj::READY_NOW;
  }

  kj::Promise<void> getKernelInfo(GetKernelInfoContext context) override {
    auto params = context.getParams();
    auto settings = params.getDevConnSettings();
    std::string const deviceId = params.getDevice().getDeviceId().cStr();
    if (!note("getKernelInfo", {{"deviceId", deviceId},
                                {"interface", interfaceName(settings.getInterface())},
                                {"disableKernelAutoLaunch", settings.getDisableKernelAutoLaunch() ? "true" : "false"},
                                {"apiLevel", std::to_string(settings.getApiLevel())}})) {
      return kj::NEVER_DONE;
    }
    answer(deviceId, context.getResults());
    return kj::READY_NOW;
  }

  kj::Promise<void> getSelfKernelInfo(GetSelfKernelInfoContext context) override {
    if (!note("getSelfKernelInfo", {})) return kj::NEVER_DONE;
    // No id at all differs from an empty one: an empty deviceId in getKernelInfo is still passed
    // on as an id.
    answer(std::nullopt, context.getResults());
    return kj::READY_NOW;
  }

 private:
  // False when a planned fault has ended the connection: no answer goes out.
  bool note(std::string method, std::vector<std::pair<std::string, std::string>> fields) {
    WireRecord record;
    record.method = std::move(method);
    record.fields = std::move(fields);
    connection_.noteRequest(std::move(record));
    // Read after noteRequest, so that a close brought about by noting this request counts too.
    return !connection_.closed();
  }

  template <class Results>
  void answer(std::optional<std::string> const& deviceId, Results results) {
    // Reached only when note has let the request through, so a request on a closed connection
    // takes no script.
    auto const script = connection_.core().faultPlan(connection_.listener()).takeLookup();
    auto const reply = lookUpKernel(connection_.core(), directory_, deviceId, script ? &*script : nullptr);
    // Leaving before initResult keeps the result pointer null in the message, which a client can
    // tell from a struct that was initialised.
    if (reply.kind == LookupAnswer::Kind::null) return;
    writeResult(reply, results.initResult());
  }

  // Both are borrowed and must outlive the RPC system, which owns this object.
  SimConnection& connection_;
  KernelDirectory& directory_;
};

class OrchestratorSession {
 public:
  explicit OrchestratorSession(SimConnection& connection)
      : network_(connection.stream(), capnp::rpc::twoparty::Side::SERVER) {}

  kj::Promise<void> run(SimConnection& connection, KernelDirectory& directory) {
    rpc_ = capnp::makeRpcServer(network_, kj::heap<OrchestratorImpl>(connection, directory));
    return network_.onDisconnect();
  }

 private:
  // Declared before rpc_, which refers to it: members are destroyed in reverse order, so the RPC
  // system goes first.
  capnp::TwoPartyVatNetwork network_;
  kj::Maybe<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> rpc_;
};

}  // namespace

kj::Promise<void> serveOrchestratorRpc(SimConnection& connection, KernelDirectory& directory) {
  auto session = kj::heap<OrchestratorSession>(connection);
  auto done = session->run(connection, directory);
  // The promise owns the session, so the network and the RPC system last until the client
  // disconnects or the caller drops the promise.
  return done.attach(kj::mv(session));
}

}  // namespace tolva::sim
