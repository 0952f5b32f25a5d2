#include "session/client_command_processor.h"

#include "cmdlog/api_commands_info.h"
#include "session/api_command_info_sink.h"
#include "session/async_requests_container.h"
#include "session/missing_sample_handler.h"
#include "session/session_poll_node_data.h"

namespace tolva::detail {

ClientCommandProcessor::ClientCommandProcessor(ClientSession& session, AsyncRequestsContainer& requests,
                                               std::chrono::steady_clock::time_point& lastPollAndAppendTime,
                                               std::shared_ptr<TimeTracker> timeTracker, QXEvent& event,
                                               QXAPIVersion_enum apiLevel, TimestampManager& timestamps)
    : session_(session),
      requests_(requests),
      lastPollAndAppendTime_(lastPollAndAppendTime),
      timeTracker_(std::move(timeTracker)),
      apiLevel_(apiLevel),
      timestamps_(timestamps),
      event_(event) {}

ClientCommandProcessor::~ClientCommandProcessor() = default;

void ClientCommandProcessor::visit(PollAndAppend& command) {
  if (sink_ != nullptr) {
    sink_->push(PollInfo(command.duration(), command.timeout().count()));
  }
  lastPollAndAppendTime_ = command.execute(session_, requests_);
  requests_.eraseExpired(timeTracker_);
}

void ClientCommandProcessor::visit(PollToNodeTree& command) {
  command.execute(session_, apiLevel_, timestamps_, missingSampleHandler());
}

void ClientCommandProcessor::visit(PollNodeData& command) { command.execute(sessionPollNodeData()); }

void ClientCommandProcessor::visit(ConfigurePollNodeData& command) { command.execute(sessionPollNodeData()); }

MissingSampleHandler& ClientCommandProcessor::missingSampleHandler() {
  if (!handler_) {
    handler_ = std::make_unique<MissingSampleHandler>();
  }
  return *handler_;
}

SessionPollNodeData& ClientCommandProcessor::sessionPollNodeData() {
  if (!stage_) {
    stage_ = std::make_unique<SessionPollNodeData>(session_, event_);
  }
  return *stage_;
}

void ClientCommandProcessor::releasePollBuffers() {
  if (stage_) stage_->releaseProcessors();
  if (handler_) handler_->clear();
}

void ClientCommandProcessor::releasePollBuffers(std::vector<std::string> const& paths) {
  if (stage_) stage_->releaseProcessors(paths);
  if (handler_) handler_->erase(paths);
}

}  // namespace tolva::detail
