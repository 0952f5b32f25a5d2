/*
 * Computes demodulator samples of a simulated resonator from the settings in the node tree.
 * readResponseInput turns the settings into a filter input and the tick of its last change, follow
 * brings a stream's state up to that change, and sampleAt advances the filter to each sample and
 * adds noise. follow has to come before the first sampleAt, since it settles the filter and sets
 * the starting tick. Between calls the state carries the input, time constant and order that hold
 * from lastTick_ on.
 */
#include "sim/response_model.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>

namespace tolva::sim {

std::complex<double> resonatorResponse(ResponseOptions const& options, double frequency, double phaseShiftDegrees) {
  if (frequency == 0.0 || !std::isfinite(frequency)) return {0.0, 0.0};
  // Zero at resonance, where the response is the full amplitude. With f0 = 100 kHz and q = 10, 105
  // kHz gives 10 * (1.05 - 0.952) = 0.98, so about 0.72 of the amplitude remains.
  double const detuning = options.q * (frequency / options.f0 - options.f0 / frequency);
  auto const h = 1.0 / std::complex<double>(1.0, detuning);
  return options.amplitude * h * std::polar(1.0, -std::numbers::pi * phaseShiftDegrees / 180.0);
}

std::complex<double> FilterChain::advance(std::complex<double> input, double elapsedSeconds, double timeConstant,
                                          int order) {
  int const n = std::clamp(order, 1, maxOrder);
  // Written as a negated comparison so that a NaN time constant lands here too. The second test
  // catches a quotient that overflows because the time constant is tiny.
  if (!(timeConstant > 0.0) || !std::isfinite(elapsedSeconds / timeConstant)) {
    settle(input);
    return input;
  }
  double const u = std::max(0.0, elapsedSeconds / timeConstant);
  double const decay = std::exp(-u);
  // powers[m] = u^m / m!
  std::array<double, maxOrder> powers{};
  // For u = 1 and three stages the powers are 1, 1 and 0.5. A chain at rest on 0 with input 1 then
  // has its third stage at 1 - 0.368 * 2.5 = 0.08, and its first at 0.63.
  powers[0] = 1.0;
  for (int m = 1; m < n; ++m) powers[m] = powers[m - 1] * u / m;
  std::array<std::complex<double>, maxOrder> before{};
  // All old distances are taken before any stage is written, because stage k needs the earlier
  // stages as they were at the start of the interval.
  for (int k = 0; k < n; ++k) before[k] = stages_[k] - input;
  for (int k = 0; k < n; ++k) {
    std::complex<double> sum{};
    for (int j = 0; j <= k; ++j) sum += before[j] * powers[k - j];
    stages_[k] = input + decay * sum;
  }
  // Stages beyond the order follow the last one used, so that a larger order later starts from rest there.
  for (int k = n; k < maxOrder; ++k) stages_[k] = stages_[n - 1];
  return stages_[n - 1];
}

std::complex<double> FilterChain::output(int order) const { return stages_[std::clamp(order, 1, maxOrder) - 1]; }

// Mixing in the path gives streams with one seed different noise, while the same seed and path
// repeat it. std::hash is implementation-defined, so the sequence may differ between standard
// libraries.
ResponseState::ResponseState(std::uint64_t seed, std::string_view streamPath)
    : noise_(seed ^ std::hash<std::string_view>{}(streamPath)) {}

void ResponseState::follow(ResponseInput const& input, std::uint64_t from, double clockbase) {
  if (!started_) {
    started_ = true;
    filter_.settle(input.value);
    lastTick_ = from;
  } else if (input.value != input_) {
    // The old input, time constant and order apply up to the change. With the last tick at 1000,
    // from at 1500 and a write at 1200, the filter moves 200 ticks; a write stamped 900 counts as
    // 1000. The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    auto const change = std::clamp(input.changedTick, lastTick_, std::max(from, lastTick_));
    filter_.advance(input_, static_cast<double>(change - lastTick_) / clockbase, timeConstant_, order_);
    lastTick_ = change;
  }
  input_ = input.value;
  timeConstant_ = input.timeConstant;
  order_ = input.order;
}

std::complex<double> ResponseState::sampleAt(std::uint64_t tick, double clockbase, double noise) {
  // The ticks are unsigned, so a tick at or before the last one must be caught before subtracting;
  // it counts as no time passed.
  double const elapsed = tick > lastTick_ ? static_cast<double>(tick - lastTick_) / clockbase : 0.0;
  auto z = filter_.advance(input_, elapsed, timeConstant_, order_);
  lastTick_ = std::max(lastTick_, tick);
  if (noise > 0) {
    // Drawn in two statements because the evaluation order of function arguments is unspecified,
    // which could swap x and y. The noise goes on the output only and never enters the filter.
    double const nx = normal_(noise_);
    double const ny = normal_(noise_);
    z += std::complex<double>(noise * nx, noise * ny);
  }
  return z;
}

namespace {
double realOf(std::optional<NodeSnapshot> const& node, double fallback) {
  if (!node) return fallback;
  if (auto const* d = std::get_if<double>(&node->value)) return *d;
  if (auto const* i = std::get_if<std::int64_t>(&node->value)) return static_cast<double>(*i);
  return fallback;
}
// A missing node counts as tick 0, so it never wins the maximum over the stamps.
std::uint64_t stampOf(std::optional<NodeSnapshot> const& node) { return node ? node->timestamp : 0; }
}  // namespace

ResponseInput readResponseInput(NodeStore const& store, ResponseOptions const& options, std::string const& root,
                                std::string const& demodBase, std::int64_t osc) {
  auto const oscFreq = store.find(root + "/oscs/" + std::to_string(osc) + "/freq");
  auto const harmonic = store.find(demodBase + "/harmonic");
  auto const phaseShift = store.find(demodBase + "/phaseshift");
  auto const oscSelect = store.find(demodBase + "/oscselect");
  ResponseInput input;
  input.frequency = realOf(oscFreq, 0.0) * realOf(harmonic, 1.0);
  // A missing oscillator node gives frequency 0, a missing harmonic counts as 1. Of oscselect only
  // the stamp matters here, since the caller passes the selected index as osc.
  input.changedTick = std::max({stampOf(oscFreq), stampOf(harmonic), stampOf(phaseShift), stampOf(oscSelect)});
  // An RF lock-in demodulates above baseband at the centre of the selected input's synthesizer while that input's
  // RF path is on.
  auto const input0 = store.find(demodBase + "/adcselect");
  auto const adc = std::to_string(static_cast<std::int64_t>(realOf(input0, 0.0)));
  auto const rfPath = store.find(root + "/sigins/" + adc + "/rfpath");
  if (rfPath && realOf(rfPath, 0.0) == 1.0) {
    auto const centre = store.find(root + "/synthesizers/" + adc + "/centerfreq");
    input.frequency += realOf(centre, 0.0);
    input.changedTick = std::max({input.changedTick, stampOf(input0), stampOf(rfPath), stampOf(centre)});
  }
  input.value = resonatorResponse(options, input.frequency, realOf(phaseShift, 0.0));
  input.timeConstant = realOf(store.find(demodBase + "/timeconstant"), 0.0);
  input.order = static_cast<int>(std::clamp(realOf(store.find(demodBase + "/order"), 1.0), 1.0, 8.0));
  return input;
}

// Works on its own copy, so a throw leaves the caller's options untouched. Empty text returns them
// unchanged, a repeated key takes its last value, and one trailing comma is accepted while an
// empty item elsewhere throws.
ResponseOptions parseResponseOptions(std::string_view text, ResponseOptions options) {
  while (!text.empty()) {
    auto const comma = text.find(',');
    auto const item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto const equals = item.find('=');
    if (equals == std::string_view::npos) throw std::invalid_argument("response option without a value: " + std::string(item));
    auto const key = item.substr(0, equals);
    std::string const valueText(item.substr(equals + 1));
    std::size_t used = 0;
    double value = 0.0;
    try {
      value = std::stod(valueText, &used);
    } catch (std::exception const&) {
      used = 0;
    }
    // A number followed by other text, such as "10k", fails because stod used 2 of 3 characters.
    // The empty value needs its own test, since there both counts are 0.
    if (used != valueText.size() || valueText.empty() || !std::isfinite(value)) {
      throw std::invalid_argument("response option " + std::string(key) + " is not a finite number: " + valueText);
    }
    if (key == "f0" && value > 0) {
      options.f0 = value;
    } else if (key == "q" && value > 0) {
      options.q = value;
    } else if (key == "a") {
      options.amplitude = value;
    } else if (key == "noise" && value >= 0) {
      options.noise = value;
    } else if (key == "seed" && value >= 0) {
      options.seed = static_cast<std::uint64_t>(value);
    } else {
      throw std::invalid_argument("unknown or out-of-range response option: " + std::string(item));
    }
  }
  return options;
}

}  // namespace tolva::sim
