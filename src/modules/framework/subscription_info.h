#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolva {

// What a module keeps about one subscribed signal; made by the module when it
// accepts a subscription.
class ModuleSigInfo {
 public:
  virtual ~ModuleSigInfo() = default;
  // Appends the signal indices this subscription contributes to its path.
  virtual void appendSignals(std::vector<unsigned long>& signals) = 0;
};

// The state bits of one signal of a subscribed path: who subscribed it.
inline constexpr std::int32_t subscribedExternal = 1;  // an API caller
inline constexpr std::int32_t subscribedInternal = 2;  // the module itself

struct SignalSubscriptionInfo {
  std::int32_t state = 0;
  std::string name;
  std::shared_ptr<ModuleSigInfo> info;
};

// One subscribed node path and its signals (an empty signal name stands for
// the path without signal). An API caller cannot take away the module's own
// subscription of a signal, nor the module the caller's.
struct PathSubscriptionInfo {
  explicit PathSubscriptionInfo(std::string nodePath);

  // Sets the caller's bit of the signal, creating its record; the bool tells
  // whether the state changed (making the record alone is no change).
  std::pair<bool, SignalSubscriptionInfo&> subscribeSignal(std::string const& signal, bool internal);
  // Rebuilds `signals`, `internal` and `external` from the active records.
  void aggregate();
  bool anyActive() const;

  std::vector<unsigned long> signals;
  bool internal = false;
  bool external = false;
  std::string path;
  // The first level when it names a device ("dev..."), else empty.
  std::string device;
  bool flag = false;
  std::uint64_t value = 0;
  std::unordered_map<std::string, SignalSubscriptionInfo> signalTable;
};

// The state after the caller (`internal`: the module) withdraws its bit.
inline std::int32_t withdrawnState(std::int32_t state, bool internal) {
  return state & ~(internal ? subscribedInternal : subscribedExternal);
}

}  // namespace tolva
