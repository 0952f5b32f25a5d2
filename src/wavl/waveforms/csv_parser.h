#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "wavl/waveforms/parse_cache.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

// Failure to read a waveform file: a finished catalogue text.
class CsvException : public std::exception {
 public:
  explicit CsvException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override { return message_.empty() ? "CSV Exception" : message_.c_str(); }

 private:
  std::string message_;
};

// Reads waveforms from text files of numbers in three layouts: plain rows of
// values (a column or a line per channel, floating-point samples or integer
// device words), a time column with the channels one after another, and a
// time column with a column per channel. A malformed file never places a value
// outside the waveform's samples; it is refused with message 35.
class CsvParser : public WaveformFileReader {
 public:
  // Without a cache every file is parsed.
  explicit CsvParser(std::shared_ptr<CachedParser> cache = nullptr) : cache_(std::move(cache)) {}

  void csvFileToWaveform(WaveformFront& waveform, AwgDeviceType type) override { fill(waveform, type); }
  void csvFileToWaveform(WaveformIR& waveform, AwgDeviceType type) { fill(waveform, type); }

  // The data part of every data line; sets the file's layout settings and
  // the waveform's channel count.
  static std::vector<std::string> getLineVector(Waveform& waveform);
  static void setSampleFromString(std::string const& text, Waveform& waveform, AwgDeviceType type, std::size_t row,
                                  std::size_t column);

 private:
  void fill(Waveform& waveform, AwgDeviceType type);

  std::shared_ptr<CachedParser> cache_;
};

}  // namespace tolva
