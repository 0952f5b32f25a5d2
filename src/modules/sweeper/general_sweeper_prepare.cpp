// The general engine's preparation of a sweep, steps 1 to 12: parameter checks, the instruments' channels,
// the grid-node subscriptions, the set mode, the filter order and bandwidth control, and the read-back of the
// demodulators. Steps 13 to 24 are in general_sweeper_plan.cpp.

#include <algorithm>
#include <cmath>
#include <string>

#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/numeric.h"
#include "base/utils/pather.h"
#include "base/utils/regex.h"
#include "modules/framework/demodulator_filter.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweeper_grid.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

// The number of direct children of a device's branch ("demods", "imps", "boxcars").
size_t sweepNodeCount(ClientSession& session, std::string const& device, std::string const& branch) {
  // A name counts only when it is not empty, so a listing that comes back as a single empty string
  // gives 0 channels rather than 1.
  Pather pather("device", device);
  auto const names = session.listNodes(NodePaths(pather.str("/$device$/") + branch + "/"), 0);
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [](auto const& n) { return !n.empty(); }));
}

// The default oscillator of demodulator `index` when the instrument has no readable oscselect node.
uint64_t fallbackOscillator(DeviceFamily family, size_t index) {
  // The table position is the demodulator index and the value is its oscillator. Index 3, for
  // example, gives oscillator 1 on a KX4 and 0 on the other families.
  static constexpr uint64_t kx4[8] = {0, 0, 0, 1, 1, 1, 0, 1};
  static constexpr uint64_t others[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  // Demodulators beyond the eighth have no default of their own: oscillator 0.
  if (index >= 8) return 0;
  return family == DeviceFamily::KX4 ? kx4[index] : others[index];
}

std::string demodFlag(bool value) { return value ? "1" : "0"; }

}  // namespace

// Solves the roll-off of a cascade of equal first-order stages for the ratio of stage corner to
// signal frequency. With 40 dB and order 4, the power is 10^(40/40) = 10, less 1 is 9, its root is
// 3, and the result is 1/3: the corner must sit at a third of the frequency to be suppressed.
// Reads effectiveOrder, so prepareFilters has to set that first.
double GeneralSweeper::omegaRatio() const {
  // Zero, negative and NaN suppression mean no demand. The huge ratio then makes the derived
  // bandwidth limit so large that other limits decide.
  if (!(settings.omegaSuppression > 0.0)) return 1e9;
  return 1.0 / std::sqrt(std::pow(10.0, settings.omegaSuppression / (10.0 * static_cast<double>(effectiveOrder))) - 1.0);
}

// Throws at the first violation, so the order of the checks decides which message the user sees
// when several settings are wrong.
void GeneralSweeper::checkSweepSettings() const {
  if (deviceParam->getString().empty()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Device has not been set. The parameter 'device' must be set to a device ID "
                                         "in order for the sweeper module to work."));
  }
  if (settings.start >= settings.stop) {
    BOOST_THROW_EXCEPTION(QXAPIException("Sweep start value must be smaller than the stop value."));
  }
  // A NaN passes the comparison above and the parameters' clamps; a grid between huge ends overflows.
  auto const finiteGrid = [this] {
    if (!std::isfinite(settings.start) || !std::isfinite(settings.stop) || settings.sampleCount < 2) return false;
    // The grid is really built, with the mapping in use, because finite ends alone do not prove
    // that the points between them are finite.
    auto const values = settings.mapping() == SweepXMapping::logarithmic
                            ? makeLogarithmicGrid(settings.start, settings.stop, settings.sampleCount)
                            : makeLinearGrid(settings.start, settings.stop, settings.sampleCount);
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  // The count is tested here as well, so that a sweep with too few samples reaches its own message
  // below instead of being reported as not finite.
  if (settings.sampleCount >= 2 && !finiteGrid()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Sweep start and stop values must be finite."));
  }
  if (settings.sampleCount < 2) {
    BOOST_THROW_EXCEPTION(QXAPIException("At least two samples must be recorded in a sweep."));
  }
  // The negated comparison also catches NaN, for which a plain "less than zero" would be false;
  // the second test rejects infinity.
  if (!(settings.settlingTime >= 0.0) || !std::isfinite(settings.settlingTime)) {
    BOOST_THROW_EXCEPTION(QXAPIException("Sweep settling time must be equal or larger zero."));
  }
}

