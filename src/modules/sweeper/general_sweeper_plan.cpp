// The general engine's preparation of a sweep, steps 13 to 24 (the per-point plan and the start state), its
// entry resetState, and the helpers the preparation and the run loop share.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/clock.h"
#include "base/utils/numeric.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/pather.h"
#include "device/hw_time_constant.h"
#include "modules/framework/demodulator_filter.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweeper_grid.h"
#include "nodes/event/event_access.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/vector/core_vector_data.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {
// Upper bound on the polls that startRecording makes in slow mode; the first empty event ends them
// sooner.
constexpr int kSlowModeStartPolls = 10;

template <class T>
void reverseList(std::vector<T>& list) {
  std::reverse(list.begin(), list.end());
}

// n entries become 2n: forward, then backward, the turning point twice.
template <class T>
void extendBidirectional(std::vector<T>& list) {
  // Taken before the list grows, so the index below stays within the forward half: {1, 2, 3}
  // becomes {1, 2, 3, 3, 2, 1}.
  auto const n = list.size();
  list.reserve(2 * n);
  for (size_t k = 0; k < n; ++k) list.push_back(list[n - 1 - k]);
}
}  // namespace

// Prepares a whole sweep from the current settings. The steps build on each other: decideSetMode
// tells whether a demodulator is active, prepareFilters needs that answer, and planPoints needs
// both results.
void GeneralSweeper::resetState() {
  TOLVA_LOG(debug) << "Sweep execute, averaging " << settings.averagingSample << " samples " << settings.averagingTime
                   << " s or " << settings.averagingTc << " x tc, settling " << settings.settlingTime << "s or "
                   << settings.settlingTc << " x tc (" << settings.settlingInaccuracy << ")";
  checkSweepSettings();
  takeChannelInventory();
  subscribeGridNodes();
  bool const anyActiveDemod = decideSetMode();
  auto const plan = prepareFilters(anyActiveDemod);
  planPoints(plan, anyActiveDemod);
  publishProgress();
}

