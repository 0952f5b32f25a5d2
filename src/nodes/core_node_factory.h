#pragma once

#include <memory>

#include "nodes/qx_node.h"
#include "tolva/qx_api_version.h"
#include "tolva/qx_records.h"

namespace tolva {

// Makes the node container for the value type of a polled event: empty, with
// the default settings of its kind and one chunk. The API level decides the
// container of timestamped byte arrays (plain strings before level 6).
class CoreNodeFactory {
 public:
  // Throws Exception "Unknown node type (<code>). ..." for a value type that
  // has no container.
  static std::unique_ptr<QxNode> makeNode(QXValueType_enum type, QXAPIVersion_enum level);
  static std::unique_ptr<QxNode> makeNode(QXEvent const& event, QXAPIVersion_enum level);
};

// The container of makeNode without its chunk.
std::unique_ptr<QxNode> makeEmptyNode(QXValueType_enum type, QXAPIVersion_enum level);

}  // namespace tolva
