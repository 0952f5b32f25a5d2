#include "modules/sweeper/sweep_sources.h"

#include "session/client_commands.h"
#include "session/client_session.h"

namespace tolva::detail {

StreamingDataSource::StreamingDataSource(ClientSession& session, std::chrono::milliseconds pollPeriod)
    : session(&session), pollPeriod(pollPeriod) {}

bool StreamingDataSource::poll() {
  PollNodeData command(pollPeriod);
  session->execute(command);
  auto record = command.result();
  if (!record) return false;
  definition.push(std::move(record));
  return true;
}

}  // namespace tolva::detail