// Sizes the channel lists from the instrument's node tree and clears what an earlier run left in
// them. The later steps loop over these lists, so this has to come before them. An impedance
// channel's subscribed flag is not touched here.
void GeneralSweeper::takeChannelInventory() {
  for (auto& device : devices) {
    device.demods.resize(sweepNodeCount(session(), device.name, "demods"));
    for (auto& demod : device.demods) reset(demod);
    device.imps.resize(sweepNodeCount(session(), device.name, "imps"));
    for (auto& imp : device.imps) {
      imp.enabled = false;
      imp.active = false;
      // NaN marks the rate as not read yet; readImpedanceChannels fills it in for subscribed
      // channels.
      imp.rate = std::numeric_limits<double>::quiet_NaN();
      imp.demodIndex = 0;
    }
    device.boxcars.resize(sweepNodeCount(session(), device.name, "boxcars"));
    for (auto& boxcar : device.boxcars) boxcar.enabled = false;
  }
}

// A device needs the grid node's own stream in two cases: a TQAWG whose oscillator is swept, or a
// sweep with the sinc filter enabled. Other devices are skipped and their gridPath stays as it
// was.
void GeneralSweeper::subscribeGridNodes() {
  for (auto& device : devices) {
    if (gridIsOscillator && device.family == DeviceFamily::TQAWG) {
      TOLVA_LOG(status) << "Device is an TQAWG.";
    } else if (!settings.sincFilter) {
      continue;
    }
    if (gridNode.empty()) {
      TOLVA_LOG(warning) << "Tried to subscribe to an empty grid node.";
      // The grid node is common to the devices, so an empty one ends the whole loop instead of
      // skipping one device.
      return;
    }
    Pather pather("device", device.name);
    pather.arg("grid", gridNode);
    device.gridPath = pather.str("/$device$/$grid$");
    subscribeSignal(device.gridPath, true);
  }
}

// Records which oscillator drives each demodulator and marks those that follow the swept one.
// Relies on fastMode and gridOscIndex, which decideSetMode sets before the call. Outside fast mode
// no demodulator becomes active here.
void GeneralSweeper::readDemodulatorOscillators(DeviceProp& device) {
  Pather pather("device", device.name);
  try {
    for (size_t i = 0; i < device.demods.size(); ++i) {
      pather.arg("demod", std::to_string(i));
      auto const oscSelect = session().getInt(pather.str("/$device$/demods/$demod$/oscselect"));
      auto& demod = device.demods[i];
      demod.oscSelect = static_cast<uint64_t>(oscSelect);
      demod.active = fastMode && oscSelect == gridOscIndex;
      // An active demodulator makes the device active only if it is also subscribed; decideSetMode
      // uses the device flag to judge whether fast mode is worthwhile.
      if (demod.active && demod.subscribed) device.active = true;
    }
  } catch (QXAPIException const&) {
    if (device.family != DeviceFamily::KX4) {
      TOLVA_LOG(error) << "All newer devices should have a valid oscselect node for the demodulators.";
    }
    // One failed read sends the whole device through the defaults, overwriting entries already
    // read. The default table decides who is active, while the recorded oscillator is the swept
    // one for each demodulator.
    for (size_t i = 0; i < device.demods.size(); ++i) {
      auto& demod = device.demods[i];
      demod.oscSelect = static_cast<uint64_t>(gridOscIndex);
      demod.active = fastMode && static_cast<int64_t>(fallbackOscillator(device.family, i)) == gridOscIndex;
      if (demod.active && demod.subscribed) device.active = true;
    }
  }
}

