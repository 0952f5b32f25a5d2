#include "modules/sweeper/sweep_sources.h"

#include "session/client_commands.h"
#include "session/client_session.h"

namespace tolva::detail {

StreamingDataSource::StreamingDataSource(ClientSession& session, std::chrono::milliseconds pollPeriod)
    : session(&session), pollPeriod(pollPeriod) {}

void StreamingDataSource::poll() {
  PollNodeData command(pollPeriod);
  session->execute(command);
  if (auto record = command.result()) definition.push(std::move(record));
}

}  // namespace tolva::detail