// Fills parallel lists with one entry per grid point, in which the same index means the same
// point. They are built in grid order, corrected for one-period measurement, put into scan order,
// and then used to start the first point.
void GeneralSweeper::planPoints(FilterPlan const& plan, bool anyActiveDemod) {
  // Step 13: the widest bandwidth of each filter order.
  std::vector<double> maxBandwidthPerOrder(8);
  for (uint64_t k = 1; k <= 8; ++k) {
    // The shortest time constant gives the widest bandwidth. Order k is stored at index k - 1; the
    // setting's own maximum counts under auto control alone.
    double bw = DemodulatorFilter(k).tc2nebw(minTimeConstant);
    if (settings.control() == BandwidthControl::Auto) bw = std::min(bw, settings.maxBandwidth);
    maxBandwidthPerOrder[k - 1] = bw;
  }

  // Step 14: the grid.
  for (auto* list : {&grid, &pointBandwidths, &pointTimeConstants, &pointAveragingTcs, &pointSettlingTimes}) {
    list->clear();
  }
  pointSinc.clear();
  pointOnePeriod.clear();
  // The handlers switch to linear when an end is zero or negative, so the logarithmic grid is not
  // asked to span such values.
  if (settings.mapping() == SweepXMapping::logarithmic) {
    grid = makeLogarithmicGrid(settings.start, settings.stop, settings.sampleCount);
    settings.logAutoBandwidth = settings.control() == BandwidthControl::Auto;
  } else {
    grid = makeLinearGrid(settings.start, settings.stop, settings.sampleCount);
    settings.logAutoBandwidth = false;
  }

  // Step 15: boxcars.
  double const r = omegaRatio();
  double boxcarSettle = 0.0;
  bool boxcarOnGrid = false;
  double boxcarPeriods = 0.0;
  // One failed read ends the whole boxcar step; waits found until then still count in the plan.
  try {
    for (auto& device : devices) {
      Pather pather("device", device.name);
      for (size_t b = 0; b < device.boxcars.size(); ++b) {
        if (!device.boxcars[b].subscribed) continue;
        pather.arg("boxcar", std::to_string(b));
        bool const enabled = session().getInt(pather.str("/$device$/boxcars/$boxcar$/enable")) == 1;
        auto const periods = session().getInt(pather.str("/$device$/boxcars/$boxcar$/periods"));
        auto const osc = session().getInt(pather.str("/$device$/boxcars/$boxcar$/oscselect"));
        pather.arg("osc", std::to_string(osc));
        double const f = session().getDouble(pather.str("/$device$/oscs/$osc$/freq"));
        // The swept oscillator has a different frequency at each point, so its periods are kept
        // and turned into a wait per point in step 17.
        if (fastMode && osc == gridOscIndex) {
          boxcarOnGrid = true;
          boxcarPeriods = static_cast<double>(periods);
        } else if (f > 0.0) {
          // Two full averaging windows of the slowest boxcar: 100 periods at 1 kHz need 0.2 s. The
          // test on f keeps a stopped oscillator out of the division.
          boxcarSettle = std::max(2.0 * static_cast<double>(periods) / f, boxcarSettle);
        }
        // A disabled boxcar is reported but has already been counted in the wait.
        if (!enabled) TOLVA_LOG(warning) << "Boxcar " << b << " is subscribed but not enabled.";
      }
    }
  } catch (QXAPIException const&) {
    TOLVA_LOG(warning) << "Cannot access boxcar registers.";
  }

  // Step 16: overhead per point, the time-constant converter, the sinc period of the slow mode.
  sweepTimeEstimate = 0.0;
  averagingRate = anyActiveDemod ? plan.minRate : 0.0;
  if (anyActiveDemod) {
    // The time to collect the requested samples at the slowest rate: 10 samples at 1000 per second
    // take 0.01 s.
    pointOverhead = static_cast<double>(settings.averagingSample) / plan.minRate;
  } else {
    // Without a demodulator there is no rate to compute from, so fixed figures are used: fast mode
    // with fixed control gives 0.015 + 0.006 = 0.021 s per point.
    double const extra = settings.control() == BandwidthControl::Manual  ? 0.005
                         : settings.control() == BandwidthControl::Fixed ? 0.006
                         : settings.control() == BandwidthControl::Auto  ? 0.007
                                                                         : 0.0;
    pointOverhead = (fastMode ? 0.015 : 0.1) + extra;
  }
  // The first device's family is used for the time constants of all devices.
  HwTimeConstant const converter(devices.empty() ? DeviceFamily::VTR : devices.front().family);
  double sincPeriod = 0.0;
  // In slow mode one period is used for all points, the longest among the sinc demodulators: 100
  // Hz at harmonic 2 gives 5 ms. In fast mode it stays 0 and the point's own period is used.
  if (!fastMode) {
    for (auto& device : devices) {
      Pather pather("device", device.name);
      for (size_t i = 0; i < device.demods.size(); ++i) {
        auto const& demod = device.demods[i];
        if (!demod.subscribed || !demod.sinc) continue;
        pather.arg("demod", std::to_string(i));
        auto const osc = session().getInt(pather.str("/$device$/demods/$demod$/oscselect"));
        auto const h = session().getInt(pather.str("/$device$/demods/$demod$/harmonic"));
        pather.arg("osc", std::to_string(osc));
        double const f = session().getDouble(pather.str("/$device$/oscs/$osc$/freq"));
        if (f > 0.0) sincPeriod = std::max(1.0 / (f * static_cast<double>(h)), sincPeriod);
      }
    }
  }

  // Step 17: the plan of every point.
  double const hf = plan.harmonicLowered ? static_cast<double>(plan.minHarmonic) : 1.0;
  DemodulatorFilter const filter(effectiveOrder);
  for (size_t i = 0; i < settings.sampleCount; ++i) {
    bool sinc = fastMode && plan.sincSeen;
    double bw = settings.bandwidth;
    // The frequency that the filters have to deal with: the grid value, scaled by the smallest
    // harmonic when the plan says that harmonic lowers it.
    double const f = grid[i] * hf;
    if (fastMode && settings.control() == BandwidthControl::Fixed) {
      // Turns the sinc filter on where the fixed bandwidth is wider than the one derived from the
      // point's frequency. Zero is excluded because it has no period to average over.
      if (settings.sincFilter && !floatEqual(f, 0.0) && filter.bw3dB2nebw(r * f * filter.factor3dB()) < bw) {
        sinc = true;
      }
    } else if (fastMode && settings.control() == BandwidthControl::Auto) {
      // Under auto control the bandwidth grows in proportion to the frequency; the branches below
      // replace or narrow it.
      bw = filter.bw3dB2nebw(r * f * filter.factor3dB());
      if (settings.sincFilter && f < 50.0) {
        // At low frequencies the sinc filter allows a bandwidth as wide as the frequency itself:
        // 20 Hz gives 20.
        bw = std::min(50.0, f);
        sinc = true;
      } else if (!settings.bandwidthOverlap) {
        // Without overlap a point gets at most half the distance to its predecessor, times the
        // smallest harmonic: 100 followed by 110 allows 5 at harmonic 1. The first point has no
        // predecessor and uses the distance to the second.
        double const spacing = i > 0 ? grid[i] - grid[i - 1] : grid[1] - grid[0];
        bw = std::min(bw, spacing * 0.5 * static_cast<double>(plan.minHarmonic));
      }
    }
    // at() throws for an effective order outside 1 to 8, where plain indexing would read beyond
    // the table.
    double const m = maxBandwidthPerOrder.at(effectiveOrder - 1);
    // The time constant goes through the converter and back, and the bandwidth is then computed
    // from the result. The two lists therefore describe the same filter, which may differ from the
    // requested one.
    double const tc = converter.eps2tc(converter.tc2eps(filter.nebw2tc(std::min(m, bw))));
    pointBandwidths.push_back(filter.tc2nebw(tc));
    pointTimeConstants.push_back(tc);
    // A zero frequency gets a period of 0, which adds no wait, instead of a division by zero.
    double const period = floatEqual(f, 0.0) ? 0.0 : 1.0 / f;
    // Averaging lasts at least one sinc period: at 20 Hz with a time constant of 0.01 s it is
    // based on 0.05 s.
    double const averagingTc = anyActiveDemod ? std::max(sinc ? period : sincPeriod, tc) : 0.0;
    pointAveragingTcs.push_back(averagingTc);
    double const boxcarWait = boxcarOnGrid ? 2.0 * boxcarPeriods * period : 0.0;
    // The longest wait counts, not the sum, because everything settles at the same time.
    double settle = std::max({boxcarWait, boxcarSettle, settings.settlingTime});
    // A time constant of 0.01 s, a factor of 10 and a sinc filter at 20 Hz give 0.1 + 2 * 0.05 =
    // 0.2 s.
    if (anyActiveDemod) settle = std::max(settle, tc * plan.settlingFactor + 2.0 * (sinc ? period : sincPeriod));
    pointSettlingTimes.push_back(settle);
    pointSinc.push_back(sinc ? 1 : 0);
    pointOnePeriod.push_back(0);
    // Collects the parts that differ between points; the constant overhead per point is added at
    // the end of this method.
    sweepTimeEstimate += pointAveragingExtra(i) + settle;
  }

  // Has to run before the scan order is applied. It may change points for one-period measurement,
  // and those changes must be in the lists and in the estimate before both are mirrored or
  // doubled.
  readImpedanceRanges();
  readFrequencyLimits();
  applyScanOrder(plan.settlingFactor);

  // Step 21: sequence and run state.
  createSequenceVector();
  // Read after the scan order, so a bidirectional sweep of 100 samples has 200 points here and in
  // the lists below.
  auto const n = grid.size();
  setTimestamps.assign(n, 0);
  validTimestamps.assign(n, 0);
  skipPoint.assign(n, 0);
  loopsDone = 0;
  phase = 0;
  pointsDone = 0;
  // The first point to measure, which need not be index 0 in a binary scan. prepareFirstPoint
  // reads it, so it must be set before that call.
  gridIndex = sequence.front();
  startedCount = 0;
  lastTriggerBits = 0;
  lastAwgTimestamp = 0;
  // NaN equals no time constant, so none from the previous sweep can pass for the one already set.
  lastSetTimeConstant = kNaN;
  endTimestamp = 0;

  prepareFirstPoint();
  startRecording();

  // Step 24: the AWG and the estimate.
  if (settings.awgControl) restartAwg();
  // n already includes the backward half, so the overhead is added after applyScanOrder has
  // doubled the estimate; adding it earlier would count it twice.
  sweepTimeEstimate = static_cast<double>(n) * pointOverhead + sweepTimeEstimate;
  remainingTime = sweepTimeEstimate;
  // With the AWG in control the clock and the rate factor are not started here.
  if (!settings.awgControl) {
    rateFactor = 1.0;
    sweepStartTime = lastUpdateTime = now();
  }
}

