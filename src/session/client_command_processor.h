#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/clock.h"
#include "session/client_commands.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_records.h"

namespace tolva {

class ApiCommandInfoSink;

namespace detail {

// Executes the commands of one session. It owns what must outlive a single
// poll (the poll stage with its per-path event processors and the per-path
// missing-sample state), both made on first use, and borrows the rest from
// the session, which outlives it. The API level is the one the session was
// built with.
class ClientCommandProcessor final : public ClientCommandVisitor {
 public:
  ClientCommandProcessor(ClientSession& session, AsyncRequestsContainer& requests,
                         std::chrono::steady_clock::time_point& lastPollAndAppendTime,
                         std::shared_ptr<TimeTracker> timeTracker, QXEvent& event, QXAPIVersion_enum apiLevel,
                         TimestampManager& timestamps);
  ClientCommandProcessor(ClientCommandProcessor const&) = delete;
  ClientCommandProcessor& operator=(ClientCommandProcessor const&) = delete;
  ~ClientCommandProcessor();

  void visit(PollAndAppend& command) override;
  void visit(PollToNodeTree& command) override;
  void visit(PollNodeData& command) override;
  void visit(ConfigurePollNodeData& command) override;

  MissingSampleHandler& missingSampleHandler();
  SessionPollNodeData& sessionPollNodeData();
  bool hasMissingSampleHandler() const { return handler_ != nullptr; }
  bool hasSessionPollNodeData() const { return stage_ != nullptr; }

  // Empties the per-path state; creates nothing.
  void releasePollBuffers();
  void releasePollBuffers(std::vector<std::string> const& paths);
  void setApiCommandInfoSink(ApiCommandInfoSink* sink) { sink_ = sink; }

 private:
  ClientSession& session_;
  ApiCommandInfoSink* sink_ = nullptr;
  AsyncRequestsContainer& requests_;
  std::chrono::steady_clock::time_point& lastPollAndAppendTime_;
  std::shared_ptr<TimeTracker> timeTracker_;
  QXAPIVersion_enum apiLevel_;
  TimestampManager& timestamps_;
  std::unique_ptr<SessionPollNodeData> stage_;
  std::unique_ptr<MissingSampleHandler> handler_;
  QXEvent& event_;
};

}  // namespace detail
}  // namespace tolva