// Links impedance channels to the demodulators that measure their voltage and current. It compares
// against demod.oscSelect, so readDemodulatorOscillators has to run first for the same device.
void GeneralSweeper::readImpedanceChannels(DeviceProp& device) {
  Pather pather("device", device.name);
  twoTerminal = false;
  try {
    for (size_t k = 0; k < device.imps.size(); ++k) {
      pather.arg("imp", std::to_string(k));
      auto& imp = device.imps[k];
      imp.enabled = session().getInt(pather.str("/$device$/imps/$imp$/enable")) == 1;
      // For an unsubscribed channel only the enable state is refreshed; its demodulators must not
      // be claimed for the sweep.
      if (!imp.subscribed) continue;
      auto const impOsc = session().getInt(pather.str("/$device$/imps/$imp$/demod/oscselect"));
      auto const v = session().getInt(pather.str("/$device$/imps/$imp$/voltage/demodselect"));
      auto const c = session().getInt(pather.str("/$device$/imps/$imp$/current/demodselect"));
      auto const mode = session().getInt(pather.str("/$device$/imps/$imp$/mode"));
      if (mode == 1) twoTerminal = true;
      auto const demodCount = static_cast<int64_t>(device.demods.size());
      bool vMatch = false;
      // The voltage demodulator takes part only in mode 0. The range check protects the index,
      // since the instrument's value may name no existing demodulator.
      if (mode == 0 && v >= 0 && v < demodCount) {
        auto& demod = device.demods[static_cast<size_t>(v)];
        vMatch = fastMode && static_cast<uint64_t>(impOsc) == demod.oscSelect;
        // Combined with the earlier value, because the demodulator may already be active through
        // its own oscillator or another impedance channel.
        demod.active = demod.active || vMatch;
        demod.usedByImpedance = true;
        device.active = true;
      }
      bool cMatch = false;
      if (c >= 0 && c < demodCount) {
        auto& demod = device.demods[static_cast<size_t>(c)];
        cMatch = fastMode && static_cast<uint64_t>(impOsc) == demod.oscSelect;
        demod.active = demod.active || cMatch;
        demod.usedByImpedance = true;
        device.active = true;
      }
      // In mode 0 both the current and the voltage demodulator must follow the channel's
      // oscillator; in other modes the current one suffices.
      imp.active = cMatch && (mode != 0 || vMatch);
      imp.rate = session().getDouble(pather.str("/$device$/imps/$imp$/demod/rate"));
      // Kept as read; a negative index names no demodulator either.
      imp.demodIndex = c < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(c);
    }
  } catch (QXAPIException const&) {
    // A failed read ends the loop, so the channels after it keep the values they had on entry.
    TOLVA_LOG(warning) << "Cannot access impedance registers.";
  }
}

// Chooses between fast mode, possible when the grid node is an oscillator, and the slower
// synchronous mode. Returns whether any demodulator takes part in the sweep, which is independent
// of the mode chosen.
bool GeneralSweeper::decideSetMode() {
  fastMode = boost::regex_match(gridNode, isOscs);
  for (auto& device : devices) {
    device.active = false;
    if (fastMode) {
      std::vector<std::string> parts;
      // A node such as "oscs/1/freq" splits into three parts, and the middle one is the oscillator
      // index, here 1. Compression makes repeated slashes count as one separator.
      boost::algorithm::split(parts, gridNode, [](char c) { return c == '/'; }, boost::algorithm::token_compress_on);
      bool found = false;
      if (parts.size() >= 3 && !parts[1].empty()) {
        try {
          gridOscIndex = boost::lexical_cast<int64_t>(parts[1]);
          // lexical_cast also accepts a leading sign, so text such as "+1" converts but does not
          // count as a found index.
          found = parts[1].find_first_not_of("0123456789") == std::string::npos;
        } catch (boost::bad_lexical_cast const&) {
          found = false;
        }
      }
      if (found) {
        TOLVA_LOG(debug) << "Oscillator index " << gridOscIndex << " for path " << gridNode;
      } else {
        TOLVA_LOG(warning) << "Oscillator index not found for path " << gridNode;
      }
    }
    readDemodulatorOscillators(device);
    readImpedanceChannels(device);
  }
  if (!fastMode) {
    TOLVA_LOG(status) << "Sweeper will run in slower synchronous set mode "
                      << "as sweep parameter is not a oscillator frequency.";
  } else if (std::none_of(devices.begin(), devices.end(), [](DeviceProp const& d) { return d.active; })) {
    // With no active device nothing would follow the swept oscillator. This must be settled before
    // prepareFilters, which picks its writes by fastMode.
    fastMode = false;
    TOLVA_LOG(warning) << "Sweeper will run in slower synchronous set mode. "
                       << "Enable controlled demodulators to get fast mode.";
  }
  bool anyActiveDemod = false;
  for (auto& device : devices) {
    auto const first = std::find_if(device.demods.begin(), device.demods.end(), &GeneralSweeper::activeForSweep);
    if (first == device.demods.end()) continue;
    anyActiveDemod = true;
    // Detection runs while the minimum is still zero, so the first usable result serves the
    // remaining devices too. Manual control skips it.
    if (floatEqual(minTimeConstant, 0.0) && settings.control() != BandwidthControl::Manual) {
      minTimeConstant = detectMinTc(static_cast<unsigned long>(first - device.demods.begin()));
    }
  }
  return anyActiveDemod;
}

