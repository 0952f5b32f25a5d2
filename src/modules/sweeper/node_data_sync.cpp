/*
 * Drops records that began before the sync timestamp of their device for the current grid point.
 * syncFilter makes one NodeDataSync per device; MultiDeviceNodeDataSync routes each record by its
 * serial, and what filter lets through meets again in a single merged output. The threshold
 * changes only in onChangeGridNode, which the grid point index subscription calls.
 */
#include "modules/sweeper/node_data_sync.h"

#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/path_utils.h"
#include "nodes/qx_node.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

class TimestampExtractor final : public NodeDataVisitor {
 public:
  void visit(QXEvent const& event) override {
    // Cleared first, so an empty record or another value type leaves no timestamp, and filter lets
    // it through.
    timestamp.reset();
    if (event.count != 0 && event.valueType == QXVT_DEMOD_SAMPLE) timestamp = event.value.demodSample[0].timestamp;
  }
  void visit(std::vector<RhvDemodulatorVectorData>& records) override {
    timestamp.reset();
    if (!records.empty()) timestamp = records.front().extraHeader().timestamp;
  }

  std::optional<uint64_t> timestamp;
};

class NodeDataSync {
 public:
  NodeDataSync(ClientSession& session, DeviceSerial const& serial, SweeperParameters& parameters)
      : session(&session),
        output(std::make_unique<data_stream::SourceDefinition<NodeDataRecord>>()),
        syncPath(makeAbsolutePath(serial.toStringLowerCase(), "raw/stats/sync")),
        subscription(parameters.subscribeToGridPointIndex([this](uint64_t) { onChangeGridNode(); }, EvalGroup::Late)) {
  }
  NodeDataSync(NodeDataSync const&) = delete;
  NodeDataSync& operator=(NodeDataSync const&) = delete;

  void onChangeGridNode() {
    auto const nodes = session->getNodes(NodePaths(syncPath), 0);
    if (nodes.empty() || !nodes.front()) {
      BOOST_THROW_EXCEPTION(QXInternalException("Unexpected empty reply from getNodes"));
    }
    syncTimestamp = nodes.front()->getLatestTimeStamp();
  }

  void filter(NodeDataRecord record) const {
    TimestampExtractor extractor;
    record->accept(extractor);
    // The first timestamp decides for the record as a whole: with a threshold of 1000, one
    // starting at 999 is dropped and one starting at 1000 passes.
    if (extractor.timestamp && *extractor.timestamp < syncTimestamp) return;
    output->push(std::move(record));
  }

  data_stream::SourceDefinition<NodeDataRecord> const& definition() const { return *output; }

 private:
  uint64_t syncTimestamp = std::numeric_limits<uint64_t>::max();
  ClientSession* session;
  std::unique_ptr<data_stream::SourceDefinition<NodeDataRecord>> output;
  NodePath syncPath;
  // Declared last, so that session and syncPath, which the callback uses, are set before it is
  // registered and still exist when it is removed.
  ScopedSubscription subscription;
};

class MultiDeviceNodeDataSync {
 public:
  using Syncs = std::unordered_map<DeviceSerial, std::unique_ptr<NodeDataSync>>;

  MultiDeviceNodeDataSync(Syncs syncs, std::unique_ptr<data_stream::SourceDefinition<NodeDataRecord>> output,
                          std::vector<data_stream::ScopedConnection> connections)
      : syncs(std::move(syncs)), output(std::move(output)), connections(std::move(connections)) {}
  // The destructor below suppresses the implicit move, which syncFilter needs to hand the object
  // to connect. A moved-from object has nothing left to tear down.
  MultiDeviceNodeDataSync(MultiDeviceNodeDataSync&&) noexcept = default;
  // Connections go first, newest before oldest, as they join the outputs of the syncs to output
  // and must be cut while both ends exist.
  ~MultiDeviceNodeDataSync() {
    while (!connections.empty()) connections.pop_back();
    output.reset();
    syncs.clear();
  }

  void operator()(NodeDataRecord record) const {
    auto const serial = DeviceSerial::fromPath(record->path());
    auto const found = syncs.find(serial);
    if (found == syncs.end()) {
      output->push(std::move(record));
      return;
    }
    found->second->filter(std::move(record));
  }

 private:
  Syncs syncs;
  std::unique_ptr<data_stream::SourceDefinition<NodeDataRecord>> output;
  std::vector<data_stream::ScopedConnection> connections;
};

}  // namespace

data_stream::Source<NodeDataRecord> syncFilter(data_stream::Source<NodeDataRecord> source,
                                               ConstSweeperParameters const& constParameters,
                                               SweeperParameters& parameters, ClientSession& session) {
  auto output = std::make_unique<data_stream::SourceDefinition<NodeDataRecord>>();
  // A set, because several subscribed paths can lie on one device, which must get just one
  // threshold and one connection.
  std::unordered_set<DeviceSerial> devices;
  for (auto const& path : constParameters.subscribedPaths) devices.insert(DeviceSerial::fromPath(path.string()));
  MultiDeviceNodeDataSync::Syncs syncs;
  std::vector<data_stream::ScopedConnection> connections;
  for (auto const& serial : devices) {
    auto sync = std::make_unique<NodeDataSync>(session, serial, parameters);
    connections.push_back(output->connectTo(sync->definition().source()));
    syncs.emplace(serial, std::move(sync));
  }
  // Fetched before output is moved away in the next statement, which leaves the pointer null.
  auto merged = output->source();
  auto link = source.connect(MultiDeviceNodeDataSync(std::move(syncs), std::move(output), std::move(connections)));
  merged.attach(std::make_shared<data_stream::ScopedConnection>(std::move(link)));
  return merged;
}

}  // namespace tolva::detail
