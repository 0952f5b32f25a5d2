/*
 * Assembles vector records per path and hands them back as ordinary demodulator samples. process()
 * feeds an event's frames into the path's last record; once that is complete and passes its
 * checks, a fresh one is added behind it and readNext() may replay it. In each path's deque the
 * last record is thus the one being filled and those before it wait for replay, which removes them
 * as it finishes them. A record's header is reported only when its trigger index is new, and
 * checkHoldOff() then decides whether a reported record is accepted, with one hold-off state
 * shared by the paths.
 */
#include "modules/daq/rhv_event_processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/path_signal_pair.h"
#include "modules/triggers/trigger_base.h"
#include "nodes/event/event_access.h"
#include "nodes/vector/vector_frames.h"
#include "session/client_session.h"
#include "session/qx_node_postprocessor.h"

namespace tolva::detail {

RhvEventProcessor::RhvEventProcessor(ClientSession& session) : session_(session) { entries_.max_load_factor(1.0f); }

std::optional<RhvEventProcessor::Report> RhvEventProcessor::process(QXEvent const& event) {
  std::string const path = getPathLower(event);
  if (path.empty()) {
    return std::nullopt;
  }
  // Only a path whose samples come as records has an entry: replays() tells those apart.
  if (event.valueType != QXVT_RHV_DEMODULATOR_VECTOR_DATA) {
    return std::nullopt;
  }
  // The entry is made before any record is complete, so replays() is true from the path's first
  // record event on. Keys are lower-case paths.
  Impl& impl = entries_.try_emplace(path, session_).first->second;
  if (auto header = impl.append(event, path)) {
    return Report{path, *header};
  }
  return std::nullopt;
}

std::optional<RhvEventProcessor::Header> RhvEventProcessor::Impl::append(QXEvent const& event,
                                                                         std::string const& path) {
  std::optional<Header> report;
  for (QXVectorData const* frame : vectorFrames(event)) {
    if (records_.back().updateFrom(*frame)) {
      if (auto header = complete(path)) {
        // One event can complete several records. The last header reported wins, while the earlier
        // records still wait for replay.
        report = header;
      }
    }
  }
  return report;
}

// A completed record is kept for replay unless its data contradict it: a failed
// transfer, a payload that is no whole number of (x, y) pairs, or a header whose
// sample count differs from the pairs that came. Such a record is dropped with an
// error, and nothing of it is replayed.
std::optional<RhvEventProcessor::Header> RhvEventProcessor::Impl::complete(std::string const& path) {
  RhvDemodulatorVectorData& record = records_.back();
  auto const refuse = [&](std::string const& what) {
    // Only the record being assembled is replaced. Completed records before it, the sample step
    // and the last trigger index stay as they were.
    records_.back() = RhvDemodulatorVectorData{};
    BOOST_THROW_EXCEPTION(QXAPIException("Demodulator vector record of " + path + " dropped: " + what + "."));
  };
  auto const& bytes = record.vectorData();
  // A record without data counts as 0 bytes, and it passes the checks below if its header counts 0
  // samples too.
  std::size_t const size = bytes ? bytes->size() : 0;
  if (record.hasTransferError()) {
    refuse("the transfer failed");
  }
  if (size % sizeof(RhvDemodulatorVectorData::XySample) != 0) {
    refuse(std::to_string(size) + " bytes are no whole number of samples");
  }
  SessionImpl provider(extractDeviceFromPath(path), session_);
  record.convertExtraHeader(provider);
  Header const& header = record.extraHeader();
  std::size_t const pairs = size / sizeof(RhvDemodulatorVectorData::XySample);
  if (header.burstLength != pairs) {
    refuse("its header counts " + std::to_string(header.burstLength) + " samples, its data hold " +
           std::to_string(pairs));
  }
  sampleStep_ = header.dt;
  hasSampleStep_ = true;
  // This makes the record replayable. Adding at the end of a deque leaves references to its
  // elements valid, so record and header can still be used below.
  records_.emplace_back();
  // A record that continues the same trigger is kept for replay but not reported. The flag lets
  // the first record through even if its index is 0, the initial value.
  if (hasTriggerIndex_ && header.triggerIndex == lastTriggerIndex_) {
    return std::nullopt;
  }
  lastTriggerIndex_ = header.triggerIndex;
  hasTriggerIndex_ = true;
  return header;
}

bool RhvEventProcessor::Impl::readNext(QXEvent& event) {
  // The last record is still being filled, so a single one means there is nothing to replay.
  if (records_.size() < 2) {
    return false;
  }
  RhvDemodulatorVectorData const& record = records_.front();
  Header const& header = record.extraHeader();
  auto const xy = record.getXyView();
  std::uint64_t const n = xy.size();
  // Keeps n - d below from wrapping around.
  std::uint64_t const d = std::min<std::uint64_t>(delivered_, n);
  event.count = 0;
  auto const room = freeSpace<QXDemodSample>(event);
  // With enough room, a record of 150000 samples goes out as events of 65536, 65536 and 18928
  // samples. An empty record gives one event with a count of 0.
  std::uint64_t const count = std::min<std::uint64_t>({n - d, kMaxReplaySamples, room.size()});
  double const frequency = getDemodFrequency(header);
  double const nan = std::numeric_limits<double>::quiet_NaN();
  for (std::uint64_t j = 0; j < count; ++j) {
    std::uint64_t const i = d + j;
    QXDemodSample& s = room[j];
    // i counts from the start of the record, not of the event, so timestamps run on across the
    // events of one record.
    s.timestamp = header.timestamp + i * header.dt;
    s.x = static_cast<double>(xy[i].x) * header.scaling;
    s.y = static_cast<double>(xy[i].y) * header.scaling;
    s.frequency = frequency;
    s.phase = nan;
    s.dio = 0;
    s.trigger = header.triggerSource;
    s.auxin0 = nan;
    s.auxin1 = nan;
  }
  event.valueType = QXVT_DEMOD_SAMPLE;
  event.count = static_cast<std::uint32_t>(count);
  delivered_ = d + count;
  if (delivered_ >= n) {
    // Destroys the record that header and xy refer to, so neither may be used after this.
    records_.pop_front();
    delivered_ = 0;
  }
  return true;
}

std::optional<std::uint64_t> RhvEventProcessor::Impl::nextTimestamp() const {
  if (records_.size() < 2) {
    return std::nullopt;
  }
  Header const& header = records_.front().extraHeader();
  // A record starting at 1000 with a step of 2 and 65536 samples delivered continues at 1000 +
  // 131072 = 132072.
  return header.timestamp + delivered_ * header.dt;
}

bool RhvEventProcessor::readNext(QXEvent& event) {
  // The path whose next sample is oldest goes first: the paths are replayed in step, as their records came,
  // so that none falls behind the others while one path's records are replayed whole (the module would hold
  // its ring for the late one, and the ring's chunks grow with every period held).
  std::pair<std::string const, Impl>* oldest = nullptr;
  std::uint64_t oldestTime = 0;
  for (auto& entry : entries_) {
    if (auto const next = entry.second.nextTimestamp(); next && (oldest == nullptr || *next < oldestTime)) {
      oldest = &entry;
      oldestTime = *next;
    }
  }
  if (oldest == nullptr || !oldest->second.readNext(event)) {
    return false;
  }
  setPath(event, oldest->first);
  return true;
}

bool RhvEventProcessor::eraseRhvData(QXEvent& event) {
  if (event.valueType != QXVT_RHV_DEMODULATOR_VECTOR_DATA) {
    return false;
  }
  resetEvent(event);
  return true;
}

void RhvEventProcessor::erase(std::string const& path) {
  // Keys are lower case and the argument may not be, hence a scan rather than a lookup. Records
  // not yet replayed go with the entry.
  std::erase_if(entries_, [&](auto const& entry) { return boost::algorithm::iequals(entry.first, path); });
}

bool RhvEventProcessor::replays(std::string const& path) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](auto const& entry) { return boost::algorithm::iequals(entry.first, path); });
}

