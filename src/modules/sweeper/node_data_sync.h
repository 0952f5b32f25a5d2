#pragma once

#include "modules/datastream/data_stream.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace tolva {
class ClientSession;
}

namespace tolva::detail {

// The synchronisation stage: per device of the subscribed paths a threshold, read from the device's
// raw/stats/sync at every grid point change (after every Default subscriber), below which timestamped records
// of that device are dropped. Until the first read every timestamped record is dropped; records without a
// sample timestamp pass. A record of a device without a threshold passes unfiltered.
data_stream::Source<NodeDataRecord> syncFilter(data_stream::Source<NodeDataRecord> source,
                                               ConstSweeperParameters const& constParameters,
                                               SweeperParameters& parameters, ClientSession& session);

}  // namespace tolva::detail