GeneralSweeper::FilterPlan GeneralSweeper::prepareFilters(bool anyActiveDemod) {
  // Step 9: the filter order.
  int64_t order = settings.order;
  // Order 0 asks for the instrument's own setting. The first participating demodulator is
  // consulted and no other, even if it reports 0; the order is then 4, as it is when none takes
  // part.
  if (order == 0) {
    order = 4;
    bool looked = false;
    for (auto& device : devices) {
      for (size_t i = 0; i < device.demods.size() && !looked; ++i) {
        if (!activeForSweep(device.demods[i])) continue;
        looked = true;
        Pather pather("device", device.name);
        pather.arg("demod", std::to_string(i));
        auto const read = session().getInt(pather.str("/$device$/demods/$demod$/order"));
        if (read != 0) order = read;
      }
      if (looked) break;
    }
  }
  if (order < 0) BOOST_THROW_EXCEPTION(QXAPIException("Order must be larger than zero."));
  // The filter model knows orders up to 8: a larger one read from an instrument is refused before any write.
  if (order > 8) BOOST_THROW_EXCEPTION(QXAPIException("Illegal order for demodulator."));
  (void)anyActiveDemod;

  // Step 10: auto-range suppression and the settling factor.
  if (fastMode) {
    for (auto& device : devices) {
      if (!device.imps.empty()) suppressAutoRange(device, 0);
    }
  }
  // Must precede applyBandwidthControl, which builds its filter model and omegaRatio from this
  // member.
  effectiveOrder = static_cast<uint64_t>(order);
  FilterPlan plan;
  // The factor is a settling time in units of the time constant. Manual control may replace it
  // with a value based on the instrument's own filter orders.
  plan.settlingFactor = DemodulatorFilter(effectiveOrder).inaccuracy2tc(settings.settlingInaccuracy);

  applyBandwidthControl(plan);
  readBackDemodulators(plan);
  return plan;
}

