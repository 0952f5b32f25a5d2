/*
 * Chooses and applies the filter settings of a sweep's demodulators. DemodulatorsMastermind keeps
 * the settings and the set of demodulators and passes changes and grid steps on to one mode
 * object: manual reads the filters from the device, fixed writes one bandwidth, auto computes a
 * time constant per grid point. The mode objects refer to the mastermind's own settings and set,
 * so a setter stores the new value first and notifies afterwards. Each mode publishes its outcome
 * as a complete map through setDemodulatorsProperties(). CenterFrequencyTracker separately follows
 * the centre frequency along the grid.
 */
#include "modules/sweeper/demodulators_mastermind.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/numeric.h"
#include "device/hw_time_constant.h"
#include "modules/framework/demodulator_filter.h"
#include "modules/framework/param_limits.h"
#include "modules/sweeper/relative_path.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

// NaN stands for a value not known yet; it compares unequal even to itself, so test it with
// std::isnan.
constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

NodePath demodNodePath(DemodulatorKey const& key, char const* leaf) {
  return NodePath("/" + key.first.toStringLowerCase() + "/demods/" + std::to_string(key.second.get()) + "/" + leaf);
}
NodePath makeDemodTimeConstantPath(DemodulatorKey const& key) { return demodNodePath(key, "timeconstant"); }
NodePath makeDemodRatePath(DemodulatorKey const& key) { return demodNodePath(key, "rate"); }
NodePath makeDemodOrderPath(DemodulatorKey const& key) { return demodNodePath(key, "order"); }

// Writes a non-zero order; order 0 keeps the device's own, which is read.
int64_t setDemodulatorOrder(int64_t order, DemodulatorKey const& key, ClientSession& session) {
  if (order != 0) {
    session.setInt(makeDemodOrderPath(key), order);
    return order;
  }
  return session.getInt(makeDemodOrderPath(key));
}

DemodulatorFilter filterOf(int64_t order) { return DemodulatorFilter(static_cast<uint64_t>(order)); }

// The time constant the device will really use for `tc`.
double quantise(ConstSweeperParameters const& configuration, DeviceSerial const& serial, double tc) {
  HwTimeConstant const hw(configuration.deviceProps.type(serial).family());
  // Converting to the device's register value and back rounds tc to a step the hardware has.
  return hw.eps2tc(hw.tc2eps(tc));
}

class ManualModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  ManualModeImpl(SweeperParameters& parameters, DemodulatorsMastermind::Demodulators const& demodulators,
                 ClientSession& session)
      : parameters(parameters), demodulators(demodulators), session(session) {}

  // Reads the filters once per sweep, at grid point 0; a filter changed on the device during the
  // sweep shows up at the next start. This mode writes nothing to the device.
  void onChangeGridNode() override {
    if (parameters.gridPointIndex() == 0) updateDemodulators();
  }

 private:
  void updateDemodulators() {
    DemodulatorPropertiesMap map;
    for (auto const& key : demodulators) {
      DemodulatorProperties properties{kUnknown, kUnknown, 0, kUnknown};
      properties.timeConstant = session.getDouble(makeDemodTimeConstantPath(key));
      properties.order = session.getInt(makeDemodOrderPath(key));
      properties.bandwidth = filterOf(properties.order).tc2nebw(properties.timeConstant);
      properties.rate = session.getDouble(makeDemodRatePath(key));
      map.emplace(key, properties);
    }
    parameters.setDemodulatorsProperties(std::move(map));
  }

  SweeperParameters& parameters;
  DemodulatorsMastermind::Demodulators const& demodulators;
  ClientSession& session;
};

class FixedModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  FixedModeImpl(ConstSweeperParameters const& configuration, SweeperParameters& parameters,
                DemodulatorsMastermind::Parameters const& settings,
                DemodulatorsMastermind::Demodulators const& demodulators, ClientSession& session)
      : configuration(configuration),
        parameters(parameters),
        settings(settings),
        demodulators(demodulators),
        session(session) {
    // Applied at once, so choosing this mode already writes to the demodulators that are present,
    // and a failing device access makes the constructor throw.
    updateDemodulators();
  }

  void onChangeDemodulators() override { updateDemodulators(); }
  void onChangeGridNode() override {
    // The start of a sweep writes the filters again, which undoes changes made on the device since
    // the last update.
    if (parameters.gridPointIndex() == 0) updateDemodulators();
  }
  bool onChangeBandwidth() override {
    updateDemodulators();
    return true;
  }
  bool onChangeOrder() override {
    updateDemodulators();
    return true;
  }

 private:
  void updateDemodulators() {
    DemodulatorPropertiesMap map;
    for (auto const& key : demodulators) {
      DemodulatorProperties properties{kUnknown, kUnknown, 0, kUnknown};
      properties.order = setDemodulatorOrder(settings.order, key, session);
      auto const filter = filterOf(properties.order);
      // The bandwidth is turned into a time constant and rounded to a hardware step; the line
      // below converts that back, so the published bandwidth is the one in effect and can differ
      // slightly from the one asked for.
      properties.timeConstant = quantise(configuration, key.first, filter.nebw2tc(settings.bandwidth));
      properties.bandwidth = filter.tc2nebw(properties.timeConstant);
      session.setDouble(makeDemodTimeConstantPath(key), properties.timeConstant);
      // Read after the order and time constant are written, so it is the rate the device reports
      // with the new filter.
      properties.rate = session.getDouble(makeDemodRatePath(key));
      map.emplace(key, properties);
    }
    parameters.setDemodulatorsProperties(std::move(map));
  }

  ConstSweeperParameters const& configuration;
  SweeperParameters& parameters;
  DemodulatorsMastermind::Parameters const& settings;
  DemodulatorsMastermind::Demodulators const& demodulators;
  ClientSession& session;
};

class AutoModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  struct DemodulatorSettings {
    std::vector<DemodulatorFrequencies> frequencies;
    std::vector<double> bandwidths;
    int64_t order = 0;
    double rate = kUnknown;
  };

  AutoModeImpl(ConstSweeperParameters const& configuration, SweeperParameters& parameters,
               DemodulatorsMastermind::Parameters const& settings,
               DemodulatorsMastermind::Demodulators const& demodulators, ClientSession& session)
      : configuration(configuration),
        parameters(parameters),
        settings(settings),
        demodulators(demodulators),
        session(session) {}

  // Grid point 0 starts a sweep: frequencies, limits, orders and rates are gathered once there and
  // reused at the later points, where just the time constants are worked out.
  void onChangeGridNode() override {
    auto const i = parameters.gridPointIndex();
    if (i >= configuration.gridPoints.size()) return;
    if (i == 0) {
      updateDemodulatorSettings();
      // Forgetting what was written makes the first point of a sweep write its time constants even
      // if they match the last sweep's, as the device may have been changed since.
      writtenTimeConstants.clear();
    }
    updateDemodulators();
  }
  // Order, overlap and maximum bandwidth are cached at grid point 0, so a change made during a
  // sweep works from the next one on. The omega suppression is read at each computation and works
  // from the next grid point.
  bool onChangeOrder() override { return true; }
  bool onChangeOmegaSuppression() override { return true; }
  bool onChangeBandwidthOverlap() override { return true; }
  bool onChangeMaxBandwidth() override { return true; }

 private:
  void updateDemodulatorSettings() {
    demodulatorSettings.clear();
    for (auto const& key : demodulators) {
      DemodulatorSettings entry;
      entry.frequencies = getDemodulatorFrequencies(key.first, key.second, configuration.gridSequence,
                                                    configuration.deviceProps.type(key.first), session);
      if (settings.bandwidthOverlap) {
        // With overlap allowed, the neighbouring frequencies do not matter and the maximum
        // bandwidth is the sole limit set here.
        entry.bandwidths.assign(entry.frequencies.size(), settings.maxBandwidth);
      } else {
        entry.bandwidths = getMaxNonOverlappingBandwidths(entry.frequencies);
        for (auto& bandwidth : entry.bandwidths) {
          // Also replaces the largest double that stands for no limit, unless the maximum
          // bandwidth is that large itself.
          if (settings.maxBandwidth < bandwidth) bandwidth = settings.maxBandwidth;
        }
      }
      entry.order = setDemodulatorOrder(settings.order, key, session);
      entry.rate = session.getDouble(makeDemodRatePath(key));
      demodulatorSettings.emplace(key, std::move(entry));
    }
  }

  // A demodulator added since the last grid point 0 has no entry and is left alone until the next one (a
  // subscription takes effect when the sweep restarts).
  void updateDemodulators() {
    auto const i = parameters.gridPointIndex();
    DemodulatorPropertiesMap map;
    for (auto const& key : demodulators) {
      auto const found = demodulatorSettings.find(key);
      if (found == demodulatorSettings.end() || i >= found->second.frequencies.size()) continue;
      auto const& s = found->second;
      auto const filter = filterOf(s.order);
      double const f = s.frequencies[i].oscillatorFrequency;
      double const limit = filter.tc2nebw(timeConstant(f, key, s.order));
      // The smaller bandwidth wins, so the filter meets both the omega suppression and the limit
      // from the neighbours. With 50 Hz from the neighbours and 20 Hz from the suppression, 20 Hz
      // is used.
      double const t = filter.nebw2tc(s.bandwidths[i] < limit ? s.bandwidths[i] : limit);
      DemodulatorProperties properties;
      properties.order = s.order;
      properties.rate = s.rate;
      properties.timeConstant = setDemodulatorTimeConstant(key, t);
      properties.bandwidth = filter.tc2nebw(properties.timeConstant);
      map.emplace(key, properties);
    }
    parameters.setDemodulatorsProperties(std::move(map));
  }

  // The time constant at which a filter of `order` damps `f` by the omega suppression; at f 0 the
  // demodulator's own.
  double timeConstant(double f, DemodulatorKey const& key, int64_t order) {
    // The formula below divides by f, so a frequency of almost 0 needs a value from elsewhere.
    if (almostEqual(f, 0.0)) {
      double const own = session.getDouble(makeDemodTimeConstantPath(key));
      // The device already has this value, so noting it as written spares a write when the result
      // comes out the same.
      writtenTimeConstants[key] = own;
      return own;
    }
    // A filter of n stages damps by 10 * n * log10(1 + (2 * pi * f * tc)^2) dB, solved here for
    // tc. For 40 dB and order 4, a is 10^1 - 1 = 9, and at 100 Hz the time constant is 3 / 628.3,
    // about 4.8 ms.
    double const a = std::pow(10.0, settings.omegaSuppression / (static_cast<double>(order) * 10.0)) - 1.0;
    return std::sqrt(a) / (f * 6.283185307179586);
  }

  double setDemodulatorTimeConstant(DemodulatorKey const& key, double t) {
    double const q = quantise(configuration, key.first, t);
    auto const found = writtenTimeConstants.find(key);
    // Rounding can map neighbouring grid points to the same hardware step; the device is then not
    // written again. The comparison uses the rounded value, since that is what is stored.
    if (found != writtenTimeConstants.end() && almostEqual(found->second, q)) return found->second;
    writtenTimeConstants[key] = q;
    session.setDouble(makeDemodTimeConstantPath(key), q);
    return q;
  }

  ConstSweeperParameters const& configuration;
  SweeperParameters& parameters;
  DemodulatorsMastermind::Parameters const& settings;
  DemodulatorsMastermind::Demodulators const& demodulators;
  ClientSession& session;
  std::map<DemodulatorKey, DemodulatorSettings> demodulatorSettings;
  std::map<DemodulatorKey, double> writtenTimeConstants;
};

}  // namespace

