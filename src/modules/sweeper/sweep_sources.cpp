/*
 * Fetches at most one record per poll from the session and hands it to the connected stages.
 */
#include "modules/sweeper/sweep_sources.h"

#include "session/client_commands.h"
#include "session/client_session.h"

namespace tolva::detail {

StreamingDataSource::StreamingDataSource(ClientSession& session, std::chrono::milliseconds pollPeriod)
    : session(&session), pollPeriod(pollPeriod) {}

std::optional<NodePath> StreamingDataSource::poll() {
  PollNodeData command(pollPeriod);
  session->execute(command);
  auto record = command.result();
  if (!record) return std::nullopt;
  // Copied out first, because the push gives the record away.
  NodePath path(record->path());
  definition.push(std::move(record));
  return path;
}

}  // namespace tolva::detail
