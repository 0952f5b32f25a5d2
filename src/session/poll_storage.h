#pragma once

#include <string_view>

#include "nodes/core_node_tree.h"
#include "nodes/qx_node.h"
#include "nodes/sample_storage.h"

namespace tolva::detail {

// Moves the sample memory of the last chunk of each container of `tree` into
// `storage`, under the container's path: only containers of streamed sample
// records that nothing else holds, and only chunks no other container shares.
// Those chunks are left empty.
void keepPollStorage(CoreNodeTree& tree, SampleStorage& storage);

// Gives the last chunk of `node`, while it holds no samples, the memory kept
// for `path`, when that memory holds samples of the node's type.
void reusePollStorage(std::string_view path, QxNode& node, SampleStorage& storage);

}  // namespace tolva::detail
