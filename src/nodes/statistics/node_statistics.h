#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <variant>

#include "base/utils/statistics.h"
#include "tolva/qx_records.h"

namespace tolva {

class RhvDemodulatorVectorData;

namespace detail {

// Removes the 2π jumps of a phase stream: each step larger than π in size
// shifts the following phases by a full turn.
class PhaseUnwrapper {
 public:
  double operator()(double phase);

 private:
  double previous_ = 0.0;
  double offset_ = 0.0;
};

// The unwrapper when `unwrap` is set, else the identity.
std::function<double(double)> makePhaseUnwrapper(bool unwrap);

// Statistics of demodulator samples for one sweep point.
class DemodStatistics {
 public:
  explicit DemodStatistics(bool unwrap) : unwrapper_(makePhaseUnwrapper(unwrap)) {}
  // Samples with x or y NaN are skipped whole.
  void addSample(QXDemodSample const& sample);

  Statistics const& x() const { return x_; }
  Statistics const& y() const { return y_; }
  Statistics const& frequency() const { return frequency_; }
  Statistics const& phase() const { return phase_; }
  Statistics const& r() const { return r_; }
  Statistics const& atan() const { return atan_; }
  Statistics const& auxIn0() const { return auxIn0_; }
  Statistics const& auxIn1() const { return auxIn1_; }
  std::uint64_t size() const { return x_.size(); }

 private:
  Statistics x_, y_, frequency_, phase_, r_, atan_, auxIn0_, auxIn1_;
  std::function<double(double)> unwrapper_;
};

// Statistics of the demodulator vector records of the RHV family.
class RhvDemodStatistics {
 public:
  explicit RhvDemodStatistics(bool unwrap) : unwrapper_(makePhaseUnwrapper(unwrap)) {}
  // Every sample of the record, scaled to physical values; the record's
  // extra header must be converted.
  void addVectorData(RhvDemodulatorVectorData const& record);

  Statistics const& x() const { return x_; }
  Statistics const& y() const { return y_; }
  Statistics const& r() const { return r_; }
  Statistics const& atan() const { return atan_; }
  Statistics const& frequency() const { return frequency_; }
  std::uint64_t size() const { return x_.size(); }

 private:
  Statistics x_, y_, r_, atan_, frequency_;
  std::function<double(double)> unwrapper_;
};

// Statistics of aux-input samples.
class AuxInStatistics {
 public:
  void addSample(QXAuxInSample const& sample);

  Statistics const& ch0() const { return ch0_; }
  Statistics const& ch1() const { return ch1_; }
  std::uint64_t size() const { return ch0_.size(); }

 private:
  Statistics ch0_, ch1_;
};

// Statistics of impedance samples, with the OR of their flags.
class ImpedanceStatistics {
 public:
  explicit ImpedanceStatistics(bool unwrap) : unwrapper_(makePhaseUnwrapper(unwrap)) {}
  // Samples with realz or imagz NaN are skipped whole.
  void addSample(QXImpedanceSample const& sample);

  Statistics const& realz() const { return realz_; }
  Statistics const& imagz() const { return imagz_; }
  Statistics const& frequency() const { return frequency_; }
  Statistics const& phase() const { return phase_; }
  Statistics const& absz() const { return absz_; }
  Statistics const& atanz() const { return atanz_; }
  Statistics const& param0() const { return param0_; }
  Statistics const& param1() const { return param1_; }
  Statistics const& drive() const { return drive_; }
  Statistics const& bias() const { return bias_; }
  std::uint64_t flags() const { return flags_; }
  std::uint64_t size() const { return realz_.size(); }

 private:
  Statistics realz_, imagz_, frequency_, phase_, absz_, atanz_, param0_, param1_, drive_, bias_;
  std::uint64_t flags_ = 0;
  std::function<double(double)> unwrapper_;
};

// The statistics of one node for one sweep point, of the kind the node's data
// calls for (the variant index is part of the contract with the sweeper).
class NodeStatistics {
 public:
  using Value = std::variant<Statistics, DemodStatistics, RhvDemodStatistics, AuxInStatistics, ImpedanceStatistics>;

  Value const& value() const { return value_; }

  // Feeds one sample to the held kind; a sample of another kind throws
  // std::bad_variant_access and changes nothing. Counter nodes feed their
  // counter as an int.
  template <class T>
  void addData(T const& sample) {
    if constexpr (std::is_same_v<T, QXDemodSample>) {
      std::get<DemodStatistics>(value_).addSample(sample);
    } else if constexpr (std::is_same_v<T, RhvDemodulatorVectorData>) {
      std::get<RhvDemodStatistics>(value_).addVectorData(sample);
    } else if constexpr (std::is_same_v<T, QXAuxInSample>) {
      std::get<AuxInStatistics>(value_).addSample(sample);
    } else if constexpr (std::is_same_v<T, QXImpedanceSample>) {
      std::get<ImpedanceStatistics>(value_).addSample(sample);
    } else {
      static_assert(std::is_same_v<T, double> || std::is_same_v<T, long> || std::is_same_v<T, int>,
                    "no statistics for this kind of data");
      std::get<Statistics>(value_).push(static_cast<double>(sample));
    }
  }

  std::uint64_t size() const;
  bool hasPhase() const;
  // A fresh accumulator of the held kind; the unwrapping restarts.
  void reset(bool unwrap);

  template <class T>
  void init(bool unwrap) {
    value_.template emplace<T>(unwrap);
  }
  template <class T>
  void init() {
    value_.template emplace<T>();
  }

 private:
  Value value_;
};

}  // namespace detail
}  // namespace tolva