// The grid callback goes through impl_, which setMode() fills in the constructor body; the
// settings must have their defaults by then, because the mode objects refer to them. The set of
// demodulators starts empty, and so does the published map.
DemodulatorsMastermind::DemodulatorsMastermind(ClientSession& session, ConstSweeperParameters const& configuration,
                                               SweeperParameters& parameters)
    : session(session),
      configuration(configuration),
      parameters(parameters),
      settings_{SweeperNodes::bandwidth.defaultValue, SweeperNodes::order.defaultValue,
                SweeperNodes::omegaSuppression.defaultValue, SweeperNodes::maxBandwidth.defaultValue,
                SweeperNodes::bandwidthOverlap.defaultValue != 0},
      subscription(parameters.subscribeToGridPointIndex([this](uint64_t) { impl_->onChangeGridNode(); },
                                                        EvalGroup::Default)) {
  setMode(SweeperNodes::bandwidthControl.defaultValue);
  parameters.setDemodulatorsProperties({});
}

// The subscription ends first, so no grid step can reach impl_ while the members are being
// destroyed, whatever their order.
DemodulatorsMastermind::~DemodulatorsMastermind() { subscription = ScopedSubscription(); }

double DemodulatorsMastermind::narrowestFixedBandwidth() {
  static double const narrowest = [] {
    // The smaller of the two families' longest time constants is one that both can hold, so at
    // order 8 the resulting bandwidth is within reach of either. It is computed once, at the first
    // call.
    double const longest =
        std::min(HwTimeConstant(DeviceFamily::RHV).tcMax(), HwTimeConstant(DeviceFamily::WRN).tcMax());
    return filterOf(8).tc2nebw(longest);
  }();
  return narrowest;
}

namespace {

void checkFixedBandwidth(double bandwidth) {
  double const narrowest = DemodulatorsMastermind::narrowestFixedBandwidth();
  // Written as the condition to pass, so that NaN, for which the comparison is false, is refused
  // too; isfinite() stops infinity.
  if (bandwidth >= narrowest && std::isfinite(bandwidth)) return;
  BOOST_THROW_EXCEPTION(QXAPIException(
      "Unusable value " + formatParamNumber(bandwidth) + " of the module parameter /bandwidth: with " +
      "/bandwidthcontrol 1 (fixed) it takes a finite bandwidth of " + formatParamNumber(narrowest) + " Hz or more."));
}

}  // namespace

