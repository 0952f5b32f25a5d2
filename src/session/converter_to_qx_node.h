#pragma once

#include <memory>

#include "nodes/continuous_time.h"
#include "nodes/poll_flags.h"
#include "nodes/qx_node.h"
#include "session/node_data.h"
#include "tolva/qx_api_version.h"

namespace tolva {

class ClientSession;

namespace detail {

// Turns one polled node data into a new node container, or appends it to the
// container its path already has. Made for one node data. Given the path's
// stream position, a raw event is appended from there on (the container
// continues the stream of earlier polls) and the position is moved past it,
// also when the append throws.
class ConverterToQxNode {
 public:
  ConverterToQxNode(ClientSession& session, PollFlags flags, QXAPIVersion_enum apiLevel,
                    ContinuousTime const& time, StreamPosition* stream = nullptr)
      : session_(session), flags_(flags), apiLevel_(apiLevel), time_(time), stream_(stream) {}

  // A node named after the data's path, with one chunk, the session's time
  // base, the poll flags, and the data appended. Throws what the node factory,
  // the time base or the append throws; nothing is kept then.
  std::unique_ptr<QxNode> convert(NodeData& data);
  // Appends to `node`, which keeps its name, time base and poll flags. The
  // node must be the container that the same path's data created.
  void transfer(NodeData& data, QxNode& node);

 private:
  ClientSession& session_;
  PollFlags flags_;
  QXAPIVersion_enum apiLevel_;
  ContinuousTime const& time_;
  StreamPosition* stream_;
};

}  // namespace detail
}  // namespace tolva
