#pragma once

#include <cstdint>
#include <string>

#include "nodes/statistics/node_statistics.h"
#include "tolva/qx_records.h"

namespace tolva {
struct CoreDemodSample;
struct CorePwaWave;
struct CoreScopeWave;
struct CoreAuxInSample;
struct CoreDioSample;
struct CoreString;
struct CoreTreeChange;
struct CoreAsyncReply;
struct CoreVectorData;
struct CoreImpedanceSample;
struct CoreCounterSample;
}  // namespace tolva

namespace tolva::detail {

// The timestamp flag given to a new statistics object.
inline constexpr bool withTimestamp = true;
inline constexpr bool withoutTimestamp = false;

// The samples of one subscribed node that count for the current sweep point, and the bookkeeping that lets
// one polled event be consumed over several calls and points. Made, fed and read on the module thread only.
class EventStatistics {
 public:
  EventStatistics(bool hasTimestamp, std::uint64_t deviceIndex, std::uint64_t demodIndex, bool unwrap);
  virtual ~EventStatistics();
  EventStatistics(EventStatistics const&) = delete;
  EventStatistics& operator=(EventStatistics const&) = delete;

  // A fresh accumulator of the node's kind; the indices and the last timestamp stay.
  virtual void reset() = 0;
  // Adds the samples of `event` from the next processing index on that are newer than `after`, until the
  // accumulator holds `maxSamples`; true once it does (the next processing index then marks the first sample
  // not used). The kinds that do not accumulate add nothing and return false.
  virtual bool process(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples);

  std::uint64_t size() const { return statistics_.size(); }
  NodeStatistics const& statistics() const { return statistics_; }
  bool unwrap() const { return unwrap_; }
  std::uint64_t deviceIndex() const { return deviceIndex_; }
  std::uint64_t demodIndex() const { return demodIndex_; }
  bool hasTimestamp() const { return hasTimestamp_; }
  std::uint64_t nextSweepIndex() const { return nextSweepIndex_; }
  void setNextSweepIndex(std::uint64_t index) { nextSweepIndex_ = index; }
  std::uint64_t lastTimestamp() const { return lastTimestamp_; }
  void setLastTimestamp(std::uint64_t timestamp) { lastTimestamp_ = timestamp; }
  std::uint64_t nextProcessingIndex() const { return nextProcessingIndex_; }
  void setNextProcessingIndex(std::uint64_t index) { nextProcessingIndex_ = index; }
  // The stamp of the last record of the node's last timed event, 0 before one: a record older than it tells
  // that the device's clock was set back.
  std::uint64_t newestTimestamp() const { return newestTimestamp_; }
  void setNewestTimestamp(std::uint64_t timestamp) { newestTimestamp_ = timestamp; }

 protected:
  // The accumulation over records of type R, each with a timestamp: `add` takes one record into the
  // accumulator and tells whether it did (a NaN value is passed over whole).
  template <class R, class Add>
  bool processTimed(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples, Add&& add);
  // The accumulation over untimed values of type V: they count while the last timestamp is past `after`.
  template <class V, class Add>
  bool processUntimed(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples, Add&& add);

  NodeStatistics statistics_;

 private:
  std::uint64_t lastTimestamp_ = 0;
  bool hasTimestamp_;
  bool unwrap_;
  std::uint64_t deviceIndex_;
  std::uint64_t demodIndex_;
  std::uint64_t nextSweepIndex_ = 0;
  std::uint64_t nextProcessingIndex_ = 0;
  std::uint64_t newestTimestamp_ = 0;
};

// The statistics of one kind of node data. Double, integer, demodulator, aux-input, impedance and counter
// nodes accumulate; the other kinds (waves, DIO, strings, tree changes, replies, vectors) never report enough
// samples.
template <class T>
class BasicEventStatistics final : public EventStatistics {
 public:
  BasicEventStatistics(bool hasTimestamp, std::uint64_t deviceIndex, std::uint64_t demodIndex, bool unwrap)
      : EventStatistics(hasTimestamp, deviceIndex, demodIndex, unwrap) {
    BasicEventStatistics::reset();
  }

  void reset() override;
  bool process(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples) override;
};

template <>
void BasicEventStatistics<CoreDemodSample>::reset();
template <>
void BasicEventStatistics<CoreAuxInSample>::reset();
template <>
void BasicEventStatistics<CoreImpedanceSample>::reset();
template <>
bool BasicEventStatistics<double>::process(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples);
template <>
bool BasicEventStatistics<long>::process(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples);
template <>
bool BasicEventStatistics<CoreDemodSample>::process(QXEvent const& event, std::uint64_t after,
                                                    std::uint64_t maxSamples);
template <>
bool BasicEventStatistics<CoreAuxInSample>::process(QXEvent const& event, std::uint64_t after,
                                                    std::uint64_t maxSamples);
template <>
bool BasicEventStatistics<CoreImpedanceSample>::process(QXEvent const& event, std::uint64_t after,
                                                        std::uint64_t maxSamples);
template <>
bool BasicEventStatistics<CoreCounterSample>::process(QXEvent const& event, std::uint64_t after,
                                                      std::uint64_t maxSamples);

extern template class BasicEventStatistics<double>;
extern template class BasicEventStatistics<long>;
extern template class BasicEventStatistics<CoreDemodSample>;
extern template class BasicEventStatistics<CorePwaWave>;
extern template class BasicEventStatistics<CoreScopeWave>;
extern template class BasicEventStatistics<CoreAuxInSample>;
extern template class BasicEventStatistics<CoreDioSample>;
extern template class BasicEventStatistics<std::string>;
extern template class BasicEventStatistics<CoreString>;
extern template class BasicEventStatistics<CoreTreeChange>;
extern template class BasicEventStatistics<CoreAsyncReply>;
extern template class BasicEventStatistics<CoreVectorData>;
extern template class BasicEventStatistics<CoreImpedanceSample>;
extern template class BasicEventStatistics<CoreCounterSample>;

}  // namespace tolva::detail
