/*
 * Folds the samples of one sweep point into one accumulator per quantity, deriving amplitude and
 * angle from the Cartesian pair on the way. NodeStatistics holds one kind of statistics in a
 * variant, and reset() replaces it with an empty one. The demodulator and impedance kinds pass
 * their angles through an unwrapper that remembers the previous phase, so samples must arrive in
 * stream order.
 */
#include "nodes/statistics/node_statistics.h"

#include <cmath>
#include <numbers>

#include "nodes/vector/rhv_vector_data.h"

namespace tolva::detail {

double PhaseUnwrapper::operator()(double phase) {
  // The step is taken between raw phases, so one call shifts the offset by at most one turn: 3.0
  // then -3.0 steps by -6.0, below -π, and returns -3.0 + 2π, about 3.28.
  double const step = phase - previous_;
  if (step < -std::numbers::pi) {
    offset_ += 2 * std::numbers::pi;
  } else if (step > std::numbers::pi) {
    offset_ -= 2 * std::numbers::pi;
  }
  previous_ = phase;
  return phase + offset_;
}

std::function<double(double)> makePhaseUnwrapper(bool unwrap) {
  if (unwrap) {
    return PhaseUnwrapper();
  }
  return [](double phase) { return phase; };
}

void DemodStatistics::addSample(QXDemodSample const& s) {
  // Tested before the first push, so the accumulators keep equal counts and size(), read from x_
  // alone, holds for all of them.
  if (std::isnan(s.x) || std::isnan(s.y)) {
    return;
  }
  x_.push(s.x);
  y_.push(s.y);
  frequency_.push(s.frequency);
  phase_.push(s.phase);
  r_.push(getAmplitude(s.x, s.y));
  atan_.push(unwrapper_(getPhase(s.x, s.y)));
  auxIn0_.push(s.auxin0);
  auxIn1_.push(s.auxin1);
}

void RhvDemodStatistics::addVectorData(RhvDemodulatorVectorData const& record) {
  auto const& header = record.extraHeader();
  double const frequency = getDemodFrequency(header);
  double const scaling = header.scaling;
  for (auto const& sample : record.getXyView()) {
    double const x = static_cast<double>(sample.x) * scaling;
    double const y = static_cast<double>(sample.y) * scaling;
    x_.push(x);
    y_.push(y);
    r_.push(getAmplitude(x, y));
    atan_.push(unwrapper_(getPhase(x, y)));
    // The record has one frequency; pushing it per sample keeps its count equal to that of x_.
    frequency_.push(frequency);
  }
}

void AuxInStatistics::addSample(QXAuxInSample const& s) {
  ch0_.push(s.ch0);
  ch1_.push(s.ch1);
}

void ImpedanceStatistics::addSample(QXImpedanceSample const& s) {
  if (std::isnan(s.realz) || std::isnan(s.imagz)) {
    return;
  }
  realz_.push(s.realz);
  imagz_.push(s.imagz);
  frequency_.push(s.frequency);
  phase_.push(s.phase);
  absz_.push(getAmplitude(s.realz, s.imagz));
  atanz_.push(unwrapper_(getPhase(s.realz, s.imagz)));
  param0_.push(s.param0);
  param1_.push(s.param1);
  drive_.push(s.drive);
  bias_.push(s.bias);
  flags_ |= s.flags;
}

std::uint64_t NodeStatistics::size() const {
  return std::visit([](auto const& held) -> std::uint64_t { return held.size(); }, value_);
}

bool NodeStatistics::hasPhase() const {
  return std::holds_alternative<DemodStatistics>(value_) || std::holds_alternative<RhvDemodStatistics>(value_) ||
         std::holds_alternative<ImpedanceStatistics>(value_);
}

void NodeStatistics::reset(bool unwrap) {
  // The cases follow the order of the alternatives in Value and must change with it.
  switch (value_.index()) {
    case 0: init<Statistics>(); break;
    case 1: init<DemodStatistics>(unwrap); break;
    case 2: init<RhvDemodStatistics>(unwrap); break;
    case 3: init<AuxInStatistics>(); break;
    default: init<ImpedanceStatistics>(unwrap); break;
  }
}

}  // namespace tolva::detail
