// Subscriptions of BasicCoreModule: node paths of the instruments go to the
// module thread through the subscribe and unsubscribe handshakes; paths that
// name the module's own parameters switch their subscribed flag at once.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>

#include "base/errors/assertion.h"
#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "base/utils/path_utils.h"
#include "base/utils/regex.h"
#include "modules/framework/basic_core_module.h"
#include "session/client_session.h"

namespace tolva {
namespace {

constexpr std::uint32_t listAbsolute = 0x02;
constexpr std::uint32_t listSubscribedOnly = 0x20;

}  // namespace

void BasicCoreModule::doSubscribe(std::string const& path) {
  handleSubscribeUnsubscribe(subscribeLock, path, [this](std::string const& local) { subscribeModuleNode(local); });
}

void BasicCoreModule::doUnsubscribe(std::string const& path) {
  handleSubscribeUnsubscribe(unsubscribeLock, path,
                             [this](std::string const& local) { unsubscribeModuleNode(local); });
}

void BasicCoreModule::handleSubscribeUnsubscribe(AsymmetricLock<std::string>& lock, std::string const& path,
                                                 std::function<void(std::string const&)> const& moduleNodeOperation) {
  processSetException();
  flushSetQueue();
  auto const local = getLocalPath(path);
  if (isDeviceWildcard(local) || boost::regex_search(local, isDevicePath, boost::match_continuous)) {
    execLocked(*this, lock, local);
  } else {
    moduleNodeOperation(local);
  }
}

void BasicCoreModule::subscribeModuleNode(std::string const& path) {
  handleSubscribeUnsubscribeModuleNode(path, [](ModuleParam& param) { param.subscribe(); }, "Module: subscribed to ");
}

void BasicCoreModule::unsubscribeModuleNode(std::string const& path) {
  handleSubscribeUnsubscribeModuleNode(path, [](ModuleParam& param) { param.unsubscribe(); },
                                       "Module: unsubscribed to ");
}

void BasicCoreModule::handleSubscribeUnsubscribeModuleNode(std::string const& path,
                                                           std::function<void(ModuleParam&)> const& operation,
                                                           char const* logText) {
  if (isWildcardPath(path)) {
    if (!isValidPathExpression(path)) return;  // names no parameter
    auto const regex = makePathRegex(path, true);
    for (auto const& [paramPath, param] : params) {
      if (!isBranch(paramPath, regex)) continue;
      TOLVA_LOG(debug) << logText << paramPath;
      operation(*param);
    }
  } else if (auto const found = params.find(path); found != params.end()) {
    TOLVA_LOG(debug) << logText << path;
    operation(*found->second);
  }
}

void BasicCoreModule::subscribeSignal(std::string const& text, bool internal) {
  subscribePrepare();
  TOLVA_LOG(debug) << "Module: subscribed to " << text;
  PathSignalPair const pair(boost::algorithm::to_lower_copy(text));
  session_.subscribe(NodePath(pair.path));
  auto const nodes = session_.listNodes(NodePaths(pair.path), listAbsolute | listSubscribedOnly);
  bool changed = false;
  std::vector<std::string> createdPaths;
  bool const allNew = std::none_of(nodes.begin(), nodes.end(), [this](std::string const& listed) {
    return subscriptions.contains(boost::algorithm::to_lower_copy(listed));
  });
  for (auto const& listed : nodes) {
    auto const nodePath = boost::algorithm::to_lower_copy(listed);
    auto [entry, created] = subscriptions.try_emplace(nodePath, nodePath);
    changed = changed || created;
    if (created) createdPaths.push_back(nodePath);
    // The hook may subscribe further paths of its own: an insertion can rehash the map, which moves no
    // element but invalidates the iterator.
    auto& info = entry->second;
    std::optional<std::shared_ptr<ModuleSigInfo>> result;
    try {
      result = subscribeDetail(PathSignalPair(nodePath, pair.signalWithOperations), internal);
    } catch (...) {
      // A refused subscription takes back what it began: nodes it alone brought in, and the session's
      // subscription when none of the nodes it names was subscribed before, so that no stream runs that nothing
      // records.
      for (auto const& path : createdPaths) subscriptions.erase(path);
      if (allNew) session_.unsubscribe(NodePath(pair.path));
      throw;
    }
    if (!result) {
      TOLVA_LOG(warning) << "Subscription to " << pair.getPathSignal() << " rejected by the module.";
      continue;
    }
    auto [ok, record] = info.subscribeSignal(pair.signalWithOperations, internal);
    if (ok) record.info = *result;
    changed = changed || ok;
    info.aggregate();
  }
  if (changed && !finished) resetState();
}

void BasicCoreModule::unsubscribeSignal(std::string const& text, bool internal) {
  TOLVA_LOG(debug) << "Module: unsubscribed to " << text;
  PathSignalPair const pair(boost::algorithm::to_lower_copy(text));
  if (isBlanketWildcard(pair.getPathSignal())) {
    session_.unsubscribe(NodePath(pair.path));
    subscriptions.clear();
    unsubscribeDetail(pair, {}, internal);
    if (!finished) resetState();
    return;
  }
  auto const nodes = session_.listNodes(NodePaths(pair.path), listAbsolute);
  bool changed = false;
  for (auto const& listed : nodes) {
    auto const nodePath = boost::algorithm::to_lower_copy(listed);
    auto entry = subscriptions.find(nodePath);
    if (entry == subscriptions.end()) continue;
    std::shared_ptr<ModuleSigInfo> signalInfo;
    if (auto const record = entry->second.signalTable.find(pair.signalWithOperations);
        record != entry->second.signalTable.end()) {
      signalInfo = record->second.info;
      auto const state = withdrawnState(record->second.state, internal);
      if (state != record->second.state) {
        record->second.state = state;
        unsubscribeDetail(PathSignalPair(nodePath, pair.signalWithOperations), signalInfo, internal);
        // The hook may have unsubscribed paths of its own, this one among them.
        entry = subscriptions.find(nodePath);
        if (entry == subscriptions.end()) continue;
      }
    }
    changed = true;
    auto& info = entry->second;
    if (info.anyActive()) {
      info.aggregate();
      continue;
    }
    if (!internal) {
      unsubscribeDetail(PathSignalPair(nodePath, ""), signalInfo, false);
      entry = subscriptions.find(nodePath);
    }
    session_.unsubscribe(NodePath(nodePath));
    if (entry != subscriptions.end()) subscriptions.erase(entry);
  }
  if (changed && !finished) resetState();
}

bool BasicCoreModule::isCallerSubscribed(std::string const& path) const {
  auto const found = subscriptions.find(path);
  return found != subscriptions.end() && found->second.external;
}

bool BasicCoreModule::hasCallerSubscriptions() const {
  return std::any_of(subscriptions.begin(), subscriptions.end(),
                     [](auto const& entry) { return entry.second.external; });
}

void BasicCoreModule::noteSourceData(bool dataCame, std::string const& source) {
  if (!hasCallerSubscriptions()) {
    waitNotice.nothingToMeasure("The " + name() + " has nothing to measure: no signal is subscribed. It goes on " +
                                "waiting.");
  } else if (dataCame) {
    waitNotice.clear();
  } else if (!source.empty()) {
    waitNotice.waitingFor(source);
  } else {
    std::vector<std::string> subscribed;
    for (auto const& [path, info] : subscriptions) {
      if (info.external) subscribed.push_back(path);
    }
    std::sort(subscribed.begin(), subscribed.end());
    waitNotice.waitingFor("its subscribed signals " + boost::algorithm::join(subscribed, ", "));
  }
}

void BasicCoreModule::noteWaitingFor(std::vector<std::string> const& signals) {
  TOLVA_ASSERT(!signals.empty(), "a wait names what it waits for");
  noteSourceData(false, detail::subscribedSignals(signals));
}

void BasicCoreModule::noteSilentSignals(std::string const& eventPath, bool completed) {
  if (!eventPath.empty()) silentSignals.heard(eventPath);
  if (silentSignals.allHeard()) return;
  std::vector<std::string> subscribed;
  for (auto const& [path, info] : subscriptions) {
    if (info.external) subscribed.push_back(path);
  }
  std::sort(subscribed.begin(), subscribed.end());
  silentSignals.check(subscribed, completed, clock_(), waitNotice.timeout());
}

std::string BasicCoreModule::doWaitNoticeText() const {
  // A wait for the source comes first: while it lasts, nothing is recorded at all.
  auto text = waitNotice.text();
  return text.empty() ? silentSignals.text() : text;
}

void BasicCoreModule::warnDeviceTimeWentBack(std::string const& path, std::uint64_t newest, std::uint64_t came,
                                             double timebase, std::string_view whatItDoes) const {
  // A synchronisation or a reset of the device's clock: what waits for a time would wait until the new time
  // has caught up with the old.
  auto const seconds = [&](std::uint64_t ticks) { return static_cast<double>(ticks) * timebase; };
  TOLVA_LOG(warning) << "The device time of '" << path << "' went back from " << seconds(newest) << " s to "
                     << seconds(came) << " s: the " << name() << " " << whatItDoes << ".";
}

}  // namespace tolva
