#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <boost/align/aligned_allocator.hpp>

#include "nodes/samples/core_samples.h"
#include "nodes/samples/interpolate_grid.h"
#include "nodes/tick_type.h"
#include "tolva/qx_records.h"

namespace tolva {

// One recorded scope shot, or one block of a shot, of up to four channels. The
// samples are owned in the vector that the sample format selects, or, in view
// mode, left in the record they came from (valid only while that event is).
struct CoreScopeWave {
  template <class T>
  using AlignedVector = std::vector<T, boost::alignment::aligned_allocator<T, 16>>;

  // Selects the copy constructor that copies the header only.
  struct HeaderOnly {};

  std::uint64_t timestamp = 0;
  std::uint64_t firstsampletimestamp = 0;
  std::uint64_t triggertimestamp = 0;
  double dt = detail::kNaN;
  std::uint32_t enabledchannels = 0;
  std::array<std::uint8_t, 4> channelenable{};
  std::array<std::uint8_t, 4> channelinput{};
  std::uint8_t triggerenable = 0;
  std::uint8_t triggerinput = 0;
  std::array<std::uint8_t, 4> channelbwlimit{};
  std::array<std::uint8_t, 4> channelmath{};
  std::array<float, 4> channelscaling{kNaNf, kNaNf, kNaNf, kNaNf};
  std::array<double, 4> channeloffset{detail::kNaN, detail::kNaN, detail::kNaN, detail::kNaN};
  std::uint32_t sequencenumber = 0;
  std::uint32_t segmentnumber = 0;
  std::uint32_t totalsegments = 1;
  std::uint32_t blocknumber = 0;
  std::uint64_t totalsamples = 0;
  std::uint8_t datatransfermode = 0;
  std::uint8_t blockmarker = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleformat = 0;
  std::uint32_t samplecount = 0;
  double centerfrequency = detail::kNaN;
  AlignedVector<std::int16_t> int16Data;
  AlignedVector<std::int32_t> int32Data;
  AlignedVector<float> floatData;
  std::int16_t const* int16View = nullptr;
  std::int32_t const* int32View = nullptr;
  float const* floatView = nullptr;
  double timeBase = 0.0;

  CoreScopeWave() = default;
  explicit CoreScopeWave(double timeBase) : timeBase(timeBase) {}
  CoreScopeWave(CoreScopeWave const& other, HeaderOnly);
  // Sample counts that would run past the event's data area are cut to what
  // fits, with a logged complaint.
  CoreScopeWave(ScopeWave const& record, bool copySamples);
  CoreScopeWave(QXScopeWave const& record, double timeBase, bool copySamples);
  CoreScopeWave(QXScopeWaveEx const& record, double timeBase, bool copySamples);

  // Takes the header of `other`; empties the samples, keeping their storage.
  void reset(CoreScopeWave const& other);

  std::uint8_t typeMaskedSampleFormat() const { return sampleformat & 3u; }
  bool isInterleaved() const { return (sampleformat & 4u) != 0; }
  bool isNonInterleaved() const { return !isInterleaved(); }
  bool isFft(std::size_t i) const { return (channelmath[i] & 2u) != 0; }
  bool isRealFft(std::size_t i) const { return (channelmath[i] & 6u) == 2u; }
  bool isComplexFft(std::size_t i) const { return (channelmath[i] & 6u) == 6u; }
  bool isComplete() const { return (flags & 8u) != 0; }
  // Sample spacing in ticks, truncated; 0 without a time base.
  TickType dTicks() const;
  // 0 when there are no segments.
  std::uint64_t numSamplesPerSegment() const;
  std::uint32_t getChannelStartIndex(std::size_t channel) const;
  std::uint64_t firstSampleIndex(TickType ts) const;
  std::size_t waveSize() const;
  bool isEmpty() const { return waveSize() == 0; }
  std::size_t sizeInBytes() const;

 private:
  static constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
  template <class Record>
  void fromTimestamped(Record const& record, std::size_t headerSize, bool copySamples);
};

namespace detail {

// Samples per channel: the whole shot when the wave is complete.
std::uint64_t getChannelSize(CoreScopeWave const& wave);

// Factor from a raw sample to a physical value where the wave gives none.
template <class T>
constexpr float defaultScaling();
template <>
constexpr float defaultScaling<short>() { return 1.0f / 32768.0f; }
template <>
constexpr float defaultScaling<int>() { return 1.0f / 2147483648.0f; }
template <>
constexpr float defaultScaling<float>() { return 1.0f; }

template <class T>
auto const& getData(CoreScopeWave const& wave);
template <>
inline auto const& getData<short>(CoreScopeWave const& wave) { return wave.int16Data; }
template <>
inline auto const& getData<int>(CoreScopeWave const& wave) { return wave.int32Data; }
template <>
inline auto const& getData<float>(CoreScopeWave const& wave) { return wave.floatData; }

}  // namespace detail

// The block of `channel` in a non-interleaved float wave.
std::span<float> getTargetSpan(CoreScopeWave& wave, std::size_t channel);

// A scope wave has no scalar signal.
double selectSignal(CoreScopeWave const& wave, std::uint64_t index);

// The value a grid point gets between two waves: waves are never blended, the
// earlier wave is taken unchanged.
template <>
CoreScopeWave interpolateGrid<CoreScopeWave>(CoreScopeWave const& before, CoreScopeWave const& after,
                                             TickType gridTimestamp, bool linear);

}  // namespace tolva
