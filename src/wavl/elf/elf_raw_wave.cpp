#include "wavl/backend/elf_raw_wave.h"

#include <bit>
#include <memory>

#include "wavl/frontend/awg_device_type.h"
#include "wavl/waveforms/sample_words.h"

namespace tolva {

// The words go to the image as they lie in memory.
static_assert(std::endian::native == std::endian::little, "raw waveform words are written in host order");

namespace {

std::uint8_t markerAt(Signal const& signal, std::size_t i) {
  return i < signal.marker.size() ? signal.marker[i] : 0;
}

}  // namespace

RawWaveAlvek::RawWaveAlvek(Signal const& signal) {
  words_.reserve(signal.data.size());
  for (std::size_t i = 0; i < signal.data.size(); ++i) {
    words_.push_back(util::wave::double2awg(signal.data[i], markerAt(signal, i)));
  }
}

RawWaveBrenik16::RawWaveBrenik16(Signal const& signal) {
  unsigned used = 0;
  for (auto const bits : signal.markerBits) used |= bits & 3u;
  words_.reserve(signal.data.size());
  for (std::size_t i = 0; i < signal.data.size(); ++i) {
    double const x = signal.data[i];
    if (used == 0) {
      words_.push_back(util::wave::double2awg16(x));
    } else if (used == 1) {
      words_.push_back(util::wave::double2awg1m(x, markerAt(signal, i)));
    } else {
      words_.push_back(util::wave::double2awg(x, markerAt(signal, i)));
    }
  }
}

std::uint8_t const* RawWavePlaceHolder::ptr() {
  buffer_.resize(byteCount_, 0);
  return buffer_.data();
}

std::unique_ptr<RawWave> Signal::getRawData(SampleFormat format) const {
  if (reserveOnly) {
    return std::make_unique<RawWavePlaceHolder>(std::uint64_t{channels} * length * 2);
  }
  if (static_cast<std::int32_t>(format) == 1) return std::make_unique<RawWaveBrenik16>(*this);
  return std::make_unique<RawWaveAlvek>(*this);
}

}  // namespace tolva
