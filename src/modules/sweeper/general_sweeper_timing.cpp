// The general engine's point timing: when a point has taken effect and settled, the AWG's point index in the
// data, the one-period adaptation of a point and the estimate and remaining time of the sweep.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <boost/algorithm/string/predicate.hpp>

#include "base/logging/log_record.h"
#include "base/utils/clock.h"
#include "modules/framework/demodulator_filter.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweep_support.h"

namespace tolva::detail {

namespace {

// The timestamp and the compared value of record `i` of an event of one of the kinds that show a frequency.
struct FrequencyRecord {
  uint64_t timestamp;
  double value;
};

// Reads the event's payload as an array of the record type its value type names; any kind other
// than the two samples is read as QXDoubleDataTS. Neither the pointer nor `i` is checked here, so
// frequencyRecordsFit must have passed and `i` must be below the count.
FrequencyRecord frequencyRecord(QXEvent const& event, size_t i) {
  switch (event.valueType) {
    case QXVT_DEMOD_SAMPLE: {
      auto const& s = static_cast<QXDemodSample const*>(event.value.untyped)[i];
      return {s.timestamp, s.frequency};
    }
    case QXVT_IMPEDANCE_SAMPLE: {
      auto const& s = static_cast<QXImpedanceSample const*>(event.value.untyped)[i];
      return {s.timestamp, s.frequency};
    }
    default: {
      auto const& s = static_cast<QXDoubleDataTS const*>(event.value.untyped)[i];
      return {s.timestamp, s.value};
    }
  }
}

// Also serves as the stride in findAwgIndex, which is why it knows counter samples although
// frequencyRecord does not.
size_t frequencyRecordSize(uint32_t valueType) {
  switch (valueType) {
    case QXVT_DEMOD_SAMPLE: return sizeof(QXDemodSample);
    case QXVT_IMPEDANCE_SAMPLE: return sizeof(QXImpedanceSample);
    case QXVT_CNT_SAMPLE: return sizeof(QXCntSample);
    default: return sizeof(QXDoubleDataTS);
  }
}

// The count is widened to 64 bits before multiplying, so a huge count cannot wrap round and pass
// as small.
bool frequencyRecordsFit(QXEvent const& event) {
  return event.value.untyped != nullptr &&
         static_cast<uint64_t>(event.count) * frequencyRecordSize(event.valueType) <= QX_EVENT_DATA_SIZE;
}

}  // namespace

// Returns true once the set point is seen to be in effect on the devices waited for; it has then
// stamped the point, counted it as started and moved the phase on, so the caller can measure from
// the same event.
bool GeneralSweeper::checkFrequencyChange(StreamBuffer const& buffer, double expected, uint64_t index,
                                          DeviceProp& device) {
  auto const& event = buffer.buffer();
  if (event.count == 0 || !frequencyRecordsFit(event)) return false;
  double target = expected;
  double tolerance = device.frequencyResolution;
  switch (event.valueType) {
    case QXVT_DEMOD_SAMPLE:
    case QXVT_IMPEDANCE_SAMPLE: {
      DemodInfo const* demod = nullptr;
      if (event.valueType == QXVT_DEMOD_SAMPLE) {
        if (index < device.demods.size()) demod = &device.demods[index];
      } else {
        demod = impedanceDemod(device, index);
      }
      // A channel whose demodulator index names none does not follow the oscillator.
      if (demod == nullptr || !demod->active) return false;
      // A demodulator reports its harmonic of the oscillator: for 1000 Hz expected at harmonic 3,
      // the target is 3000 Hz and the tolerance three times the device's resolution.
      double const h = static_cast<double>(demod->harmonic);
      target = expected * h;
      tolerance = h * device.frequencyResolution;
      break;
    }
    case QXVT_DOUBLE_DATA_TS: {
      // The path may fill its whole array without a terminator, hence the bounded length.
      std::string const path(event.path, strnlen(event.path, sizeof event.path));
      if (!boost::algorithm::iequals(path, device.gridPath)) return false;
      TOLVA_LOG(debug) << "Frequency value " << path << ": " << frequencyRecord(event, event.count - 1).value;
      break;
    }
    default: return false;
  }
  auto const matches = [&](size_t i) { return std::abs(target - frequencyRecord(event, i).value) < tolerance; };
  // The last record decides whether the new value holds. As it matches, the search below must stop
  // inside the event: for 900, 1000, 1000 and target 1000 it stops at record 1, whose timestamp is
  // taken as the change.
  if (!matches(event.count - 1)) return false;
  size_t first = 0;
  while (!matches(first)) ++first;
  device.frequencyChangeTimestamp = frequencyRecord(event, first).timestamp;
  if (event.valueType == QXVT_DOUBLE_DATA_TS) {
    TOLVA_LOG(debug) << "Found frequency change on oscillator " << device.gridPath << " " << expected;
  }
  if (devices.size() >= 2) {
    // An event tells of one device only, so the flags, cleared by setPoint, collect the devices
    // over several events until none waited for is left.
    device.frequencyChanged = true;
    for (auto const& d : devices) {
      if ((d.active || d.family == DeviceFamily::TQAWG) && !d.frequencyChanged) return false;
    }
  }
  // The device that changed last sets the time: changes at 5000 and 5200 give 5200.
  uint64_t latest = 0;
  for (auto const& d : devices) latest = std::max(latest, d.frequencyChangeTimestamp);
  setTimestamps[gridIndex] = latest;
  ++startedCount;
  calculateNextTimeStamp(device.timebase);
  // 5 is measurePhase in the run loop's SweepPhase, an enum local to that file.
  phase = 5;
  return true;
}

// Rounds the settling time up to whole ticks: 10.5 ms at 1 ms per tick becomes 11. The start delay
// is added only while no point is done, which is so again in every loop.
void GeneralSweeper::calculateNextTimeStamp(double timebase) {
  validTimestamps[gridIndex] =
      setTimestamps[gridIndex] + castDoubleTimestamp(std::ceil(pointSettlingTimes[gridIndex] / timebase));
  if (pointsDone == 0) validTimestamps[gridIndex] += castDoubleTimestamp(std::ceil(settings.startDelay / timebase));
}

void GeneralSweeper::adaptSweeperParamsForOnePeriod(size_t i) {
  DemodulatorFilter const filter(effectiveOrder);
  pointSinc[i] = 0;
  pointOnePeriod[i] = 1;
  if (settings.control() == BandwidthControl::Auto) {
    double const b = std::min(settings.maxBandwidth, 100.0);
    pointBandwidths[i] = filter.bw3dB2nebw(b);
    pointTimeConstants[i] = filter.bw3dB2tc(b);
  }
  // Uses the time constant, so it must follow the bandwidth step above.
  if (settings.filterMode != 0) {
    pointSettlingTimes[i] = std::max(filter.inaccuracy2tc(settings.settlingInaccuracy) * pointTimeConstants[i],
                                     std::max(0.2, settings.settlingTime));
    pointAveragingTcs[i] = pointTimeConstants[i];
  } else {
    pointSettlingTimes[i] = 0.2;
    pointAveragingTcs[i] = 0.0;
  }
}

double GeneralSweeper::pointAveragingExtra(size_t i) const {
  double const byTc = settings.averagingTc * pointAveragingTcs[i];
  // Written as a negation so that a NaN rate also ends here, not just zero or a negative one.
  if (!(averagingRate > 0.0)) return byTc;
  // A point averages as long as the longest of its sample count, "averaging/time" and its time constants ask
  // (the counts of setPoint); the overhead holds the sample count's share.
  return pointAveragingTime(settings.averagingSample, averagingRate, settings.averagingTime, byTc) - pointOverhead;
}

// Call this before point `i` is adapted and addCorrectedParamsToSweepTime after it, so that the
// old values leave the estimate and the new ones enter. The period is added but never subtracted
// here, so repeating the pair for one point would count its period twice.
void GeneralSweeper::subtractOldParamsFromSweepTime(size_t i) {
  sweepTimeEstimate -= pointAveragingExtra(i);
  sweepTimeEstimate -= pointSettlingTimes[i];
}

void GeneralSweeper::addCorrectedParamsToSweepTime(size_t i) {
  sweepTimeEstimate += pointAveragingExtra(i);
  sweepTimeEstimate += pointSettlingTimes[i];
  addOnePeriodTime(i);
}

void GeneralSweeper::addOnePeriodTime(size_t i) {
  // The threshold keeps a zero frequency out of the division; 0.5 Hz adds 2 s.
  if (grid[i] > 2e-7) sweepTimeEstimate += 1.0 / grid[i];
}

// Must run before pointsDone is raised to `done`, since the points between the two are the ones
// deducted.
void GeneralSweeper::updateRemainingTime(uint64_t done) {
  for (uint64_t position = pointsDone; position < done; ++position) {
    auto const g = sequence[position];
    if (pointOnePeriod[g] && grid[g] > 2e-7) remainingTime -= 1.0 / grid[g];
    remainingTime -= pointSettlingTimes[g] + pointOverhead + pointAveragingExtra(g);
  }
  if (remainingTime < 0.0) remainingTime = 0.0;
  if (settings.awgControl) {
    remainingTimeParam->set(remainingTime);
    return;
  }
  auto const current = now();
  lastUpdateTime = current;
  double const elapsed = std::chrono::duration<double>(current - sweepStartTime).count();
  double const spent = sweepTimeEstimate - remainingTime;
  // With 30 s elapsed for 20 s of estimate spent, the factor is 1.5 and a remaining 40 s is shown
  // as 60 s. remainingTime itself stays unscaled, so the next `spent` is still in estimated
  // seconds.
  if (elapsed > 10.0 && spent > 10.0) rateFactor = elapsed / spent;
  timestampCalls = 0;
  remainingTimeParam->set(remainingTime * rateFactor);
}

bool GeneralSweeper::findAwgIndex(double timeBase) {
  auto const& event = streamBuffer.buffer();
  auto const type = event.valueType;
  if ((type != QXVT_DEMOD_SAMPLE && type != QXVT_CNT_SAMPLE && type != QXVT_IMPEDANCE_SAMPLE) || event.count == 0 ||
      !frequencyRecordsFit(event)) {
    return false;
  }
  auto const* bytes = static_cast<unsigned char const*>(event.value.untyped);
  auto const size = frequencyRecordSize(type);
  auto const timestampOf = [&](size_t i) {
    uint64_t ts = 0;
    std::memcpy(&ts, bytes + i * size, sizeof ts);
    return ts;
  };
  auto const triggerOf = [&](size_t i) -> uint32_t {
    switch (type) {
      case QXVT_DEMOD_SAMPLE: return reinterpret_cast<QXDemodSample const*>(bytes)[i].trigger;
      case QXVT_IMPEDANCE_SAMPLE: return static_cast<uint32_t>(reinterpret_cast<QXImpedanceSample const*>(bytes)[i].trigger);
      default: return reinterpret_cast<QXCntSample const*>(bytes)[i].trigger;
    }
  };
  // Several nodes can carry the same triggers; an event that ends no later than the last one
  // handled is dropped, so its edges are not counted again.
  if (timestampOf(event.count - 1) <= lastAwgTimestamp) return false;
  auto const n = grid.size();
  if (startedCount >= n) TOLVA_LOG(status) << "Large trigger index " << startedCount;
  bool started = false;
  uint64_t base = settings.awgIndexGrid ? startedCount : 0;
  for (size_t i = 0; i < event.count; ++i) {
    uint32_t const t = triggerOf(i);
    if ((t & settings.awgTriggerMask) != 0) {
      uint64_t const index = t >> 18;
      if (settings.awgIndexGrid && index > base) {
        uint64_t const step = index - base;
        // An index ahead of the expected one means points were missed. With 3 started and index 5,
        // points 3 and 4 are marked skipped, which measure passes over, and the count becomes 5. A
        // step that would leave the grid ends the scan.
        if (startedCount + step >= n) break;
        for (uint64_t k = startedCount; k < startedCount + step; ++k) skipPoint[sequence[k]] = 1;
        startedCount += step;
      }
      // Only a rising edge starts a point: masked bits 0, 1, 1, 0, 1 start two. The last bits
      // outlive the event, so a trigger held across two events counts once.
      if ((lastTriggerBits & settings.awgTriggerMask) == 0 && startedCount < n) {
        auto const g = sequence[startedCount];
        setTimestamps[g] = timestampOf(i);
        // calculateNextTimeStamp works on gridIndex, which is not the point started here, so the
        // settling time is added directly.
        validTimestamps[g] = setTimestamps[g] + castDoubleTimestamp(std::ceil(pointSettlingTimes[g] / timeBase));
        ++startedCount;
        started = true;
        if (settings.awgIndexGrid) base = startedCount;
      }
    }
    lastTriggerBits = t;
  }
  lastAwgTimestamp = timestampOf(event.count - 1);
  return started;
}

}  // namespace tolva::detail
