// Polling through a client session: single events, the poll commands and the
// free poll functions.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/threading/call_interruption.h"
#include "base/utils/path_signal_pair.h"
#include "cmdlog/api_commands_info.h"
#include "nodes/core_node_factory.h"
#include "nodes/event/event_access.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "session/async_replies_handler.h"
#include "session/client_session.h"
#include "session/converter_to_qx_node.h"
#include "session/missing_sample_handler.h"
#include "session/poll_storage.h"
#include "session/session_poll_node_data.h"
#include "session/signal_patterns.h"

namespace tolva {
namespace {

std::chrono::nanoseconds toNanoseconds(double seconds) {
  double const ns = seconds * 1e9;
  if (!(ns < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

// ---- single events

std::shared_ptr<QxNode> ClientSession::pollEvent(std::chrono::milliseconds timeout) {
  push<PollEventInfo>(timeout.count());
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (auto wait = timeout;;) {
    connection_->poll(*event_, wait);
    if (!isValid(*event_)) {
      return std::make_shared<QxNodeNone>(false);
    }
    auto entry = makeNodeFromEvent(*event_, DEFAULT, 1);
    if (event_->valueType == QXVT_VECTOR_DATA) {
      if (auto const kept = eventVectors_.find(entry.first); kept != eventVectors_.end()) {
        entry.second = kept->second;
      }
    }
    try {
      entry.second->appendData(*event_);
    } catch (...) {
      eventVectors_.erase(entry.first);
      throw;
    }
    if (!detail::awaitsVectorFrames(*entry.second)) {
      eventVectors_.erase(entry.first);
      stealTimestamp(entry);
      postprocessor_->postprocess(*entry.second);
      return entry.second;
    }
    eventVectors_.insert_or_assign(entry.first, entry.second);
    auto const now = std::chrono::steady_clock::now();
    wait = now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now) : std::chrono::milliseconds(0);
  }
}

std::pair<std::string, std::shared_ptr<QxNode>> ClientSession::makeNodeFromEvent(QXEvent const& event,
                                                                                 PollFlags flags, std::size_t size) {
  auto path = getPathLower(event);
  std::shared_ptr<QxNode> node = CoreNodeFactory::makeNode(event, apiLevel_);
  if (boost::regex_match(path, isPid) || boost::regex_match(path, isBoxcar)) {
    node->setEquiSampled(true);
  }
  node->resize(size);
  node->setName(path);
  node->setTimeBase(getTimeBase(path));
  node->setPollFlags(flags);
  return {std::move(path), std::move(node)};
}

void ClientSession::stealTimestamp(std::pair<std::string, std::shared_ptr<QxNode>> const& entry) {
  auto& node = *entry.second;
  if (!node.isTimestamped()) {
    node.updateTimeStamp(timestampManager_->currentTimestampForPath(entry.first));
  } else if (dynamic_cast<QxData<CoreDemodSample> const*>(&node) != nullptr) {
    timestampManager_->storeCurrentTimestamp(entry.first, node.getLatestTimeStamp());
  }
}

void ClientSession::keepPollStorage(CoreNodeTree& tree) {
  SampleStorage kept;
  detail::keepPollStorage(tree, kept);
  pollStorage_ = std::move(kept);
}

// ---- commands

std::chrono::steady_clock::time_point PollAndAppend::execute(ClientSession& session,
                                                             AsyncRequestsContainer& requests) {
  bool alignPending = (flags_ & ALIGN) != 0;
  auto timer = makeStandAloneIntervalTimer(toNanoseconds(duration_));
  do {
    PollToNodeTree step(timeout(), tree_, flags_, &requests);
    session.execute(step);
    auto const appended = step.appendedNode();
    if (appended && (alignPending || appended->second) && (flags_ & ALIGN) != 0) {
      alignPending = !alignTimestamp(tree_);
    }
    // The caller may end the recording early; a stream that keeps the steps busy never reaches the waits
    // that ask.
    threading::interruptionPoint();
  } while (!timer.expiredAfterUpdate());
  return timer.lastUpdateTime();
}

void PollToNodeTree::execute(ClientSession& session, QXAPIVersion_enum apiLevel, TimestampManager& timestamps,
                             detail::MissingSampleHandler& handler) {
  PollNodeData poll(timeout_);
  session.execute(poll);
  auto data = poll.result();
  if (!data) {
    appended_.reset();
    return;
  }
  auto const& time = handler.process(*data, flags_);
  if (requests_ != nullptr) {
    AsyncRepliesHandler replies(requests_);
    data->accept(replies);
  }
  detail::ConverterToQxNode converter(session, flags_, apiLevel, time, &handler.stream(data->path()));
  auto entry = tree_.find(data->path());
  bool inserted = false;
  if (entry == tree_.end()) {
    std::shared_ptr<QxNode> node = converter.convert(*data);
    entry = tree_.insert(data->path(), node).first;
    inserted = true;
  } else if (!entry->second) {
    // A caller's tree may hold an empty slot under the path.
    entry->second = converter.convert(*data);
    inserted = true;
  } else {
    converter.transfer(*data, *entry->second);
  }
  appended_ = Appended{entry, inserted};

  // Values without timestamps of their own are placed among the streams of
  // their device.
  auto& node = *entry->second;
  auto const& path = entry->first;
  if (node.isTimestamped()) {
    if (dynamic_cast<QxData<CoreDemodSample> const*>(&node) != nullptr) {
      timestamps.storeCurrentTimestamp(path, node.getLatestTimeStamp());
    }
  } else if (isServerPath(path)) {
    node.updateTimeStamp(fakeCurrentServerTimestamp());
  } else if (auto const device = extractDeviceFromPath(path); device.empty()) {
    // No device to take a timestamp from.
    node.updateTimeStamp(1);
  } else {
    auto const latest = node.getLatestTimeStamp();
    auto& current = timestamps.currentTimestampIterForDevice(device);
    if (latest == current.second) {
      current.second = latest + 1;
    } else if (latest > current.second) {
      TOLVA_LOG(status) << "Timestamp inversion on path " << path;
    }
    node.updateTimeStamp(current.second);
  }

  // Decoded values had their loss recorded by the handler; raw events are
  // checked by their node, which cannot know of values dropped on the way.
  if (data->followsLoss() && (flags_ & DETECT) != 0 && dynamic_cast<detail::QxEventHolder const*>(data.get())) {
    node.markDataLoss();
    if ((flags_ & THROW) != 0) {
      BOOST_THROW_EXCEPTION(ApiSampleLossException("Sample loss in '" + path + "' detected."));
    }
  }
}

void PollNodeData::execute(detail::SessionPollNodeData& stage) { result_ = stage.execute(timeout_); }

void ConfigurePollNodeData::execute(detail::SessionPollNodeData& stage) { stage.configure(*this); }

// ---- free functions

void pollAndAppend(ClientSession& session, Seconds duration, std::chrono::milliseconds timeout, CoreNodeTree& tree,
                   PollFlags flags) {
  PollAndAppend command(duration.count(), timeout, tree, flags);
  session.execute(command);
}

CoreNodeTree poll(ClientSession& session, Seconds duration, std::chrono::milliseconds timeout, PollFlags flags) {
  // Also refuses NaN: it would make the recording time meaningless.
  if (!(duration.count() >= 0.0)) {
    BOOST_THROW_EXCEPTION(Exception("Recording time must be positive."));
  }
  CoreNodeTree tree;
  pollAndAppend(session, duration, timeout, tree, flags);
  for (auto it = tree.begin(); it != tree.end();) {
    if (!it->second || it->second->emptyChunks()) {
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  return tree;
}

bool alignTimestamp(CoreNodeTree const& tree) {
  std::uint64_t timestamp = 0;
  for (auto const& [path, node] : tree) {
    if (node) node->alignFront(timestamp);
  }
  bool aligned = true;
  for (auto const& [path, node] : tree) {
    if (node) aligned = node->alignFront(timestamp) && aligned;
  }
  return aligned;
}

}  // namespace tolva
