#pragma once

#include <string>
#include <unordered_map>

#include "modules/framework/subscription_info.h"

namespace tolva {

class ClientSession;

namespace detail {

// The modules that cut frames and grids place every sample by its device's ticks, and a frame or grid by the
// ticks of the module's device: a device that counts its time at another clock base (a 60 MHz impedance
// analyser beside a 1.8 GHz lock-in) has ticks that mean other times, and its samples would land at the wrong
// times. Such a signal is refused: this throws a QXAPIException naming the path, both devices and both clock
// bases when the device of `path` ticks at another clock base than `device`, whose time base (seconds per tick)
// is `timebase`. A path that names no device, or names `device` itself, passes.
void refuseOtherClockBase(ClientSession& session, std::string const& module, std::string const& path,
                          std::string const& device, double timebase);
// The same for every path the caller subscribed (in path order).
void refuseOtherClockBases(ClientSession& session, std::string const& module,
                           std::unordered_map<std::string, PathSubscriptionInfo> const& subscriptions,
                           std::string const& device, double timebase);

}  // namespace detail
}  // namespace tolva
