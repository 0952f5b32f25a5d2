#include "wavl/elf/elf_raw_wave.h"

#include <algorithm>
#include <bit>
#include <cstring>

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

// The marker bits of a format-1 word: none while no channel uses a marker,
// one while only the first marker bit is used, else two.
unsigned brenikMarkerBits(std::vector<std::uint8_t> const& markerBits) {
  unsigned used = 0;
  for (auto const bits : markerBits) used |= bits & 3u;
  return used == 0 ? 0 : used == 1 ? 1 : 2;
}

SampleWords brenikWords(std::vector<double> const& data, std::vector<std::uint8_t> const& marker,
                        std::vector<std::uint8_t> const& markerBits) {
  unsigned const used = brenikMarkerBits(markerBits);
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

RawWaveSamples::RawWaveSamples(std::shared_ptr<void const> owner, std::vector<double> const& data,
                               std::vector<std::uint8_t> const& marker, std::vector<std::uint8_t> const& markerBits,
                               SampleFormat format)
    : owner_(std::move(owner)),
      data_(data.data()),
      marker_(marker.data()),
      count_(data.size()),
      marked_(std::min(data.size(), marker.size())),
      markerBits_(static_cast<std::int32_t>(format) == 1 ? static_cast<int>(brenikMarkerBits(markerBits)) : 2) {}

void RawWaveSamples::convert(std::size_t first, std::size_t count, std::uint16_t* words) const {
  double const* samples = data_ + first;
  if (markerBits_ == 0) {
    util::wave::double2awg16(samples, count, words);
    return;
  }
  using Run = void (*)(double const*, std::uint8_t const*, std::size_t, std::uint16_t*);
  Run const run = markerBits_ == 1 ? static_cast<Run>(&util::wave::double2awg1m) : static_cast<Run>(&util::wave::double2awg);
  // The samples with a marker byte, then those beyond the marker bytes.
  std::size_t const marked = first < marked_ ? std::min(count, marked_ - first) : 0;
  run(samples, marked != 0 ? marker_ + first : nullptr, marked, words);
  run(samples + marked, nullptr, count - marked, words + marked);
}

std::uint8_t const* RawWaveSamples::ptr() {
  if (!words_) {
    words_.emplace(count_);
    convert(0, count_, words_->data());
  }
  return words_->bytes();
}

void RawWaveSamples::copyTo(std::uint64_t offset, std::uint64_t count, std::uint8_t* out) {
  if (words_) {
    if (count != 0) std::memcpy(out, words_->bytes() + offset, count);
    return;
  }
  // Whole words to a place of their alignment are made where they go; any
  // other range a block of words at a time, in a buffer of their own.
  if (offset % 2 == 0 && count % 2 == 0 && reinterpret_cast<std::uintptr_t>(out) % alignof(std::uint16_t) == 0) {
    convert(static_cast<std::size_t>(offset / 2), static_cast<std::size_t>(count / 2),
            reinterpret_cast<std::uint16_t*>(out));
    return;
  }
  constexpr std::size_t kBlock = 4096;
  std::uint16_t block[kBlock];
  std::uint64_t const end = offset + count;
  for (std::uint64_t word = offset / 2; word * 2 < end; word += kBlock) {
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, (end + 1) / 2 - word));
    convert(static_cast<std::size_t>(word), n, block);
    std::uint64_t const from = std::max(offset, word * 2);
    std::uint64_t const to = std::min(end, (word + n) * 2);
    std::memcpy(out + (from - offset), reinterpret_cast<std::uint8_t const*>(block) + (from - word * 2), to - from);
  }
}

std::uint8_t const* RawWavePlaceHolder::ptr() {
  buffer_.resize(byteCount_, 0);
  return buffer_.data();
}

void RawWavePlaceHolder::copyTo(std::uint64_t offset, std::uint64_t count, std::uint8_t* out) {
  if (count == 0) return;
  if (buffer_.empty()) {
    std::memset(out, 0, count);
  } else {
    std::memcpy(out, buffer_.data() + offset, count);
  }
}

}  // namespace tolva
