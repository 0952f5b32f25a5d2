#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

#include "base/paths/node_path.h"
#include "base/utils/typed_value.h"
#include "device/device_serial.h"
#include "modules/sweeper/grid_sequence.h"
#include "modules/sweeper/lazy_device_props.h"
#include "modules/sweeper/sweep_modes.h"

namespace tolva {
class ClientSession;
}

namespace tolva::detail {

struct DemodulatorIndexTag {};
using DemodulatorIndex = utils::TypedValue<unsigned long, DemodulatorIndexTag>;
using DemodulatorKey = std::pair<DeviceSerial, DemodulatorIndex>;

// One demodulator as the lock-in engine set or found it.
struct DemodulatorProperties {
  double timeConstant = 0.0;  // s
  double bandwidth = 0.0;     // Hz, noise-equivalent
  int64_t order = 0;
  double rate = 0.0;  // samples per second
};
// The doubles within one machine epsilon, the order exactly.
bool operator==(DemodulatorProperties const& a, DemodulatorProperties const& b);

using DemodulatorPropertiesMap = std::map<DemodulatorKey, DemodulatorProperties>;

// Who is told first of a change: every Default subscriber before any Late one.
enum class EvalGroup : int { Default = 0, Late = 1 };

// Holds one subscription; destroying it disconnects the callback.
class ScopedSubscription {
 public:
  ScopedSubscription() = default;
  ScopedSubscription(boost::signals2::connection connection)  // NOLINT: made from what subscribe returns
      : connection(std::move(connection)) {}
  ScopedSubscription(ScopedSubscription&&) noexcept = default;
  ScopedSubscription& operator=(ScopedSubscription&&) noexcept = default;

 private:
  boost::signals2::scoped_connection connection;
};

// The observable state of a running lock-in sweep. A set that changes a value notifies its subscribers at
// once, on the caller's thread, group by group and in order of subscription within a group; a set to an
// equal value does nothing. No locks: the sweep's module thread alone uses it.
class SweeperParameters {
 public:
  template <class T>
  class Parameter {
   public:
    using Signal = boost::signals2::signal<void(T), boost::signals2::optional_last_value<void>, int, std::less<int>,
                                           boost::function<void(T)>,
                                           boost::function<void(boost::signals2::connection const&, T)>,
                                           boost::signals2::dummy_mutex>;

    // Notifies only when the value was absent or differs (== of T: a NaN differs from everything).
    void set(T value) {
      if (present && stored == value) return;
      stored = std::move(value);
      present = true;
      changed(T(stored));
    }
    T const& get() const { return stored; }
    bool hasValue() const { return present; }
    // The next set notifies even an unchanged value.
    void reset() { present = false; }
    boost::signals2::connection subscribe(std::function<void(T)> callback, EvalGroup group = EvalGroup::Default) {
      return changed.connect(static_cast<int>(group), std::move(callback), boost::signals2::at_back);
    }

   private:
    T stored{};
    bool present = false;
    Signal changed;
  };

  uint64_t gridPointIndex() const { return gridPointIndex_.get(); }
  void setGridPointIndex(uint64_t index) { gridPointIndex_.set(index); }
  void resetGridPointIndex() { gridPointIndex_.reset(); }
  boost::signals2::connection subscribeToGridPointIndex(std::function<void(uint64_t)> callback,
                                                        EvalGroup group = EvalGroup::Default) {
    return gridPointIndex_.subscribe(std::move(callback), group);
  }

  uint64_t lastGridPointSettingTimestamp() const { return lastGridPointSettingTimestamp_.get(); }
  void setLastGridPointSettingTimestamp(uint64_t ts) { lastGridPointSettingTimestamp_.set(ts); }
  boost::signals2::connection subscribeToLastGridPointSettingTimestamp(std::function<void(uint64_t)> callback) {
    return lastGridPointSettingTimestamp_.subscribe(std::move(callback));
  }

  uint64_t lastMeasuredTimestamp() const { return lastMeasuredTimestamp_.get(); }
  void setLastMeasuredTimestamp(uint64_t ts) { lastMeasuredTimestamp_.set(ts); }
  boost::signals2::connection subscribeToLastMeasuredTimestamp(std::function<void(uint64_t)> callback) {
    return lastMeasuredTimestamp_.subscribe(std::move(callback));
  }

  double settlingTime() const { return settlingTime_.get(); }
  void setSettlingTime(double seconds) { settlingTime_.set(seconds); }
  boost::signals2::connection subscribeToSettlingTime(std::function<void(double)> callback) {
    return settlingTime_.subscribe(std::move(callback));
  }

  DemodulatorPropertiesMap const& demodulatorsProperties() const { return demodulatorsProperties_.get(); }
  void setDemodulatorsProperties(DemodulatorPropertiesMap map) { demodulatorsProperties_.set(std::move(map)); }
  boost::signals2::connection subscribeToDemodulatorsProperties(
      std::function<void(DemodulatorPropertiesMap const&)> callback) {
    return demodulatorsProperties_.subscribe(std::move(callback));
  }

  double measurementDelay() const { return measurementDelay_.get(); }
  void setMeasurementDelay(double seconds) { measurementDelay_.set(seconds); }
  boost::signals2::connection subscribeToMeasurementDelay(std::function<void(double)> callback) {
    return measurementDelay_.subscribe(std::move(callback));
  }

  double remainingSweepTime() const { return remainingSweepTime_.get(); }
  void setRemainingSweepTime(double seconds) { remainingSweepTime_.set(seconds); }
  boost::signals2::connection subscribeToRemainingSweepTime(std::function<void(double)> callback) {
    return remainingSweepTime_.subscribe(std::move(callback));
  }

 private:
  Parameter<uint64_t> gridPointIndex_;
  Parameter<uint64_t> lastGridPointSettingTimestamp_;
  Parameter<uint64_t> lastMeasuredTimestamp_;
  Parameter<double> settlingTime_;
  Parameter<DemodulatorPropertiesMap> demodulatorsProperties_;
  Parameter<double> measurementDelay_;
  Parameter<double> remainingSweepTime_;
};

// The configuration of the lock-in sweep: written by its parameter wrapper only, read by everything else.
struct ConstSweeperParameters {
  explicit ConstSweeperParameters(ClientSession& session);

  std::chrono::milliseconds pollDuration{500};
  std::vector<double> gridPoints;
  GridSequence gridSequence;
  uint64_t averagingSamples;
  double averagingTime;  // s
  double averagingTc;    // time constants
  std::unordered_set<DeviceSerial> devices;
  LazyDeviceProps deviceProps;
  std::unordered_set<NodePath> subscribedPaths;
  // Paths the sweep subscribed and gave up again (refused or unsubscribed); records of them may still be queued
  // in the session.
  std::unordered_set<NodePath> withdrawnPaths;
  bool unwrapPhase;
  int64_t scan;  // the parameter's number; scanOrder() names it
  int64_t bandwidthControl;

  SweepScan scanOrder() const { return toSweepScan(scan); }
};

}  // namespace tolva::detail
