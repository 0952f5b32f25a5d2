#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "wavl/common/awg_device_type.h"

namespace tolva {

// The bytes of one waveform's samples as the instrument's memory holds them:
// 16-bit words, channels interleaved, low byte first.
class RawWave {
 public:
  virtual ~RawWave() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::uint8_t const* ptr() = 0;
  // The bytes if they are held in memory already, else null: copyTo then
  // makes them where they are wanted.
  virtual std::uint8_t const* held() { return ptr(); }
  // Copies `count` bytes from `offset` on to `out`, which may have any alignment.
  // For a wave that holds nothing (held() null), several threads may copy
  // ranges of it at once.
  virtual void copyTo(std::uint64_t offset, std::uint64_t count, std::uint8_t* out) {
    if (count != 0) std::memcpy(out, ptr() + offset, count);
  }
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

// The words of a waveform's samples, made as they are written: straight into
// an image or a file, a block at a time, without a buffer of their own (ptr()
// makes one, once, for a caller that wants them all in memory). The word
// form is chosen as the raw waves above choose it: by the sample format and,
// for format 1, by the marker bits the channels use. The samples are read
// where they lie: `owner` keeps them alive, and they must not change until the
// words are written.
class RawWaveSamples : public RawWave {
 public:
  RawWaveSamples(std::shared_ptr<void const> owner, std::vector<double> const& data,
                 std::vector<std::uint8_t> const& marker, std::vector<std::uint8_t> const& markerBits,
                 SampleFormat format);
  std::uint64_t size() const override { return std::uint64_t{count_} * 2; }
  std::uint8_t const* ptr() override;
  std::uint8_t const* held() override { return words_ ? words_->bytes() : nullptr; }
  void copyTo(std::uint64_t offset, std::uint64_t count, std::uint8_t* out) override;

 private:
  void convert(std::size_t first, std::size_t count, std::uint16_t* words) const;

  std::shared_ptr<void const> owner_;
  double const* data_;
  std::uint8_t const* marker_;
  std::size_t count_;
  std::size_t marked_;
  int markerBits_;  // 0 (16-bit samples), 1 or 2
  std::optional<SampleWords> words_;
};

// Zeros for a waveform that only reserves memory; the buffer is made on the
// first ptr() so that a reserve that never reaches the file costs nothing
// (copyTo writes zeros without it).
class RawWavePlaceHolder : public RawWave {
 public:
  explicit RawWavePlaceHolder(std::uint64_t byteCount) : byteCount_(byteCount) {}
  std::uint64_t size() const override { return byteCount_; }
  std::uint8_t const* ptr() override;
  std::uint8_t const* held() override { return buffer_.empty() ? nullptr : buffer_.data(); }
  void copyTo(std::uint64_t offset, std::uint64_t count, std::uint8_t* out) override;

 private:
  std::uint64_t byteCount_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace tolva
