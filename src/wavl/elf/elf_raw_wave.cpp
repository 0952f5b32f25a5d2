#include "wavl/elf/elf_raw_wave.h"

#include <algorithm>
#include <bit>

#include "wavl/common/sample_words.h"

namespace tolva {

// The words go to the image as they lie in memory.
static_assert(std::endian::native == std::endian::little, "raw waveform words are written in host order");

namespace {

// The words of every sample, by one word form (a conversion of a run of
// samples, with their marker bytes or none); the samples beyond the marker
// bytes carry no marker.
template <class Words>
SampleWords fillWords(std::vector<double> const& data, std::vector<std::uint8_t> const& marker, Words words) {
  SampleWords out(data.size());
  std::size_t const marked = std::min(data.size(), marker.size());
  words(data.data(), marker.data(), marked, out.data());
  words(data.data() + marked, nullptr, data.size() - marked, out.data() + marked);
  return out;
}

SampleWords alvekWords(std::vector<double> const& data, std::vector<std::uint8_t> const& marker) {
  return fillWords(data, marker, [](double const* x, std::uint8_t const* m, std::size_t n, std::uint16_t* w) {
    util::wave::double2awg(x, m, n, w);
  });
}

SampleWords brenikWords(std::vector<double> const& data, std::vector<std::uint8_t> const& marker,
                        std::vector<std::uint8_t> const& markerBits) {
  unsigned used = 0;
  for (auto const bits : markerBits) used |= bits & 3u;
  if (used == 0) {
    SampleWords out(data.size());
    util::wave::double2awg16(data.data(), data.size(), out.data());
    return out;
  }
  if (used == 1) {
    return fillWords(data, marker, [](double const* x, std::uint8_t const* m, std::size_t n, std::uint16_t* w) {
      util::wave::double2awg1m(x, m, n, w);
    });
  }
  return alvekWords(data, marker);
}

}  // namespace

RawWaveAlvek::RawWaveAlvek(std::vector<double> const& data, std::vector<std::uint8_t> const& marker)
    : words_(alvekWords(data, marker)) {}

RawWaveBrenik16::RawWaveBrenik16(std::vector<double> const& data, std::vector<std::uint8_t> const& marker,
                                 std::vector<std::uint8_t> const& markerBits)
    : words_(brenikWords(data, marker, markerBits)) {}

std::uint8_t const* RawWavePlaceHolder::ptr() {
  buffer_.resize(byteCount_, 0);
  return buffer_.data();
}

}  // namespace tolva
