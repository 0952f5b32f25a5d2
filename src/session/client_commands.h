#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "nodes/core_node_tree.h"
#include "nodes/poll_flags.h"
#include "session/node_data.h"
#include "tolva/qx_api_version.h"

namespace tolva {

class AsyncRequestsContainer;
class ClientSession;
class TimestampManager;
class PollAndAppend;
class PollToNodeTree;
class PollNodeData;
class ConfigurePollNodeData;

namespace detail {

class MissingSampleHandler;
class SessionPollNodeData;

// Runs the commands of one session; each command calls the visit of its type.
class ClientCommandVisitor {
 public:
  virtual void visit(PollAndAppend& command) = 0;
  virtual void visit(PollToNodeTree& command) = 0;
  virtual void visit(PollNodeData& command) = 0;
  virtual void visit(ConfigurePollNodeData& command) = 0;

 protected:
  ClientCommandVisitor() = default;
  ClientCommandVisitor(ClientCommandVisitor const&) = default;
  ClientCommandVisitor& operator=(ClientCommandVisitor const&) = default;
  ~ClientCommandVisitor() = default;
};

}  // namespace detail

// The poll flags of the programming interfaces, bit for bit; unknown bits
// pass unchanged.
constexpr PollFlags toPollFlags(std::uint32_t flags) noexcept { return static_cast<PollFlags>(flags); }

// One poll operation of a session, run by its command processor
// (ClientSession::execute). Commands are plain values on the caller's stack.
class ClientCommand {
 public:
  virtual ~ClientCommand() = default;
  virtual void accept(detail::ClientCommandVisitor& visitor) = 0;
};

// Polls for a recording time and appends every polled node to a tree.
class PollAndAppend final : public ClientCommand {
 public:
  PollAndAppend(double durationSeconds, std::chrono::milliseconds timeout, CoreNodeTree& tree, PollFlags flags)
      : duration_(durationSeconds), timeout_(timeout.count()), tree_(tree), flags_(flags) {}

  void accept(detail::ClientCommandVisitor& visitor) override { visitor.visit(*this); }

  double duration() const { return duration_; }
  std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeout_); }
  PollFlags flags() const { return flags_; }

  // Runs at least one iteration; returns when the recording time has passed,
  // with the time the loop ended.
  std::chrono::steady_clock::time_point execute(ClientSession& session, AsyncRequestsContainer& requests);

 private:
  double duration_;
  std::int64_t timeout_;
  CoreNodeTree& tree_;
  PollFlags flags_;
};

// Polls one node data and places it into a tree.
class PollToNodeTree final : public ClientCommand {
 public:
  using Appended = std::pair<CoreNodeTree::iterator, bool>;

  // Without `requests`, asynchronous replies are not checked.
  PollToNodeTree(std::chrono::milliseconds timeout, CoreNodeTree& tree, PollFlags flags,
                 AsyncRequestsContainer* requests)
      : timeout_(timeout), tree_(tree), flags_(flags), requests_(requests) {}

  void accept(detail::ClientCommandVisitor& visitor) override { visitor.visit(*this); }

  void execute(ClientSession& session, QXAPIVersion_enum apiLevel, TimestampManager& timestamps,
               detail::MissingSampleHandler& handler);
  // The tree entry the last execution filled and whether it was new; empty
  // when it polled nothing.
  std::optional<Appended> appendedNode() const { return appended_; }

 private:
  std::chrono::milliseconds timeout_;
  CoreNodeTree& tree_;
  PollFlags flags_;
  AsyncRequestsContainer* requests_;
  std::optional<Appended> appended_;
};

// Polls until one node data is ready or the time-out has passed.
class PollNodeData final : public ClientCommand {
 public:
  explicit PollNodeData(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  void accept(detail::ClientCommandVisitor& visitor) override { visitor.visit(*this); }

  void execute(detail::SessionPollNodeData& stage);
  // Takes the node data out; empty when nothing was polled.
  std::unique_ptr<NodeData> result() { return std::move(result_); }

 private:
  std::chrono::milliseconds timeout_;
  std::unique_ptr<NodeData> result_;
};

// Reconfigures the poll stage of a session.
class ConfigurePollNodeData final : public ClientCommand {
 public:
  explicit ConfigurePollNodeData(bool convertRhvDemodVectorToSamples)
      : convertRhvDemodVectorToSamples_(convertRhvDemodVectorToSamples) {}

  void accept(detail::ClientCommandVisitor& visitor) override { visitor.visit(*this); }

  bool convertRhvDemodVectorToSamples() const { return convertRhvDemodVectorToSamples_; }
  void execute(detail::SessionPollNodeData& stage);

 private:
  bool convertRhvDemodVectorToSamples_;
};

}  // namespace tolva
