#include "sim/kernel/kernel_server.h"

#include <string>
#include <vector>

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>

#include "sim/kernel/handle_sink.h"
#include "sim/kernel/kernel_session.h"
#include "sim/kernel/kernel_values.h"

// The kernel's Session over two-party Cap'n Proto RPC, one per connection.
// It answers from the node store: listings, reads and writes, and streams the
// leaves a client subscribes to through the client's streaming handles. The
// schema version of the hello decides which calls exist: getValue and setValue
// from 1.5.0, deprecatedSetValue2 from 1.2.0; below, they are unimplemented.
namespace tolva::sim {

namespace kernel {

namespace {

class SessionImpl final : public Session::Server {
 public:
  explicit SessionImpl(KernelSession& session) : session_(session) {}

 protected:
  kj::Promise<void> getSessionVersion(GetSessionVersionContext context) override {
    if (!session_.note("getSessionVersion", {})) return kj::NEVER_DONE;
    context.getResults().setVersion(session_.connection().core().options().hello.schema);
    return kj::READY_NOW;
  }

  kj::Promise<void> listNodes(ListNodesContext context) override {
    auto params = context.getParams();
    auto const expression = text(params.getPathExpression());
    if (!session_.note("listNodes", {{"pathExpression", expression},
                                     {"flags", std::to_string(params.getFlags())},
                                     {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    auto const paths = store().listNodes(session_.resolve(expression), params.getFlags(),
                                         session_.subscriberOf(params.getClient()), PathCase::lower);
    auto out = context.getResults().initPaths(static_cast<unsigned>(paths.size()));
    for (unsigned i = 0; i < paths.size(); ++i) out.set(i, paths[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> listNodesJson(ListNodesJsonContext context) override {
    auto params = context.getParams();
    auto const expression = text(params.getPathExpression());
    if (!session_.note("listNodesJson", {{"pathExpression", expression},
                                         {"flags", std::to_string(params.getFlags())},
                                         {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    context.getResults().setNodeProps(store().listNodesJson(session_.resolve(expression), params.getFlags(),
                                                            session_.subscriberOf(params.getClient()),
                                                            PathCase::lower));
    return kj::READY_NOW;
  }

  kj::Promise<void> getValue(GetValueContext context) override {
    auto params = context.getParams();
    auto const expression = text(params.getPathExpression());
    if (!session_.note("getValue", {{"pathExpression", expression},
                                    {"lookupMode", lookupName(params.getLookupMode())},
                                    {"flags", std::to_string(params.getFlags())},
                                    {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    session_.gate({1, 5, 0}, "getValue");
    auto const resolved = session_.resolve(expression);
    if (params.getLookupMode() == tolva_capnp::LookupMode::DIRECT_LOOKUP) {
      auto out = context.getResults().initResult(1);
      readOne(resolved, out[0]);
      return kj::READY_NOW;
    }
    auto const leaves = store().getLeaves(resolved, params.getFlags(), session_.subscriberOf(params.getClient()));
    std::vector<NodeSnapshot> nodes;
    for (auto const& leaf : leaves) {
      if (auto node = store().read(leaf)) nodes.push_back(std::move(*node));
    }
    auto out = context.getResults().initResult(static_cast<unsigned>(nodes.size()));
    for (unsigned i = 0; i < nodes.size(); ++i) writeReadable(nodes[i], out[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> deprecatedGetValues(DeprecatedGetValuesContext context) override {
    auto params = context.getParams();
    std::string joined;
    for (auto const path : params.getPaths()) joined += (joined.empty() ? "" : ",") + text(path);
    if (!session_.note("deprecatedGetValues", {{"paths", joined}, {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    auto const paths = params.getPaths();
    auto out = context.getResults().initResult(paths.size());
    for (unsigned i = 0; i < paths.size(); ++i) readOne(session_.resolve(text(paths[i])), out[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> setValue(SetValueContext context) override {
    auto params = context.getParams();
    auto const expression = text(params.getPathExpression());
    if (!session_.note("setValue", {{"pathExpression", expression},
                                    {"value", describe(params.getValue())},
                                    {"lookupMode", lookupName(params.getLookupMode())},
                                    {"completeWhen", completeName(params.getCompleteWhen())},
                                    {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    session_.gate({1, 5, 0}, "setValue");
    auto const resolved = session_.resolve(expression);
    std::vector<std::string> leaves;
    if (params.getLookupMode() == tolva_capnp::LookupMode::WITH_EXPANSION) {
      leaves = store().leaves(resolved);
    } else if (store().find(resolved)) {
      leaves.push_back(NodeStore::normalize(resolved));
    }
    if (leaves.empty()) {
      auto out = context.getResults().initResult(1);
      setError(out[0].initErr(), codeNotFound, expression, tolva_capnp::ErrorKind::NOT_FOUND);
      return kj::READY_NOW;
    }
    auto out = context.getResults().initResult(static_cast<unsigned>(leaves.size()));
    for (unsigned i = 0; i < leaves.size(); ++i) writeOne(leaves[i], params.getValue(), out[i]);
    return kj::READY_NOW;
  }

  kj::Promise<void> deprecatedSetValue(DeprecatedSetValueContext context) override {
    auto params = context.getParams();
    auto const path = text(params.getPath());
    if (!session_.note("deprecatedSetValue", {{"path", path},
                                              {"value", describe(params.getValue())},
                                              {"completeWhen", completeName(params.getCompleteWhen())}})) {
      return kj::NEVER_DONE;
    }
    capnp::MallocMessageBuilder scratch;
    auto result = scratch.initRoot<ValueResult>();
    writeOne(NodeStore::normalize(session_.resolve(path)), params.getValue(), result);
    auto out = context.getResults().initResult();
    if (result.which() == ValueResult::ERR) {
      out.setErr(result.getErr().asReader());
    } else {
      out.initOk();
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> deprecatedSetValue2(DeprecatedSetValue2Context context) override {
    auto params = context.getParams();
    auto const path = text(params.getPath());
    if (!session_.note("deprecatedSetValue2", {{"path", path},
                                               {"value", describe(params.getValue())},
                                               {"completeWhen", completeName(params.getCompleteWhen())},
                                               {"client", hex(params.getClient())}})) {
      return kj::NEVER_DONE;
    }
    session_.gate({1, 2, 0}, "deprecatedSetValue2");
    writeOne(NodeStore::normalize(session_.resolve(path)), params.getValue(), context.getResults().initResult());
    return kj::READY_NOW;
  }

  kj::Promise<void> subscribe(SubscribeContext context) override {
    auto subscription = context.getParams().getSubscription();
    auto const path = text(subscription.getPath());
    if (!session_.note("subscribe", {{"path", path}, {"subscriberId", hex(subscription.getSubscriberId())}})) {
      return kj::NEVER_DONE;
    }
    auto result = context.getResults().initResult();
    auto const* subscriber = session_.subscriberOf(subscription.getSubscriberId());
    if (subscriber == nullptr) {
      setError(result.initErr(), codeInvalidArgument, "A subscription needs a 16-byte subscriber id",
               tolva_capnp::ErrorKind::BAD_REQUEST);
      return kj::READY_NOW;
    }
    auto const resolved = session_.resolve(path);
    auto const leaves = store().leaves(resolved);
    if (leaves.empty()) {
      setError(result.initErr(), codeNotFound, path, tolva_capnp::ErrorKind::NOT_FOUND);
      return kj::READY_NOW;
    }
    for (auto const& leaf : leaves) {
      auto const node = store().find(leaf);
      if (node && !(node->props & propRead)) {
        setError(result.initErr(), codeWriteOnly, "Node " + leaf + " cannot be read, so it cannot stream",
                 tolva_capnp::ErrorKind::BAD_REQUEST);
        return kj::READY_NOW;
      }
    }
    auto sink = session_.newSink(NodeStore::normalize(resolved), subscription.getStreamingHandle());
    store().subscribe(*subscriber, resolved, sink);
    result.initOk();
    return kj::READY_NOW;
  }

  kj::Promise<void> unsubscribe(UnsubscribeContext context) override {
    auto params = context.getParams();
    std::string joined;
    for (auto const path : params.getPaths()) joined += (joined.empty() ? "" : ",") + text(path);
    if (!session_.note("unsubscribe", {{"subscriberId", hex(params.getSubscriberId())}, {"paths", joined}})) {
      return kj::NEVER_DONE;
    }
    if (auto const* subscriber = session_.subscriberOf(params.getSubscriberId())) {
      for (auto const path : params.getPaths()) store().unsubscribe(*subscriber, session_.resolve(text(path)));
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> disconnectDevice(DisconnectDeviceContext context) override {
    if (!session_.note("disconnectDevice", {})) return kj::NEVER_DONE;
    return kj::READY_NOW;
  }

 private:
  NodeStore& store() { return session_.store(); }

  // A literal path: its value, or not found. A client's read, as on the
  // binary message front: the node's read hooks run first.
  void readOne(std::string const& path, ValueResult::Builder out) {
    auto node = store().read(path);
    if (!node) {
      setError(out.initErr(), codeNotFound, path, tolva_capnp::ErrorKind::NOT_FOUND);
      return;
    }
    writeReadable(*node, out);
  }

  // A node that cannot be read answers with an error in its place.
  static void writeReadable(NodeSnapshot const& node, ValueResult::Builder out) {
    if (!(node.props & propRead)) {
      setError(out.initErr(), codeWriteOnly, "Node " + node.path + " cannot be read",
               tolva_capnp::ErrorKind::BAD_REQUEST);
      return;
    }
    writeSnapshot(out.initOk(), node);
  }

  void writeOne(std::string const& leaf, Value::Reader value, ValueResult::Builder out) {
    auto const node = store().find(leaf);
    if (!node) {
      setError(out.initErr(), codeNotFound, leaf, tolva_capnp::ErrorKind::NOT_FOUND);
      return;
    }
    auto const converted = readValue(value, node->type);
    if (!converted) {
      setError(out.initErr(), codeTypeMismatch, "Value of unsupported kind for node " + leaf,
               tolva_capnp::ErrorKind::BAD_REQUEST);
      return;
    }
    auto const written = store().write(leaf, *converted);
    if (!written.ok()) {
      setError(out.initErr(), codeOf(written.status), std::string(toString(written.status)) + ": " + leaf,
               tolva_capnp::ErrorKind::BAD_REQUEST);
      return;
    }
    writeSnapshot(out.initOk(), written.node);
  }

  KernelSession& session_;
};

}  // namespace

kj::Promise<void> KernelSession::run() {
  rpc_ = capnp::makeRpcServer(network_, kj::heap<SessionImpl>(*this));
  return network_.onDisconnect();
}

}  // namespace kernel

kj::Promise<void> serveKernel(SimConnection& connection) {
  auto session = kj::heap<kernel::KernelSession>(connection);
  auto done = session->run();
  return done.attach(kj::mv(session));
}

}  // namespace tolva::sim
