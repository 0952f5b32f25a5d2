#pragma once

#include "tolva/qx_records.h"

namespace tolva {

// One node value of a multi-node read, turned into poll events only when the
// caller asks: a long value may need several events.
class LazyNodeEvent {
 public:
  virtual ~LazyNodeEvent() = default;
  // Fills the event with the next part of the node's value.
  virtual void populate(QXEvent& event) = 0;
  // Whether another populate gives more of the same node.
  virtual bool hasMoreData() const = 0;
};

}  // namespace tolva