// The branch order matters: fast mode without manual control comes first and touches just order
// and rate, manual control adopts what the instrument has, and the rest derive a time constant
// from the bandwidth and write it.
void GeneralSweeper::applyBandwidthControl(FilterPlan& plan) {
  auto const bwc = settings.control();
  DemodulatorFilter const filter(effectiveOrder);
  double const r = omegaRatio();
  // Visits the inactive demodulators too, with device and demod already filled into the path. A
  // body that writes to the instrument must therefore test activeForSweep itself.
  auto forActive = [this](auto&& body) {
    for (auto& device : devices) {
      Pather pather("device", device.name);
      for (size_t i = 0; i < device.demods.size(); ++i) {
        pather.arg("demod", std::to_string(i));
        body(device, device.demods[i], pather);
      }
    }
  };
  auto const applyTimeConstant = [&] {
    // The bandwidth is read when the lambda is called, so a branch that changes settings.bandwidth
    // must do so before calling it.
    double const tc = filter.nebw2tc(settings.bandwidth);
    forActive([&](DeviceProp&, DemodInfo& demod, Pather& pather) {
      if (activeForSweep(demod)) {
        session().setInt(pather.str("/$device$/demods/$demod$/order"), static_cast<int64_t>(effectiveOrder));
        session().setDouble(pather.str("/$device$/demods/$demod$/timeconstant"), tc);
      }
      demod.rate = session().getDouble(pather.str("/$device$/demods/$demod$/rate"));
      demod.order = effectiveOrder;
    });
  };
  auto const oscFrequency = [this](DeviceProp const& device, DemodInfo const& demod) {
    Pather pather("device", device.name);
    pather.arg("osc", std::to_string(demod.oscSelect));
    return session().getDouble(pather.str("/$device$/oscs/$osc$/freq"));
  };

  if (fastMode && bwc != BandwidthControl::Manual) {
    bool usable = false;
    forActive([&](DeviceProp&, DemodInfo& demod, Pather& pather) {
      if (activeForSweep(demod)) {
        session().setInt(pather.str("/$device$/demods/$demod$/order"), static_cast<int64_t>(effectiveOrder));
      }
      demod.rate = session().getDouble(pather.str("/$device$/demods/$demod$/rate"));
      demod.order = effectiveOrder;
      if (activeForSweep(demod) && demod.rate > 0.01) usable = true;
    });
    // One participating rate above 0.01 is enough to leave the others alone. Rates of 0 and 0.005
    // both become 200, whereas 0 and 100 stay as they are.
    if (!usable) {
      TOLVA_LOG(warning) << "All subscribed demodulator sampling rates are smaller than 10mHz. "
                         << "Will force higher value.";
      forActive([&](DeviceProp&, DemodInfo& demod, Pather& pather) {
        if (!activeForSweep(demod)) return;
        session().setDouble(pather.str("/$device$/demods/$demod$/rate"), 200.0);
        demod.rate = 200.0;
      });
    }
  } else if (bwc == BandwidthControl::Manual) {
    double maxTc = minTimeConstant;
    uint64_t orderOfMax = effectiveOrder;
    double maxSettle = 0.0;
    forActive([&](DeviceProp&, DemodInfo& demod, Pather& pather) {
      if (activeForSweep(demod)) {
        double const tc = session().getDouble(pather.str("/$device$/demods/$demod$/timeconstant"));
        double const rate = session().getDouble(pather.str("/$device$/demods/$demod$/rate"));
        auto const o = session().getInt(pather.str("/$device$/demods/$demod$/order"));
        if (o < 0 || o > 8) BOOST_THROW_EXCEPTION(QXAPIException("Illegal order for demodulator."));
        double const f = DemodulatorFilter(static_cast<uint64_t>(o)).inaccuracy2tc(settings.settlingInaccuracy);
        // The slowest filter sets the factor, judged by factor times time constant. With 10 x 0.1
        // = 1.0 and 7 x 0.2 = 1.4, the factor becomes 7, though 10 is larger. This test and the
        // next compare with the previous maxima, so they must stand before the updates.
        if (maxSettle < f * tc) plan.settlingFactor = f;
        if (tc > maxTc) orderOfMax = static_cast<uint64_t>(o);
        maxSettle = std::max(f * tc, maxSettle);
        maxTc = std::max(tc, maxTc);
        demod.rate = rate;
      }
      if (!floatEqual(settings.settlingTc, plan.settlingFactor)) {
        settings.settlingTc = plan.settlingFactor;
        settlingTcParam->set(settings.settlingTc);
      }
    });
    if (floatEqual(maxTc, 0.0)) {
      TOLVA_LOG(error) << "Timeconstant is zero. This condition is illegal and could "
                       << "only be triggered if no demodulator is subscribed.";
    }
    // Reports the bandwidth of the longest time constant found, using that demodulator's order.
    // Nothing is written to the instrument's filters in this branch.
    settings.bandwidth = DemodulatorFilter(orderOfMax).tc2nebw(maxTc);
  } else if (settings.bandwidth <= 0.0 || bwc == BandwidthControl::Auto) {
    // Upper limit and starting value; each demodulator below can only lower it, and the one result
    // is shared by them all.
    settings.bandwidth = 2000.0;
    forActive([&](DeviceProp& device, DemodInfo& demod, Pather& pather) {
      if (!activeForSweep(demod)) return;
      double const f = oscFrequency(device, demod);
      if (!(f > 0.0)) return;
      // r times f is the corner of a single stage, which is converted to the cascade's 3 dB
      // bandwidth and then to noise bandwidth. With r = 1/3 and f = 300 the stage corner is 100.
      double candidate = filter.bw3dB2nebw(r * f * filter.factor3dB());
      bool sinc = false;
      if (demod.usedByImpedance) {
        // A demodulator used by an impedance channel keeps its sinc setting: it is read and
        // respected, not written.
        sinc = session().getInt(pather.str("/$device$/demods/$demod$/sinc")) == 1;
        demod.sinc = sinc;
        if (sinc) candidate = std::min(50.0, f);
      } else {
        sinc = settings.sincFilter && f < 50.0;
        // With sinc on, the bandwidth follows the signal frequency up to 50: 20 gives 20, and 80
        // gives 50.
        if (sinc) candidate = std::min(50.0, f);
        demod.sinc = sinc;
        session().setInt(pather.str("/$device$/demods/$demod$/sinc"), sinc ? 1 : 0);
      }
      settings.bandwidth = std::min(settings.bandwidth, candidate);
    });
    applyTimeConstant();
  } else if (bwc == BandwidthControl::Fixed) {
    forActive([&](DeviceProp& device, DemodInfo& demod, Pather& pather) {
      if (!activeForSweep(demod)) return;
      double const f = oscFrequency(device, demod);
      if (!(f > 0.0)) return;
      if (demod.usedByImpedance) {
        demod.sinc = session().getInt(pather.str("/$device$/demods/$demod$/sinc")) == 1;
      } else {
        // The fixed bandwidth is kept. Sinc is switched on only where that bandwidth is wider than
        // the requested suppression would allow at this frequency.
        bool const sinc = settings.sincFilter && settings.bandwidth > filter.bw3dB2nebw(r * f * filter.factor3dB());
        demod.sinc = sinc;
        session().setInt(pather.str("/$device$/demods/$demod$/sinc"), sinc ? 1 : 0);
      }
    });
    applyTimeConstant();
  } else {
    applyTimeConstant();
  }
}

