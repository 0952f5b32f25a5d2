/*
 * Turns a named function call of the language into a waveform in the shared table. The constructor
 * maps each callable name to a member; call finds it, and getOrCreateWaveform either returns an
 * earlier equal result from the table or runs the member and registers its signal. The read
 * helpers check and convert one argument each and throw on a wrong kind or value. claim and fill
 * charge samples to the table's bound before memory is taken.
 */
#include "wavl/waveforms/waveform_generator.h"

#include <boost/numeric/conversion/converter_policies.hpp>

#include "wavl/common/error_messages.h"

namespace tolva {

// Every stored function captures this, so the object has to stay at its address; the deleted copy
// operations also rule out moves. The table must not be null, as calls use it without a check.
WaveformGenerator::WaveformGenerator(std::shared_ptr<WavetableFront> wavetable, WarningCallback warningCallback)
    : wavetable_(std::move(wavetable)), warningCallback_(std::move(warningCallback)) {
  auto bind = [this](char const* name, Signal (WaveformGenerator::*member)(Arguments const&)) {
    functions_[name] = [this, member](Arguments const& args) { return (this->*member)(args); };
  };
  bind("zeros", &WaveformGenerator::zeros);
  bind("ones", &WaveformGenerator::ones);
  // The language says sine and cosine where the members are sin and cos; the other names bound
  // here match their members.
  bind("sine", &WaveformGenerator::sin);
  bind("cosine", &WaveformGenerator::cos);
  bind("sinc", &WaveformGenerator::sinc);
  bind("ramp", &WaveformGenerator::ramp);
  bind("sawtooth", &WaveformGenerator::sawtooth);
  bind("triangle", &WaveformGenerator::triangle);
  bind("gauss", &WaveformGenerator::gauss);
  bind("drag", &WaveformGenerator::drag);
  bind("blackman", &WaveformGenerator::blackman);
  bind("hamming", &WaveformGenerator::hamming);
  bind("hann", &WaveformGenerator::hann);
  bind("rect", &WaveformGenerator::rect);
  bind("chirp", &WaveformGenerator::chirp);
  bind("vect", &WaveformGenerator::vect);
  bind("placeholder", &WaveformGenerator::placeholder);
  bind("mask", &WaveformGenerator::mask);
  bind("marker", &WaveformGenerator::marker);
  bind("rand", &WaveformGenerator::rand);
  bind("randomGauss", &WaveformGenerator::randomGauss);
  bind("randomUniform", &WaveformGenerator::randomUniform);
  bind("lfsrGaloisMarker", &WaveformGenerator::lfsrGaloisMarker);
  bind("rrc", &WaveformGenerator::rrc);
  bind("join", &WaveformGenerator::join);
  bind("add", &WaveformGenerator::add);
  bind("interleave", &WaveformGenerator::interleave);
  bind("scale", &WaveformGenerator::scale);
  bind("multiply", &WaveformGenerator::multiply);
  bind("cut", &WaveformGenerator::cut);
  bind("flip", &WaveformGenerator::flip);
  bind("filter", &WaveformGenerator::filter);
  bind("circshift", &WaveformGenerator::circshift);
  // Matched by the name used in the call, so rand needs its own entry beside randomGauss. Sharing
  // a random result would repeat the same noise in two places.
  neverShared_ = {"rand", "randomGauss", "randomUniform", "placeholder"};
  deprecated_ = {{"mask", "marker"}, {"rand", "randomGauss"}};
}

void WaveformGenerator::warn(std::string const& text) const {
  // An empty std::function throws when called, so a missing callback drops the warning instead.
  if (warningCallback_) warningCallback_(text);
}

// Dividing tests for overflow without causing it, and zero channels, tested first, claim nothing.
// Beyond the bound claimSamples throws, so this has to be called before the allocation.
void WaveformGenerator::claim(std::uint64_t length, std::uint64_t channels, char const* function) const {
  // Saturates: any product beyond 64 bits is beyond the bound as well.
  std::uint64_t const entries =
      channels != 0 && length > UINT64_MAX / channels ? UINT64_MAX : length * channels;
  wavetable_->claimSamples(entries, function);
}

void WaveformGenerator::fill(Signal& signal, char const* function) const {
  if (!signal.reserveOnly) return;
  std::uint64_t const entries =
      signal.channels != 0 && signal.length > UINT64_MAX / signal.channels ? UINT64_MAX : signal.length * signal.channels;
  // Only the shortfall is claimed: 2 channels of 1000 steps with 500 values present claim 1500.
  // The early return also keeps the unsigned subtraction from wrapping.
  if (entries <= signal.data.size()) return;
  wavetable_->claimSamples(entries - signal.data.size(), function);
  signal.getData();
  signal.getMarker();
}

bool WaveformGenerator::functionExists(std::string const& name) const {
  return functions_.contains(name) || deprecated_.contains(name);
}

std::shared_ptr<WaveformFront> WaveformGenerator::call(std::string const& name, Arguments const& args) {
  // The old name still runs. The warning precedes the reuse lookup, so it comes on every call, and
  // the old name is passed on, which keeps results of mask and marker apart.
  if (auto const d = deprecated_.find(name); d != deprecated_.end()) {
    warn(ErrorMessages::format(ErrorMessageT::DeprecatedFunctionUse, name, d->second));
  }
  auto const f = functions_.find(name);
  if (f == functions_.end()) {
    throw WaveformGeneratorValueException(ErrorMessages::format(ErrorMessageT::UnknownFunction, name), 0);
  }
  return getOrCreateWaveform(name, args, f->second);
}

std::shared_ptr<EvalResults> WaveformGenerator::eval(std::string const& name, Arguments const& args) {
  auto waveform = call(name, args);
  auto result = std::make_shared<EvalResults>();
  // Only the name travels as the value; readWave finds the waveform again by it when the result
  // becomes an argument. It is read before the pointer is moved away.
  result->setValue(VarType::wave, Value(waveform->name));
  result->waveform = std::move(waveform);
  return result;
}

std::shared_ptr<WaveformFront> WaveformGenerator::getOrCreateWaveform(std::string const& name,
                                                                      Arguments const& args,
                                                                      Generator const& generator) {
  if (!neverShared_.contains(name)) {
    // A hit is the table's own object, not a copy, so a change to it reaches every user. Looking
    // first also spares the generator's work and its sample claims.
    if (auto earlier = wavetable_->getWaveformByFunDescr(name, args)) {
      return earlier;
    }
  }
  return wavetable_->newWaveform(generator(args), name, args);
}

void WaveformGenerator::createDummyWaveform(std::int32_t length) {
  // zeros may be shared, so an earlier unmodified zeros waveform of equal length is reused and
  // marked instead of adding a second.
  auto const waveform = call("zeros", {Value(length)});
  if (auto registered = wavetable_->getWaveformByName(waveform->name)) {
    registered->load = true;
  }
}

double WaveformGenerator::readDouble(Value const& value, std::string const& label,
                                     std::string const& function) const {
  if (value.type != Value::integer && value.type != Value::boolean && value.type != Value::real) {
    throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ArgumentNotConst, label, function));
  }
  return value.toDouble();
}