void GeneralSweeper::readImpedanceRanges() {
  fullAutoRange = false;
  // Both flags start true and each channel can clear them, so a single channel whose input
  // selection is 8 or higher turns that input's auto range off for all devices.
  // executeFullAutoRange reads them.
  currentInputAutoRange = true;
  voltageInputAutoRange = true;
  useRangeLimits = false;
  onePeriod = false;
  // Starting value for the search of the smallest rate; a measured rate above it has no effect.
  double minOnePeriodRate = 860000.0;
  try {
    for (auto& device : devices) {
      Pather pather("device", device.name);
      for (size_t k = 0; k < device.imps.size(); ++k) {
        auto const& imp = device.imps[k];
        if (!imp.enabled || !imp.subscribed) continue;
        pather.arg("imp", std::to_string(k));
        auto const autoRange = session().getInt(pather.str("/$device$/imps/$imp$/auto/inputrange"));
        auto const ci = session().getInt(pather.str("/$device$/imps/$imp$/current/inputselect"));
        auto const vi = session().getInt(pather.str("/$device$/imps/$imp$/voltage/inputselect"));
        if (autoRange == 1) fullAutoRange = true;
        // Any nonzero mode needs the frequency limits, but mode 1 alone also asks for the full
        // auto range.
        if (autoRange != 0) useRangeLimits = true;
        currentInputAutoRange = currentInputAutoRange && ci < 8;
        voltageInputAutoRange = voltageInputAutoRange && vi < 8;
        if (session().getInt(pather.str("/$device$/imps/$imp$/oneperiod/enable")) == 1) {
          // A channel whose demodulator index names none has no rate: it does not lower the minimum.
          double const rate = getExactRateForImp(device, k);
          if (!std::isnan(rate)) minOnePeriodRate = std::min(rate, minOnePeriodRate);
          onePeriod = true;
        }
      }
      // Checked after this device's channels, and the flag is kept from device to device: once one
      // has asked for it, the devices after it get these times too.
      if (fastMode && fullAutoRange) {
        TOLVA_LOG(status) << "Found impedance in auto range mode. Will set invalidation time to " << 0.08 << "s.";
        for (char const* node :
             {"/$device$/raw/sigins/0/rangestep/invalidatetime", "/$device$/raw/currins/0/rangestep/invalidatetime",
              "/$device$/raw/sigins/0/rangestep/minacquisitiontime",
              "/$device$/raw/currins/0/rangestep/minacquisitiontime"}) {
          session().setDouble(pather.str(node), 0.08);
        }
      }
    }
    // Called after the last device, when the minimum is final. A failed register read jumps past
    // it, and the plan keeps its ordinary values.
    if (onePeriod) handleOnePeriod(minOnePeriodRate);
  } catch (QXAPIException const&) {
    TOLVA_LOG(warning) << "Cannot access impedance registers.";
  }
}

