// Snapshots of node values: the server's own get, and the value-by-value get
// for servers without one.

#include <array>
#include <string_view>

#include "base/logging/log_record.h"
#include "cmdlog/api_commands_info.h"
#include "nodes/core_node_factory.h"
#include "nodes/event/event_access.h"
#include "nodes/qx_data.h"
#include "nodes/vector/core_vector_data.h"
#include "session/client_session.h"

namespace tolva {
namespace {

constexpr std::chrono::milliseconds kGetOverallLimit{60000};
constexpr std::chrono::milliseconds kGetIdleLimit{10000};
constexpr std::chrono::milliseconds kGetPollTimeout{100};
// Requests sent before replies are read in between.
constexpr std::size_t kGetRequestsBackToBack = 10;
constexpr ApiAsyncCommand kGetAsEventCommand{6};
// Recursive, absolute, leaves only.
constexpr std::uint32_t kGetListingFlags = 0x7;
// The only listing flag the oldest server family understands: settings only.
constexpr std::uint32_t kSettingsOnly = 0x8;

// Nodes that the oldest server family lists but never answers a value request
// for.
constexpr std::array<std::string_view, 5> kUnansweredByKx4 = {
    "scopes/0/wave", "status/echowrite", "cpus/0/output", "/qx/trees", "/qx/mds/groups/0/keepalive"};

bool unansweredByKx4(std::string const& path) {
  for (auto const part : kUnansweredByKx4) {
    if (path.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool detail::awaitsVectorFrames(QxNode& node) {
  auto* vector = dynamic_cast<QxData<CoreVectorData>*>(&node);
  return vector != nullptr && (vector->empty() || vector->getLastDataChunk().data.empty());
}

std::vector<std::unique_ptr<QxNode>> ClientSession::getNodes(NodePaths const& paths, std::uint32_t flags) {
  push<GetInfo>(paths.asString(), flags);
  if (connection_->hasNewGetSupport()) return getNodesDefault(paths, flags);
  return getNodesOverPoll(paths, kGetOverallLimit, kGetIdleLimit,
                          connection_->isKx4Server() ? (flags & kSettingsOnly) : flags);
}

std::vector<std::unique_ptr<QxNode>> ClientSession::getNodesDefault(NodePaths const& paths, std::uint32_t flags) {
  auto values = connection_->getNodes(paths, flags);
  std::vector<std::unique_ptr<QxNode>> nodes;
  nodes.reserve(values.size());
  std::string lastPath;
  for (auto const& value : values) {
    if (!value) continue;
    // A long value comes in several events; consecutive events of one path
    // fill one node.
    do {
      value->populate(*event_);
      auto path = getPathLower(*event_);
      if (nodes.empty() || path != lastPath) {
        auto node = CoreNodeFactory::makeNode(*event_, apiLevel_);
        node->setName(path);
        node->setTimeBase(getTimeBase(path));
        nodes.push_back(std::move(node));
        lastPath = std::move(path);
      }
      nodes.back()->appendData(*event_);
    } while (value->hasMoreData());
  }
  for (auto& node : nodes) {
    if (!node->isTimestamped()) node->updateTimeStamp(timestampManager_->currentTimestampForPath(node->getName()));
    postprocessor_->postprocess(*node);
  }
  return nodes;
}

std::vector<std::unique_ptr<QxNode>> ClientSession::getNodesOverPoll(NodePaths const& paths,
                                                                     std::chrono::milliseconds overall,
                                                                     std::chrono::milliseconds idle,
                                                                     std::uint32_t flags) {
  std::vector<std::string> toFetch;
  for (auto const& path : paths) {
    for (auto& leaf : connection_->listNodes(NodePaths(path), flags | kGetListingFlags)) {
      for (auto& c : leaf) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      toFetch.push_back(std::move(leaf));
    }
  }
  if (connection_->isKx4Server()) std::erase_if(toFetch, unansweredByKx4);

  AsyncRequestsContainer requests;
  std::set<std::string> pending;
  std::map<std::string, std::unique_ptr<QxNode>> placed;
  for (std::size_t i = 0; i < toFetch.size(); ++i) {
    auto const& path = toFetch[i];
    auto const tag = nextAutoAsyncTag();
    if (connection_->asyncGetValueAsPollData(NodePath(path), tag)) {
      requests.addRequest(timeTracker_, kGetAsEventCommand, path, tag);
    }
    pending.insert(path);
    // Past the first requests, read what has arrived while sending on.
    if (i >= kGetRequestsBackToBack) {
      connection_->poll(*event_, std::chrono::milliseconds(0));
      if (isValid(*event_)) takeGetEvent(placed, pending, requests);
    }
  }

  auto tracker = std::make_shared<TimeTracker>(timeTracker_->clock());
  tracker->updateTime();
  auto overallTimer = tracker->startIntervalTimer(overall);
  auto idleTimer = tracker->startIntervalTimer(idle);
  while (!pending.empty() || !requests.empty()) {
    if (overallTimer.expired() || idleTimer.expired()) {
      if (!pending.empty()) {
        std::string missing = "Unable to get node(s):";
        for (auto const& path : pending) missing += "\n" + path;
        TOLVA_LOG(warning) << missing;
      }
      break;
    }
    connection_->poll(*event_, kGetPollTimeout);
    if (isValid(*event_)) {
      tracker->updateTime();
      idleTimer.restart();
      takeGetEvent(placed, pending, requests);
    }
    tracker->updateTime();
  }

  std::vector<std::unique_ptr<QxNode>> nodes;
  for (auto const& path : toFetch) {
    auto found = placed.find(path);
    if (found != placed.end() && found->second) nodes.push_back(std::move(found->second));
  }
  for (auto& node : nodes) postprocessor_->postprocess(*node);
  return nodes;
}

void ClientSession::takeGetEvent(std::map<std::string, std::unique_ptr<QxNode>>& nodes,
                                 std::set<std::string>& pending, AsyncRequestsContainer& requests) {
  if (event_->valueType != QXVT_ASYNC_REPLY) {
    makeAndPlaceNode(*event_, nodes, pending);
    return;
  }
  checkEventRecords(*event_, sizeof(QXAsyncReply));
  auto const path = getPath(*event_);
  for (auto const& reply : viewContent<QXAsyncReply>(*event_)) checkAsyncReplyGet(reply, path, requests, pending);
}

void ClientSession::checkAsyncReplyGet(QXAsyncReply const& reply, std::string const& eventPath,
                                       AsyncRequestsContainer& requests, std::set<std::string>& pending) {
  auto const& request = requests.getByTag(reply.tag);
  if (request.tag == 0) {
    TOLVA_LOG(error) << "Get: no request tracking with tag=" << reply.tag << ", cmd=" << reply.command
                     << " on path '" << eventPath << "'.";
    return;
  }
  if (reply.command != static_cast<std::uint16_t>(request.command)) {
    TOLVA_LOG(error) << "Get: cmd=" << reply.command << " in reply with tag=" << reply.tag
                     << " does not match cmd=" << request.command << " in the request with the same tag";
  }
  if (reply.resultcode != 0) {
    TOLVA_LOG(error) << "Get: got error=" << reply.resultcode << " reply for request with tag=" << reply.tag
                     << ", cmd=" << reply.command << ", path=" << request.path;
    // No value will come for it.
    pending.erase(request.path);
  }
  requests.eraseByTag(reply.tag);
}

void ClientSession::makeAndPlaceNode(QXEvent const& event, std::map<std::string, std::unique_ptr<QxNode>>& nodes,
                                     std::set<std::string>& pending) {
  auto const path = getPathLower(event);
  if (!pending.contains(path)) return;
  std::unique_ptr<QxNode> node = CoreNodeFactory::makeNode(event, apiLevel_);
  auto placed = nodes.find(path);
  // The frames of one vector gather in one node.
  if (event.valueType == QXVT_VECTOR_DATA && placed != nodes.end() && placed->second) {
    node = std::move(placed->second);
  }
  node->resize(1);
  node->setName(path);
  node->setTimeBase(getTimeBase(path));
  node->appendData(event);
  if (!node->isTimestamped()) node->updateTimeStamp(timestampManager_->currentTimestampForPath(path));
  if (!detail::awaitsVectorFrames(*node)) pending.erase(path);
  nodes[path] = std::move(node);
}

}  // namespace tolva