void RhvEventProcessor::clear() {
  entries_.clear();
  clearHoldOffState();
}

// The skip count needs no reset here: checkHoldOff() zeroes it when it accepts the first record
// after this.
void RhvEventProcessor::clearHoldOffState() {
  holdOffActive_ = false;
  holdOffLast_ = 0;
}

std::optional<std::uint64_t> RhvEventProcessor::minTimestampDiff() const {
  std::optional<std::uint64_t> smallest;
  for (auto const& [path, impl] : entries_) {
    // Paths that have not completed a record have no step and are passed over; if that holds for
    // all, the result is empty.
    if (auto step = impl.sampleStep()) {
      smallest = smallest ? std::min(*smallest, *step) : *step;
    }
  }
  return smallest;
}

bool RhvEventProcessor::checkHoldOff(Report const& report, TriggerSetting const& setting) {
  double const timeBase = session_.getTimeBase(report.first);
  std::uint64_t const t = report.second.timestamp;
  if (!holdOffActive_) {
    holdOffLast_ = t;
    holdOffActive_ = true;
    holdOffSkipped_ = 0;
    return true;
  }
  // With a count of 2, the two records after an accepted one are refused and the third goes on to
  // the time check. Both conditions must be met.
  if (setting.holdOffCount > 0 && holdOffSkipped_ < static_cast<std::uint64_t>(setting.holdOffCount)) {
    ++holdOffSkipped_;
    return false;
  }
  // Time runs from the last accepted record, not the last refused one. With a hold-off of 100
  // ticks, a record 100 ticks later is refused and one 101 ticks later passes.
  if (t - holdOffLast_ <= secondsToTicks(setting.holdOffTime, timeBase)) {
    ++holdOffSkipped_;
    return false;
  }
  holdOffLast_ = t;
  holdOffSkipped_ = 0;
  return true;
}

}  // namespace tolva::detail
