#include "modules/framework/subscription_info.h"

#include <boost/algorithm/string/predicate.hpp>

namespace tolva {
namespace {

std::string deviceOf(std::string const& path) {
  auto const begin = path.starts_with('/') ? 1U : 0U;
  auto const end = path.find('/', begin);
  auto first = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  return boost::algorithm::istarts_with(first, "dev") ? first : std::string();
}

}  // namespace

PathSubscriptionInfo::PathSubscriptionInfo(std::string nodePath) : path(std::move(nodePath)), device(deviceOf(path)) {}

std::pair<bool, SignalSubscriptionInfo&> PathSubscriptionInfo::subscribeSignal(std::string const& signal,
                                                                               bool internal) {
  auto [it, created] = signalTable.try_emplace(signal);
  if (created) it->second.name = signal;
  auto& record = it->second;
  auto const before = record.state;
  record.state |= internal ? subscribedInternal : subscribedExternal;
  return {record.state != before, record};
}

void PathSubscriptionInfo::aggregate() {
  signals.clear();
  internal = false;
  external = false;
  for (auto const& [name, record] : signalTable) {
    if (record.state == 0) continue;
    if (record.info) record.info->appendSignals(signals);
    internal = internal || (record.state & subscribedInternal) != 0;
    external = external || (record.state & subscribedExternal) != 0;
  }
}

bool PathSubscriptionInfo::anyActive() const {
  for (auto const& entry : signalTable) {
    if (entry.second.state != 0) return true;
  }
  return false;
}

}  // namespace tolva
