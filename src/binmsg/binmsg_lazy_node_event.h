#pragma once

#include <memory>

#include "binmsg/unique_session_raw_sequence.h"
#include "protocol/lazy_node_event.h"

namespace tolva {

// One node value of a multi-node read over the binary protocol, decoded into
// an event only when asked. It holds its message in the connection's queue;
// once that session is closed the message is gone and populate refuses.
class BinmsgLazyNodeEvent final : public LazyNodeEvent {
 public:
  BinmsgLazyNodeEvent(UniqueSessionRawSequence message, std::weak_ptr<void const> session);
  ~BinmsgLazyNodeEvent() override;

  void populate(QXEvent& event) override;
  bool hasMoreData() const override { return false; }

 private:
  UniqueSessionRawSequence message_;
  std::weak_ptr<void const> session_;
};

}  // namespace tolva
