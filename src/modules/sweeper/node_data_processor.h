#pragma once

#include <memory>
#include <utility>

#include "base/paths/node_path.h"
#include "modules/datastream/data_stream.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "nodes/statistics/node_statistics.h"
#include "session/node_data.h"

namespace tolva::detail {

using NodeDataRecord = std::unique_ptr<NodeData>;
using PathStatistics = std::pair<NodePath, NodeStatistics>;

// The demodulator index of a demodulator sample node (demods/<n>/sample below the device, case ignored, any
// number of digits); QXAPIException "The sweeper only supports demodulator data." for any other path.
DemodulatorIndex checkSupportedNode(NodePath const& path);

// The processing stage of one demodulator sample node: skips the settling time (and the start delay) after
// each grid point, accumulates the node's samples and, once enough samples over a long enough span are in,
// pushes (path, statistics) with every further record of the point. Throws QXAPIException "The sweeper only
// supports demodulator data." for a path that is not demods/<n>/sample.
data_stream::Source<PathStatistics> transform(data_stream::Source<NodeDataRecord> source, NodePath path,
                                              ConstSweeperParameters const& constParameters,
                                              SweeperParameters& parameters);

}  // namespace tolva::detail