double WaveformGenerator::readDoubleAmplitude(Value const& value, std::string const& label,
                                              std::string const& function) const {
  double const v = readDouble(value, label, function);
  // Only warns: 1.5 comes back as 1.5, while exactly 1 and -1 pass silently.
  if (v > 1.0 || v < -1.0) {
    warn(ErrorMessages::format(ErrorMessageT::AmplitudeLimited, function));
  }
  return v;
}

std::int32_t WaveformGenerator::readInt(Value const& value, std::string const& label, std::uint64_t number,
                                        std::string const& function) const {
  if (value.type != Value::integer && value.type != Value::boolean && value.type != Value::real) {
    throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ArgumentNotConst, label, function));
  }
  // negative_overflow derives from bad_numeric_cast, so it must be caught first, or values too far
  // below zero would be reported as positive overflow.
  try {
    return value.toInt();
  } catch (boost::numeric::negative_overflow const&) {
    throw WaveformGeneratorValueException(
        ErrorMessages::format(ErrorMessageT::ArgumentOverflow, label, function, "negative"), number);
  } catch (boost::numeric::bad_numeric_cast const&) {
    throw WaveformGeneratorValueException(
        ErrorMessages::format(ErrorMessageT::ArgumentOverflow, label, function, "positive"), number);
  }
}

std::int32_t WaveformGenerator::readPositiveInt(Value const& value, std::string const& label, std::uint64_t number,
                                                std::string const& function) const {
  std::int32_t const v = readInt(value, label, number, function);
  // Zero is accepted, in spite of the method's name.
  if (v < 0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(ErrorMessageT::ArgumentNotPositive, label, function),
                                          number);
  }
  return v;
}

std::shared_ptr<WaveformFront> WaveformGenerator::readWave(Value const& value, std::string const& label,
                                                           std::uint64_t number, std::string const& function) const {
  if (value.type != Value::string) {
    throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ArgumentNotString, label, function));
  }
  std::string const name = value.toString();
  if (!wavetable_->waveformExists(name)) {
    throw WaveformGeneratorValueException(ErrorMessages::format(ErrorMessageT::UnknownWaveformOperand, function, name),
                                          number);
  }
  auto waveform = wavetable_->getWaveformByName(name);
  // A CSV waveform may still lack its samples here, so it is read before its use as an operand;
  // for other types the call returns at once.
  wavetable_->loadWaveform(waveform);
  return waveform;
}

}  // namespace tolva
