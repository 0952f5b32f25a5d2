#include "wavl/elf/elf_raw_wave.h"

#include <bit>

#include "wavl/common/sample_words.h"

namespace tolva {

// The words go to the image as they lie in memory.
static_assert(std::endian::native == std::endian::little, "raw waveform words are written in host order");

namespace {

std::uint8_t markerAt(std::vector<std::uint8_t> const& marker, std::size_t i) {
  return i < marker.size() ? marker[i] : 0;
}

}  // namespace

RawWaveAlvek::RawWaveAlvek(std::vector<double> const& data, std::vector<std::uint8_t> const& marker) {
  words_.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    words_.push_back(util::wave::double2awg(data[i], markerAt(marker, i)));
  }
}

RawWaveBrenik16::RawWaveBrenik16(std::vector<double> const& data, std::vector<std::uint8_t> const& marker,
                                 std::vector<std::uint8_t> const& markerBits) {
  unsigned used = 0;
  for (auto const bits : markerBits) used |= bits & 3u;
  words_.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    double const x = data[i];
    if (used == 0) {
      words_.push_back(util::wave::double2awg16(x));
    } else if (used == 1) {
      words_.push_back(util::wave::double2awg1m(x, markerAt(marker, i)));
    } else {
      words_.push_back(util::wave::double2awg(x, markerAt(marker, i)));
    }
  }
}

std::uint8_t const* RawWavePlaceHolder::ptr() {
  buffer_.resize(byteCount_, 0);
  return buffer_.data();
}

}  // namespace tolva
