#pragma once

#include "session/async_requests_container.h"
#include "session/node_data.h"

namespace tolva {

// Matches the asynchronous replies in polled data with the tracked requests:
// a matched reply ends its request's tracking; mismatches, error results and
// untracked tags are logged. The replies themselves are left in the data.
class AsyncRepliesHandler final : public NodeDataVisitor {
 public:
  explicit AsyncRepliesHandler(AsyncRequestsContainer* requests) : requests_(requests) {}

  using NodeDataVisitor::visit;
  void visit(QXEvent const& event) override;

 private:
  AsyncRequestsContainer* requests_;
};

}  // namespace tolva