void DemodulatorsMastermind::setMode(int64_t mode) {
  // The new mode object is complete before anything is replaced. If the bandwidth check, the
  // device access or an unknown mode throws, impl_ and mode_ still describe the mode in use.
  std::unique_ptr<Impl> made;
  auto const chosen = static_cast<Bandwidth>(mode);
  switch (chosen) {
    case Bandwidth::Manual:
      made = std::make_unique<ManualModeImpl>(parameters, demodulators_, session);
      break;
    case Bandwidth::Fixed:
      // In the other modes setBandwidth() stores a value unchecked, so it is checked here, before
      // the fixed mode writes it to a device.
      checkFixedBandwidth(settings_.bandwidth);
      made = std::make_unique<FixedModeImpl>(configuration, parameters, settings_, demodulators_, session);
      break;
    case Bandwidth::Auto:
      made = std::make_unique<AutoModeImpl>(configuration, parameters, settings_, demodulators_, session);
      break;
    default:
      BOOST_THROW_EXCEPTION(Exception("Unsupported bandwidth mode."));
  }
  // After the swap the previous mode object sits in made and is destroyed on return.
  impl_.swap(made);
  mode_ = chosen;
}

bool DemodulatorsMastermind::setBandwidth(double value) {
  // Checked before it is stored, so a refused value leaves the setting and the filters as they
  // were.
  if (mode_ == Bandwidth::Fixed) checkFixedBandwidth(value);
  settings_.bandwidth = value;
  return impl_->onChangeBandwidth();
}
bool DemodulatorsMastermind::setOrder(int64_t value) {
  settings_.order = value;
  return impl_->onChangeOrder();
}
bool DemodulatorsMastermind::setOmegaSupression(double value) {
  settings_.omegaSuppression = value;
  return impl_->onChangeOmegaSuppression();
}
bool DemodulatorsMastermind::setBandwidthOverlap(bool value) {
  settings_.bandwidthOverlap = value;
  return impl_->onChangeBandwidthOverlap();
}
bool DemodulatorsMastermind::setMaxBandwidth(double value) {
  settings_.maxBandwidth = value;
  return impl_->onChangeMaxBandwidth();
}

void DemodulatorsMastermind::addDemodulator(DeviceSerial const& serial, DemodulatorIndex index) {
  // Adding a demodulator that is already in the set changes nothing and notifies nobody; this
  // matters in fixed mode, where a notification writes to the demodulators again.
  if (demodulators_.emplace(serial, index).second) impl_->onChangeDemodulators();
}

void DemodulatorsMastermind::removeDemodulator(DeviceSerial const& serial, DemodulatorIndex index) {
  if (demodulators_.erase(DemodulatorKey(serial, index)) != 0) impl_->onChangeDemodulators();
}

void DemodulatorsMastermind::clearDemodulators() {
  // An empty set returns early, for the same reason.
  if (demodulators_.empty()) return;
  demodulators_.clear();
  impl_->onChangeDemodulators();
}

// The centre frequency is NaN until a grid point names one or switches the RF mode to 0.
CenterFrequencyTracker::CenterFrequencyTracker(ConstSweeperParameters const& configuration,
                                               SweeperParameters& parameters)
    : configuration(configuration),
      centerFrequency_(kUnknown),
      subscription(parameters.subscribeToGridPointIndex([this](uint64_t index) { onChangeGridNode(index); },
                                                        EvalGroup::Default)) {}

// A centre frequency in the grid settings comes first, then RF mode 0, which means a centre of 0.
// A grid point with neither keeps the earlier value, and an index beyond the sequence is ignored.
void CenterFrequencyTracker::onChangeGridNode(uint64_t index) {
  if (index >= configuration.gridSequence.size()) return;
  auto const& settings = configuration.gridSequence[index];
  for (auto const& [path, value] : settings) {
    if (CenterFrequencyPath::match(path)) {
      centerFrequency_ = std::get<double>(value);
      return;
    }
  }
  // A second loop, because the settings may list the RF mode before the centre frequency; a single
  // pass would then stop at 0 and miss it.
  for (auto const& [path, value] : settings) {
    if (RfModePath::match(path) && std::get<int64_t>(value) == 0) {
      centerFrequency_ = 0.0;
      return;
    }
  }
}

}  // namespace tolva::detail