void GeneralSweeper::readFrequencyLimits() {
  // The limits serve channels with a range mode; without one the previous list is left untouched
  // and no registers are read.
  if (!useRangeLimits || devices.empty()) return;
  frequencyLimits.clear();
  // The first device's table is used for the whole sweep.
  Pather pather("device", devices.front().name);
  pather.arg("terminals", twoTerminal ? "freqlimit2T" : "freqlimit4T");
  try {
    for (int index = 0; index < 8; ++index) {
      pather.arg("index", std::to_string(index));
      double const range = session().getDouble(pather.str("/$device$/system/impedance/$terminals$/$index$/range"));
      double const freq = session().getDouble(pather.str("/$device$/system/impedance/$terminals$/$index$/freq"));
      frequencyLimits.emplace_back(range, freq);
    }
  } catch (QXAPIException const&) {
    TOLVA_LOG(warning) << "Cannot access frequency limit registers. Use Fallback values.";
    if (twoTerminal) {
      // The assignment replaces whatever was read before the failure, so no half-read table
      // remains. Pairs of zeros fill it up to the eight entries that a full read gives.
      frequencyLimits = {{0.01, 1e7}, {0.001, 1e6}, {1e-4, 5e4}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    } else {
      frequencyLimits = {{0.01, 1e7}, {0.001, 1e6}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    }
    TOLVA_LOG(status) << "Sweeper: wrote standard frequency limits.";
  }
}

// All seven lists must be rearranged together, or a point would run with another point's filter
// and waits. A new list per point has to be added to both branches. A binary scan leaves them
// alone; createSequenceVector changes the visiting order instead.
void GeneralSweeper::applyScanOrder(double settlingFactor) {
  TOLVA_LOG(debug) << "Used settlingTimeFactor " << settlingFactor;
  auto const scan = settings.scanOrder();
  if (scan == SweepScan::reverse) {
    reverseList(grid);
    reverseList(pointBandwidths);
    reverseList(pointTimeConstants);
    reverseList(pointAveragingTcs);
    reverseList(pointSettlingTimes);
    reverseList(pointSinc);
    reverseList(pointOnePeriod);
  } else if (scan == SweepScan::bidirectional) {
    extendBidirectional(grid);
    extendBidirectional(pointBandwidths);
    extendBidirectional(pointTimeConstants);
    extendBidirectional(pointAveragingTcs);
    extendBidirectional(pointSettlingTimes);
    extendBidirectional(pointSinc);
    extendBidirectional(pointOnePeriod);
    // The backward half repeats the same settling and averaging times.
    sweepTimeEstimate *= 2.0;
  }
}

void GeneralSweeper::prepareFirstPoint() {
  if (fastMode) {
    // A loop of its own, so that range changes are suppressed on every device before the first
    // grid node moves. No sample has arrived yet, hence the timestamp 0.
    for (auto& device : devices) {
      if (!device.imps.empty()) suppressAutoRange(device, 0);
    }
    for (auto& device : devices) {
      Pather pather("device", device.name);
      pather.arg("grid", gridNode);
      auto const path = pather.str("/$device$/$grid$");
      currentGridValue = session().getDouble(path);
      // A grid node already at the first value would not show the change: it is moved away first.
      if (std::abs(grid[gridIndex] - currentGridValue) < device.frequencyResolution) {
        // One percent away is enough to make the later write a visible change: 1000 is first moved
        // to 1010.
        session().setDouble(path, grid[gridIndex] * 1.01);
      }
    }
  }
  echoAllDevices();
}

void GeneralSweeper::startRecording() {
  if (dataSaver.containsEmptyNodes() || dataSaver.containsOnlyValidNodes()) dataSaver.startNewRecording();
  // Trimmed after a new recording may have been started, so that one counts towards the history
  // length.
  dataSaver.keepOnlyLastRecordings(historyLength);
  // Statistics are tied to the sweep that starts now; updateStatsList makes them again as each
  // node sends.
  nodeStatistics.clear();
  if (fastMode) return;
  // Slow mode polls ahead to register the nodes that already have data. The events serve to create
  // entries here; their values are not added.
  for (int i = 0; i < kSlowModeStartPolls; ++i) {
    streamBuffer.poll(session());
    auto const& event = streamBuffer.buffer();
    if (event.valueType == 0 || event.count == 0) break;
    // strnlen is needed because a path that fills the whole array has no terminator. The
    // lower-case form is the map key, so lookups must use it too.
    auto const path = boost::algorithm::to_lower_copy(std::string(event.path, strnlen(event.path, sizeof event.path)));
    auto entry = nodeStatistics.find(path);
    // The result can be ignored: raw, order and grid nodes get no entry and are skipped.
    if (entry == nodeStatistics.end()) updateStatsList(path, entry);
  }
}

// ---- helpers

void GeneralSweeper::suppressAutoRange(DeviceProp& device, uint64_t timestamp) {
  Pather pather("device", device.name);
  for (size_t k = 0; k < device.imps.size(); ++k) {
    if (!device.imps[k].enabled) continue;
    pather.arg("imp", std::to_string(k));
    session().asyncSetInt(pather.str("/$device$/imps/$imp$/auto/suppress"), 1);
  }
  // Due again 10 s later, counted in device ticks: a time base of 1 / 210e6 s adds 2.1e9 ticks.
  device.nextAutoRangeSuppress = castDoubleTimestamp(10.0 / device.timebase) + timestamp;
}

void GeneralSweeper::handleOnePeriod(double minRate) {
  if (!onePeriod) return;
  for (size_t i = 0; i < grid.size(); ++i) {
    if (!allowsOnePeriod(grid[i], minRate)) continue;
    // The old share must be taken out of the estimate before the point is changed, and the new one
    // added after it. If a point falls from 0.5 s to 0.1 s, an estimate of 10 s becomes 9.6 s.
    subtractOldParamsFromSweepTime(i);
    adaptSweeperParamsForOnePeriod(i);
    addCorrectedParamsToSweepTime(i);
  }
}

void GeneralSweeper::createSequenceVector() {
  sequence.clear();
  auto const n = grid.size();
  // For the other orders applyScanOrder has already arranged the lists, so the points are visited
  // by rising index.
  if (settings.scanOrder() != SweepScan::binary) {
    for (uint64_t p = 0; p < n; ++p) sequence.push_back(p);
    return;
  }
  // Binary order goes from coarse to fine. Each pass takes the free indices whose low bits are all
  // ones, then shortens the mask by one bit. For n = 7 the result is 3, then 1 and 5, then 0, 2, 4
  // and 6.
  std::vector<uint8_t> taken(n, 0);
  uint64_t mask = std::numeric_limits<uint64_t>::max();
  while (mask / 2 > n) mask /= 2;
  while (sequence.size() < n) {
    for (uint64_t p = 0; p < n; ++p) {
      if ((p & mask) == mask && !taken[p]) {
        sequence.push_back(p);
        taken[p] = 1;
      }
    }
    // The mask ends at 0, which matches every index, so the last pass takes all that remain and
    // the loop ends.
    mask /= 2;
  }
}

// Finds the demodulator behind impedance channel k, or null when the channel or the index it names
// does not exist. The pointer refers into the device's own list and is valid as long as that list
// is not changed.
DemodInfo const* GeneralSweeper::impedanceDemod(DeviceProp const& device, size_t k) const {
  if (k >= device.imps.size()) return nullptr;
  auto const index = device.imps[k].demodIndex;
  return index < device.demods.size() ? &device.demods[index] : nullptr;
}

double GeneralSweeper::getExactRateForImp(DeviceProp const& device, size_t k) const {
  auto const* demod = impedanceDemod(device, k);
  // NaN marks a missing rate; callers must test for it, since a comparison would not reveal it.
  return demod ? demod->rate : kNaN;
}

// Returns true when the path has an entry, with `it` pointing to it. On false the node is not
// recorded and `it` is unchanged. The event looked at is the one now in the stream buffer, so no
// poll may come between reading the path and this call.
bool GeneralSweeper::updateStatsList(std::string const& path,
                                     std::map<std::string, std::shared_ptr<EventStatistics>>::iterator& it) {
  if (boost::algorithm::icontains(path, "raw")) return false;
  auto const& event = streamBuffer.buffer();
  if (boost::algorithm::iends_with(path, "order")) {
    QxData<CoreInteger> node(false);
    node.resize(1);
    node.appendData(event);
    // The fast-mode plan was computed for effectiveOrder, so another order makes its bandwidths
    // and waits invalid. Manual control accepts the change.
    if (fastMode && settings.control() != BandwidthControl::Manual &&
        node.getLast().value != static_cast<int64_t>(effectiveOrder)) {
      TOLVA_LOG(status) << "Detected a demodulator filter order change during the sweep.";
      restart();
    }
    return false;
  }
  // The test for empty matters: every path ends with an empty string, so without it no node would
  // ever be recorded.
  if (!gridNode.empty() && boost::algorithm::iends_with(path, gridNode)) {
    if (fastMode && sincActive) {
      QxData<CoreDouble> node(false);
      node.resize(1);
      node.appendData(event);
      gridReadback = node.getLast().value;
      gridReadbackValid = true;
    }
    return false;
  }
  // The device and channel of a demodulator or impedance path.
  auto const channelOf = [&](uint64_t& deviceIndex, uint64_t& channel) {
    auto const serial = extractDeviceFromPath(path);
    // Compared without regard to case because startRecording passes the path in lower case.
    auto const found = std::find_if(devices.begin(), devices.end(),
                                    [&](DeviceProp const& d) { return boost::algorithm::iequals(d.name, serial); });
    // An unknown device falls back to index 0.
    deviceIndex = found == devices.end() ? 0 : static_cast<uint64_t>(found - devices.begin());
    std::vector<std::string> parts;
    // The leading slash yields an empty first part, so "/dev1/demods/3/sample" has its channel "3"
    // at index 3.
    boost::algorithm::split(parts, path, [](char c) { return c == '/'; }, boost::algorithm::token_compress_on);
    channel = parts.size() < 4 ? 0 : boost::lexical_cast<uint64_t>(parts[3]);
  };
  bool const unwrap = settings.phaseUnwrap;
  std::shared_ptr<EventStatistics> made;
  // The value type decides the sample class. Demodulator and impedance samples carry their device
  // and channel, which correctForManualBandwidth later uses to find the filter; phase unwrapping
  // is passed to these two alone.
  switch (event.valueType) {
    case QXVT_DOUBLE_DATA: made = std::make_shared<BasicEventStatistics<double>>(withoutTimestamp, 0, 0, false); break;
    case QXVT_INTEGER_DATA: made = std::make_shared<BasicEventStatistics<long>>(withoutTimestamp, 0, 0, false); break;
    case QXVT_DEMOD_SAMPLE: {
      uint64_t device = 0, channel = 0;
      channelOf(device, channel);
      made = std::make_shared<BasicEventStatistics<CoreDemodSample>>(withTimestamp, device, channel, unwrap);
      break;
    }
    case QXVT_SCOPE_WAVE_BASIC:
      made = std::make_shared<BasicEventStatistics<CoreScopeWave>>(withoutTimestamp, 0, 0, false);
      break;
    case QXVT_AUXIN_SAMPLE:
      made = std::make_shared<BasicEventStatistics<CoreAuxInSample>>(withTimestamp, 0, 0, false);
      break;
    case QXVT_DIO_SAMPLE: made = std::make_shared<BasicEventStatistics<CoreDioSample>>(withTimestamp, 0, 0, false); break;
    case QXVT_BYTE_ARRAY:
      made = std::make_shared<BasicEventStatistics<std::string>>(withoutTimestamp, 0, 0, false);
      break;
    case QXVT_PWA_WAVE: made = std::make_shared<BasicEventStatistics<CorePwaWave>>(withTimestamp, 0, 0, false); break;
    case QXVT_TREE_CHANGE:
      made = std::make_shared<BasicEventStatistics<CoreTreeChange>>(withoutTimestamp, 0, 0, false);
      break;
    case QXVT_DOUBLE_DATA_TS:
      made = std::make_shared<BasicEventStatistics<double>>(withTimestamp, 0, 0, false);
      break;
    case QXVT_INTEGER_DATA_TS: made = std::make_shared<BasicEventStatistics<long>>(withTimestamp, 0, 0, false); break;
    case QXVT_SCOPE_WAVE:
    case QXVT_SCOPE_WAVE_EX:
      made = std::make_shared<BasicEventStatistics<CoreScopeWave>>(withTimestamp, 0, 0, false);
      break;
    case QXVT_BYTE_ARRAY_TS:
      // The same event type is read as a plain string below API level 6 and as CoreString from
      // that level on.
      if (session().apiLevel() < QX_API_VERSION_6) {
        made = std::make_shared<BasicEventStatistics<std::string>>(withTimestamp, 0, 0, false);
      } else {
        made = std::make_shared<BasicEventStatistics<CoreString>>(withTimestamp, 0, 0, false);
      }
      break;
    case QXVT_CNT_SAMPLE:
      made = std::make_shared<BasicEventStatistics<CoreCounterSample>>(withTimestamp, 0, 0, false);
      break;
    case QXVT_TREE_CHANGE_DATA:
      made = std::make_shared<BasicEventStatistics<CoreTreeChange>>(withTimestamp, 0, 0, false);
      break;
    case QXVT_ASYNC_REPLY:
      made = std::make_shared<BasicEventStatistics<CoreAsyncReply>>(withTimestamp, 0, 0, false);
      break;
    case QXVT_VECTOR_DATA:
      made = std::make_shared<BasicEventStatistics<CoreVectorData>>(withTimestamp, 0, 0, false);
      break;
    case QXVT_IMPEDANCE_SAMPLE: {
      uint64_t device = 0, channel = 0;
      channelOf(device, channel);
      made = std::make_shared<BasicEventStatistics<CoreImpedanceSample>>(withTimestamp, device, channel, unwrap);
      break;
    }
    // A type without a case ends in an exception instead of being dropped from the results
    // unnoticed.
    default: BOOST_THROW_EXCEPTION(Exception(unknownEventTypeMessage(path, event.valueType)));
  }
  // A node that first sends while a loop runs (a demodulator enabled late) takes part from the point in flight
  // on: the points passed before it came stay unmeasured in its recording, not filled from its later samples.
  made->setNextSweepIndex(pointsDone);
  it = nodeStatistics.emplace(path, std::move(made)).first;
  return true;
}

void GeneralSweeper::restartAwg() {
  try {
    // Disabled while it is being configured and enabled by the last write, so it starts with the
    // complete set of values.
    setIntAllDevices("raw/awgs/0/sweeps/0/enable", 0);
    setDoubleAllDevices("raw/awgs/0/sweeps/0/duration", 100.0);
    // An index grid uses mode 0 and writes no node. Otherwise mode 1 is used, and each device is
    // given the full path of its own grid node.
    setIntAllDevices("raw/awgs/0/sweeps/0/mode", settings.awgIndexGrid ? 0 : 1);
    if (settings.awgIndexGrid) {
      setIntAllDevices("raw/awgs/0/sweeps/0/count", static_cast<int64_t>(settings.sampleCount));
    } else {
      setIntAllDevices("raw/awgs/0/sweeps/0/count", 1);
      for (auto const& device : devices) {
        Pather pather("device", device.name);
        pather.arg("grid", gridNode);
        session().setString(pather.str("/$device$/raw/awgs/0/sweeps/0/node"), pather.str("/$device$/$grid$"));
      }
    }
    setIntAllDevices("raw/awgs/0/sweeps/0/enable", 1);
  } catch (Exception const&) {
    // The first failure leaves the remaining writes undone, and the preparation goes on with this
    // warning as the sign of it.
    TOLVA_LOG(warning) << "Could not restart AWG. Is the AWG available on the specified device?";
  }
}

void GeneralSweeper::echoAllDevices() {
  for (auto const& device : devices) session().echoDevice(device.name);
}

}  // namespace tolva::detail
