#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolva {

// The bytes of one waveform's samples as the instrument's memory holds them:
// 16-bit words, channels interleaved, low byte first.
class RawWave {
 public:
  virtual ~RawWave() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::uint8_t const* ptr() = 0;
};

// The words of a raw wave, made at their final size without being cleared
// first: every word is written once, by the conversion.
class SampleWords {
 public:
  explicit SampleWords(std::size_t count)
      : words_(std::make_unique_for_overwrite<std::uint16_t[]>(count)), count_(count) {}
  std::size_t size() const { return count_; }
  std::uint16_t* data() { return words_.get(); }
  std::uint8_t const* bytes() const { return reinterpret_cast<std::uint8_t const*>(words_.get()); }

 private:
  std::unique_ptr<std::uint16_t[]> words_;
  std::size_t count_;
};

// 14-bit samples with two marker bits. Sample values and their marker bytes
// come in the same order; a missing marker byte counts as none.
class RawWaveAlvek : public RawWave {
 public:
  RawWaveAlvek(std::vector<double> const& data, std::vector<std::uint8_t> const& marker);
  std::uint64_t size() const override { return words_.size() * 2; }
  std::uint8_t const* ptr() override { return words_.bytes(); }

 private:
  SampleWords words_;
};

// 16-, 15- or 14-bit samples, chosen once per waveform from the marker bits
// its channels use (one summary byte per channel), so that no marker is lost
// and no resolution is wasted.
class RawWaveBrenik16 : public RawWave {
 public:
  RawWaveBrenik16(std::vector<double> const& data, std::vector<std::uint8_t> const& marker,
                  std::vector<std::uint8_t> const& markerBits);
  std::uint64_t size() const override { return words_.size() * 2; }
  std::uint8_t const* ptr() override { return words_.bytes(); }

 private:
  SampleWords words_;
};

// Zeros for a waveform that only reserves memory; the buffer is made on the
// first ptr() so that a reserve that never reaches the file costs nothing.
class RawWavePlaceHolder : public RawWave {
 public:
  explicit RawWavePlaceHolder(std::uint64_t byteCount) : byteCount_(byteCount) {}
  std::uint64_t size() const override { return byteCount_; }
  std::uint8_t const* ptr() override;

 private:
  std::uint64_t byteCount_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tolva
