#pragma once

#include <string>

#include "sim/node_store.h"

namespace tolva::sim {

// The lock of the server's synchronisation groups, N = 0 to 3, beside their
// "devices" and "status": "/qx/mds/groups/N/keepalive" (write only) and
// "/qx/mds/groups/N/locked". A non-zero keep-alive write makes "locked" read
// 1; a write of 0 to "locked" releases the group. The lock belongs to no
// session: whoever wrote the keep-alive, every session reads the group locked
// until someone releases it.
void addMdsGroupLockNodes(NodeStore& store);

// The plain synchronisation nodes of an instrument below `root` ("/dev1234"):
// "raw/mds/start" (the operation asked for), "raw/mds/ready" (the progress
// bits the instrument reports), "raw/mds/trigdelay", "status/time" (its
// timestamp), "system/extclk" and "system/clocks/referenceclock/{status,source}",
// the trigger-line nodes (measure, timestamp, index, trigger, raw/system/mds),
// the timestamp synchronisation of the KX4 family ("system/syncenable",
// "syncreset", the double "synctime") and of the JV family (raw/mds enable,
// source, drive, epsilonlow/high, syncvalid, dspreset, armed, oscresetmask,
// oscreset). All start at 0 and take any integer from clients and the control
// API; only a firmware model (MdsFirmware) changes them. Beside them the read-only
// text "system/boardrevisions/0" ("1.4"; the control API sets it).
void addMdsDeviceNodes(NodeStore& store, std::string const& root);

}  // namespace tolva::sim
