#include "wavl/elf/elf_raw_wave.h"

#include <algorithm>
#include <bit>

#include "wavl/common/sample_words.h"

namespace tolva {

// The words go to the image as they lie in memory.
static_assert(std::endian::native == std::endian::little, "raw waveform words are written in host order");

namespace {

// The words of every sample, by one word form; the samples beyond the marker
// bytes carry no marker.
template <class Word>
void fillWords(std::vector<std::uint16_t>& words, std::vector<double> const& data,
               std::vector<std::uint8_t> const& marker, Word word) {
  words.resize(data.size());
  std::size_t const marked = std::min(data.size(), marker.size());
  for (std::size_t i = 0; i < marked; ++i) words[i] = word(data[i], marker[i]);
  for (std::size_t i = marked; i < data.size(); ++i) words[i] = word(data[i], 0);
}

}  // namespace

RawWaveAlvek::RawWaveAlvek(std::vector<double> const& data, std::vector<std::uint8_t> const& marker) {
  fillWords(words_, data, marker, [](double x, std::uint8_t m) { return util::wave::double2awg(x, m); });
}

RawWaveBrenik16::RawWaveBrenik16(std::vector<double> const& data, std::vector<std::uint8_t> const& marker,
                                 std::vector<std::uint8_t> const& markerBits) {
  unsigned used = 0;
  for (auto const bits : markerBits) used |= bits & 3u;
  if (used == 0) {
    words_.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) words_[i] = util::wave::double2awg16(data[i]);
  } else if (used == 1) {
    fillWords(words_, data, marker, [](double x, std::uint8_t m) { return util::wave::double2awg1m(x, m); });
  } else {
    fillWords(words_, data, marker, [](double x, std::uint8_t m) { return util::wave::double2awg(x, m); });
  }
}

std::uint8_t const* RawWavePlaceHolder::ptr() {
  buffer_.resize(byteCount_, 0);
  return buffer_.data();
}

}  // namespace tolva
