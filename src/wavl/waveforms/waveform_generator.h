#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/utils/cancel_callback.h"
#include "wavl/common/value.h"
#include "wavl/frontend/eval_results.h"
#include "wavl/waveforms/signal.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {

// Wrong argument counts and kinds of a waveform function.
class WaveformGeneratorException : public std::exception {
 public:
  explicit WaveformGeneratorException(std::string message) : message_(std::move(message)) {}
  char const* what() const noexcept override {
    return message_.empty() ? "WaveformGenerator Exception" : message_.c_str();
  }

 private:
  std::string message_;
};

// A refused argument value (numbered from 1; 0 when no argument applies), or
// an unknown function or waveform.
class WaveformGeneratorValueException : public std::exception {
 public:
  WaveformGeneratorValueException(std::string message, std::uint64_t argument)
      : message_(std::move(message)), argument_(argument) {}
  char const* what() const noexcept override {
    return message_.empty() ? "WaveformGenerator Value Exception" : message_.c_str();
  }
  std::uint64_t argument() const { return argument_; }

 private:
  std::string message_;
  std::uint64_t argument_;
};

// The waveform functions of the language for one compilation. A call finds the
// function by name, checks and reads its arguments, computes the samples and
// registers the result in the compilation's waveform table; an equal later
// call gets the same waveform back, except for random and reserving functions.
class WaveformGenerator {
 public:
  using Arguments = std::vector<Value>;
  using Generator = std::function<Signal(Arguments const&)>;
  using WarningCallback = std::function<void(std::string const&)>;

  WaveformGenerator(std::shared_ptr<WavetableFront> wavetable, WarningCallback warningCallback);
  WaveformGenerator(WaveformGenerator const&) = delete;
  WaveformGenerator& operator=(WaveformGenerator const&) = delete;

  bool functionExists(std::string const& name) const;
  // `call` as an evaluation result: a `wave` value naming the waveform,
  // which the result also holds.
  std::shared_ptr<EvalResults> eval(std::string const& name, Arguments const& args);
  std::shared_ptr<WaveformFront> call(std::string const& name, Arguments const& args);
  std::shared_ptr<WaveformFront> getOrCreateWaveform(std::string const& name, Arguments const& args,
                                                     Generator const& generator);
  // A zeros waveform of that length, marked for loading.
  void createDummyWaveform(std::int32_t length);

  double readDouble(Value const& value, std::string const& label, std::string const& function) const;
  double readDoubleAmplitude(Value const& value, std::string const& label, std::string const& function) const;
  std::int32_t readInt(Value const& value, std::string const& label, std::uint64_t number,
                       std::string const& function) const;
  std::int32_t readPositiveInt(Value const& value, std::string const& label, std::uint64_t number,
                               std::string const& function) const;
  std::shared_ptr<WaveformFront> readWave(Value const& value, std::string const& label, std::uint64_t number,
                                          std::string const& function) const;

  // Elementary waveforms.
  Signal zeros(Arguments const& args);
  Signal ones(Arguments const& args);
  Signal sin(Arguments const& args);
  Signal cos(Arguments const& args);
  Signal sinc(Arguments const& args);
  Signal ramp(Arguments const& args);
  Signal sawtooth(Arguments const& args);
  Signal triangle(Arguments const& args);
  Signal gauss(Arguments const& args);
  Signal drag(Arguments const& args);
  Signal blackman(Arguments const& args);
  Signal hamming(Arguments const& args);
  Signal hann(Arguments const& args);
  Signal rect(Arguments const& args);
  Signal chirp(Arguments const& args);
  Signal vect(Arguments const& args);
  Signal placeholder(Arguments const& args);
  Signal genericTriangle(std::int32_t length, double amplitude, double periods, double rise, double phase);

  // Markers, noise and pulse shaping.
  Signal marker(Arguments const& args);
  Signal mask(Arguments const& args);
  Signal markerImpl(Arguments const& args, bool isMask);
  Signal lfsrGaloisMarker(Arguments const& args);
  Signal randomGauss(Arguments const& args);
  Signal rand(Arguments const& args);
  Signal randomUniform(Arguments const& args);
  Signal rrc(Arguments const& args);

  // Combining waveforms.
  Signal join(Arguments const& args);
  Signal add(Arguments const& args);
  Signal multiply(Arguments const& args);
  Signal scale(Arguments const& args);
  Signal merge(Arguments const& args);
  Signal interleave(Arguments const& args);
  Signal grow(Arguments const& args);
  // Reshaping waveforms.
  Signal cut(Arguments const& args);
  Signal flip(Arguments const& args);
  Signal circshift(Arguments const& args);
  Signal filter(Arguments const& args);
  static Signal reverse(Signal& s);

  static Signal interpolateLinear(std::int32_t steps, std::vector<double> const& a, std::vector<double> const& b,
                                  std::vector<std::uint8_t> const& ma, std::vector<std::uint8_t> const& mb);

  std::weak_ptr<CancelCallback> cancelCallback;

 private:
  void warn(std::string const& text) const;
  // Counts `length` time steps of `channels` sample values, about to be
  // allocated, against the bound of the compilation
  // (WavetableFront::claimSamples). `fill` counts the zeros a reserve-only
  // signal gets once it is read, then fills it in place.
  void claim(std::uint64_t length, std::uint64_t channels, char const* function) const;
  void fill(Signal& signal, char const* function) const;
  Signal periodic(Arguments const& args, char const* function, bool cosine);
  Signal pulse(Arguments const& args, char const* function, bool derivative);
  Signal window(Arguments const& args, char const* function);
  Signal gaussianNoise(Arguments const& args, char const* function, bool privateEngine);
  Signal combine(Arguments const& args, char const* function, bool product);
  std::shared_ptr<WaveformFront> fetchWave(std::string const& name, std::uint64_t number, char const* function);

  std::unordered_map<std::string, Generator> functions_;
  std::unordered_map<std::string, std::string> deprecated_;
  std::set<std::string> neverShared_;
  std::shared_ptr<WavetableFront> wavetable_;
  WarningCallback warningCallback_;
};

}  // namespace tolva
