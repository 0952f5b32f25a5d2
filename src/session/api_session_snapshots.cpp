// Snapshots of node values by path expression.

#include "session/api_session.h"

namespace tolva {

std::vector<std::unique_ptr<QxNode>> ApiSession::getNodes(std::string const& expression, std::uint32_t flags) {
  return session("getNodes").getNodes(NodePaths(expression), flags);
}

}  // namespace tolva
