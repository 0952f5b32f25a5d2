#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/json/value.hpp>

namespace tolva {

class RawWave;
enum SampleFormat : std::int32_t;

// One marker byte per channel: the OR of the marker bits its samples carry.
using MarkerBitsPerChannel = std::vector<std::uint8_t>;

// The samples of one waveform: values with their marker bytes, channels
// interleaved (channel c of time step i is entry i * channels + c).
//
// A reserve-only signal has a length and channels but stores no samples until
// somebody reads them through getData/getMarker, which then fill it with zeros.
// Samples are never limited here; that happens when they become device words.
class Signal {
 public:
  struct ReserveOnly {};

  Signal() = default;
  Signal(std::vector<double> const& values, std::uint16_t channelCount);
  // For appending: remembers the expected length and reserves room for it.
  explicit Signal(std::uint64_t expectedLength);
  // `count` entries over all channels, each `value` with `markerByte`.
  Signal(std::uint64_t count, double value, std::uint8_t markerByte, std::uint16_t channelCount);
  Signal(ReserveOnly, std::uint64_t reservedLength, MarkerBitsPerChannel const& bits);
  Signal(std::uint64_t expectedLength, MarkerBitsPerChannel const& bits);
  Signal(std::vector<double> const& values, std::vector<std::uint8_t> const& markers, MarkerBitsPerChannel const& bits);
  Signal(std::vector<double>&& values, std::vector<std::uint8_t>&& markers, MarkerBitsPerChannel const& bits,
         std::uint16_t channelCount, bool reserve, std::uint64_t signalLength);

  void append(double value, std::uint8_t markerByte);
  // Appends another signal of the same channel count; a reserve-only one
  // contributes zeros. Only the marker summaries both have are merged.
  void append(Signal& other);
  void resizeSamples(std::uint64_t n);

  std::vector<double>& getData();
  std::vector<std::uint8_t>& getMarker();

  // The device words of the samples for the image.
  std::unique_ptr<RawWave> getRawData(SampleFormat format) const;

  boost::json::value toJson() const;
  // Every key is required; the JSON library's errors pass through. Counts
  // that disagree (a marker summary per channel, a marker per value, a channel
  // count of 16 bits, a reserved length that can be filled) are refused with
  // a boost::system::system_error of that library's size_mismatch code.
  static Signal fromJson(boost::json::value const& json);

  // Samples equal within a relative and absolute 1e-12.
  bool operator==(Signal const& other) const;

  std::vector<double> data;
  std::vector<std::uint8_t> marker;
  MarkerBitsPerChannel markerBits;
  std::uint16_t channels = 0;
  bool reserveOnly = false;
  std::uint64_t length = 0;

 private:
  void fillReserved();
  void updateLength();
};

}  // namespace tolva