// Takes over the settings the instrument now reports, not those requested, so it has to follow
// applyBandwidthControl. The rate is not read again; it comes from that step.
void GeneralSweeper::readBackDemodulators(FilterPlan& plan) {
  auto const bwc = settings.control();
  TOLVA_LOG(debug) << "Sweep fast: " << demodFlag(fastMode) << ", bandwidth control: " << static_cast<int64_t>(bwc)
                   << ", bw: " << settings.bandwidth;
  sincActive = false;
  for (auto& device : devices) {
    Pather pather("device", device.name);
    for (size_t i = 0; i < device.demods.size(); ++i) {
      auto& demod = device.demods[i];
      pather.arg("demod", std::to_string(i));
      if (activeForSweep(demod)) {
        double const tc = session().getDouble(pather.str("/$device$/demods/$demod$/timeconstant"));
        auto const o = session().getInt(pather.str("/$device$/demods/$demod$/order"));
        auto const h = session().getInt(pather.str("/$device$/demods/$demod$/harmonic"));
        auto const s = session().getInt(pather.str("/$device$/demods/$demod$/sinc"));
        if (o < 0 || o > 8) BOOST_THROW_EXCEPTION(QXAPIException("Illegal order for demodulator."));
        demod.timeConstant = tc;
        demod.bandwidth = DemodulatorFilter(static_cast<uint64_t>(o)).tc2nebw(tc);
        demod.sinc = s == 1;
        demod.harmonic = static_cast<uint64_t>(std::max<int64_t>(h, 0));
        demod.order = static_cast<uint64_t>(o);
        if (bwc != BandwidthControl::Manual && fastMode) {
          // Fast mode without manual control runs with sinc off, whatever was read just before, so
          // both the node and the record are cleared.
          session().setInt(pather.str("/$device$/demods/$demod$/sinc"), 0);
          demod.sinc = false;
        } else {
          if (s != 0) plan.sincSeen = true;
          if (demod.active && plan.sincSeen) sincActive = true;
        }
        // Collects the lowest harmonic among the participating demodulators; negative readings
        // have already been raised to 0.
        if (demod.harmonic < plan.minHarmonic) {
          plan.minHarmonic = demod.harmonic;
          plan.harmonicLowered = true;
        }
        plan.minRate = std::min(demod.rate, plan.minRate);
      }
      TOLVA_LOG(debug) << "D" << i << " " << device.name << ": subscribed=" << demodFlag(demod.subscribed)
                       << ", active=" << demodFlag(demod.active) << ", sinc=" << demodFlag(demod.sinc)
                       << ", harm=" << demod.harmonic << ", order=" << demod.order << ", rate=" << demod.rate
                       << ", tc=" << demod.timeConstant;
    }
  }
}

}  // namespace tolva::detail
