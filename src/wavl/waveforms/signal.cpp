#include "wavl/waveforms/signal.h"

#include <cmath>

#include <boost/json.hpp>

#include "wavl/common/json_fields.h"
#include "wavl/elf/elf_raw_wave.h"

namespace tolva {
namespace {

std::uint64_t wholeNumber(boost::json::value const& v) { return v.to_number<std::uint64_t>(); }

// A count that does not agree with the rest of the object fails like any other
// mismatch of the JSON library, naming the key.
[[noreturn]] void countMismatch(char const* key) { detail::jsonMismatch(boost::json::error::size_mismatch, key); }

}  // namespace

Signal::Signal(std::vector<double> const& values, std::uint16_t channelCount)
    : data(values), marker(values.size(), 0), markerBits(channelCount, 0), channels(channelCount) {
  updateLength();
}

Signal::Signal(std::uint64_t expectedLength) : markerBits(1, 0), channels(1), length(expectedLength) {
  data.reserve(expectedLength);
  marker.reserve(expectedLength);
}

Signal::Signal(std::uint64_t count, double value, std::uint8_t markerByte, std::uint16_t channelCount)
    : data(count, value), marker(count, markerByte), markerBits(channelCount, markerByte), channels(channelCount) {
  updateLength();
}

Signal::Signal(ReserveOnly, std::uint64_t reservedLength, MarkerBitsPerChannel const& bits)
    : markerBits(bits), channels(static_cast<std::uint16_t>(bits.size())), reserveOnly(true), length(reservedLength) {}

Signal::Signal(std::uint64_t expectedLength, MarkerBitsPerChannel const& bits)
    : markerBits(bits), channels(static_cast<std::uint16_t>(bits.size())), length(expectedLength) {
  data.reserve(expectedLength * channels);
  marker.reserve(expectedLength * channels);
}

Signal::Signal(std::vector<double> const& values, std::vector<std::uint8_t> const& markers,
               MarkerBitsPerChannel const& bits)
    : data(values), marker(markers), markerBits(bits), channels(static_cast<std::uint16_t>(bits.size())) {
  updateLength();
}

Signal::Signal(std::vector<double>&& values, std::vector<std::uint8_t>&& markers, MarkerBitsPerChannel const& bits,
               std::uint16_t channelCount, bool reserve, std::uint64_t signalLength)
    : data(std::move(values)),
      marker(std::move(markers)),
      markerBits(bits),
      channels(channelCount),
      reserveOnly(reserve),
      length(signalLength) {}

// A signal without channels has no time steps.
void Signal::updateLength() { length = channels == 0 ? 0 : data.size() / channels; }

void Signal::append(double value, std::uint8_t markerByte) {
  std::size_t const n = data.size();
  data.push_back(value);
  marker.push_back(markerByte);
  if (!markerBits.empty()) {
    markerBits[n % static_cast<std::uint16_t>(markerBits.size())] |= markerByte;
  }
  updateLength();
}

void Signal::append(Signal& other) {
  if (other.length == 0) {
    return;
  }
  auto const& values = other.getData();
  auto const& markers = other.getMarker();
  data.insert(data.end(), values.begin(), values.end());
  marker.insert(marker.end(), markers.begin(), markers.end());
  for (std::size_t c = 0; c < markerBits.size() && c < other.markerBits.size(); ++c) {
    markerBits[c] |= other.markerBits[c];
  }
  updateLength();
}

void Signal::resizeSamples(std::uint64_t n) {
  if (!reserveOnly) {
    data.resize(n * channels, 0.0);
    marker.resize(n * channels, 0);
  }
  length = n;
}

void Signal::fillReserved() {
  if (reserveOnly) {
    std::size_t const entries = length * channels;
    if (data.size() < entries) data.resize(entries, 0.0);
    if (marker.size() < entries) marker.resize(entries, 0);
  }
}

std::vector<double>& Signal::getData() {
  fillReserved();
  return data;
}

std::vector<std::uint8_t>& Signal::getMarker() {
  fillReserved();
  return marker;
}

std::unique_ptr<RawWave> Signal::getRawData(SampleFormat format) const {
  if (reserveOnly) {
    return std::make_unique<RawWavePlaceHolder>(std::uint64_t{channels} * length * 2);
  }
  if (static_cast<std::int32_t>(format) == 1) return std::make_unique<RawWaveBrenik16>(data, marker, markerBits);
  return std::make_unique<RawWaveAlvek>(data, marker);
}

boost::json::value Signal::toJson() const {
  boost::json::object obj;
  obj["length"] = length;
  obj["channels"] = channels;
  obj["reserveOnly"] = reserveOnly;
  boost::json::array values;
  values.reserve(data.size());
  for (double v : data) values.emplace_back(v);
  obj["data"] = std::move(values);
  boost::json::array markers;
  for (auto m : marker) markers.emplace_back(static_cast<std::uint64_t>(m));
  obj["marker"] = std::move(markers);
  boost::json::array bits;
  for (auto b : markerBits) bits.emplace_back(static_cast<std::uint64_t>(b));
  obj["markerBits"] = std::move(bits);
  return obj;
}

Signal Signal::fromJson(boost::json::value const& json) {
  auto const& obj = json.as_object();
  std::vector<double> values;
  for (auto const& v : obj.at("data").as_array()) values.push_back(v.to_number<double>());
  std::vector<std::uint8_t> markers;
  for (auto const& v : obj.at("marker").as_array()) markers.push_back(static_cast<std::uint8_t>(wholeNumber(v)));
  MarkerBitsPerChannel bits;
  for (auto const& v : obj.at("markerBits").as_array()) bits.push_back(static_cast<std::uint8_t>(wholeNumber(v)));
  std::uint64_t const channelCount = wholeNumber(obj.at("channels"));
  bool const reserve = obj.at("reserveOnly").as_bool();
  std::uint64_t const signalLength = wholeNumber(obj.at("length"));
  // The channel count is 16 bits wide and every channel has its marker
  // summary; appending takes the entry's channel from that summary's size.
  if (channelCount > UINT16_MAX || bits.size() != channelCount) countMismatch("markerBits");
  if (markers.size() != values.size()) countMismatch("marker");
  // Reading a reserve-only signal fills length times channels entries.
  if (reserve && channelCount != 0 && signalLength > values.max_size() / channelCount) countMismatch("length");
  return Signal(std::move(values), std::move(markers), bits, static_cast<std::uint16_t>(channelCount), reserve,
                signalLength);
}

bool Signal::operator==(Signal const& other) const {
  if (data.size() != other.data.size()) return false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    double const a = data[i];
    double const b = other.data[i];
    if (!(std::fabs(a - b) <= std::fabs(b) * 1e-12 + 1e-12)) return false;
  }
  return marker == other.marker && markerBits == other.markerBits && channels == other.channels &&
         reserveOnly == other.reserveOnly && length == other.length;
}

}  // namespace tolva
