#pragma once

// The compensation data of an impedance analyzer: one header with the settings of the whole set and one trace
// per current range with its conditions, frequency grid and measured reference impedances; the rules that
// complete traces from others, and their text (JSON) and binary (blob) forms.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolva {

// The compensation mode: bit 0 a short, bit 1 an open, bit 2 a load step.
enum class ImpedanceCalibMode : std::int32_t {
  none = 0,
  s = 1,
  o = 2,
  so = 3,
  l = 4,
  sl = 5,
  ol = 6,
  sol = 7,
  lll = 8,
  internal = 16,
};

// The "mode" number of a compensation mode. The parameter takes any number and the module reads its bits, so
// the number is compared as it was set.
constexpr std::int64_t modeNumber(ImpedanceCalibMode mode) { return static_cast<std::int64_t>(mode); }

// The kind of a measured data list.
enum class ImpedanceCalibrationData : std::int32_t {
  shortData = 0,
  openData = 1,
  loadData = 2,
  load1 = 3,
  load2 = 4,
  commonModeData = 8,
  short2PtData = 9,
  load2PtData = 10,
};

// "NONE", "S", ... "LLL", "INTERNAL"; throws Exception "Unknown compensation mode." for other values.
std::string impedanceCalibrationModeToString(ImpedanceCalibMode mode);
// 0 "CURRENTINPUT1" (or "VOLTAGEINPUT1"), 8 "AUXIN1", 9 "AUXIN2"; throws "Invalid number for impedance input.".
std::string impedanceCurrentInputNumberToString(std::int64_t input);
std::string impedanceVoltageInputNumberToString(std::int64_t input);
// The name of a step's data: "SHORT", "OPEN", "LOAD" ("LOAD0" to "LOAD2" in mode LLL), ...; throws "Unhandled
// zIndex when making POINTS XY identifier." for a kind without a name.
std::string impedanceStep2String(ImpedanceCalibMode mode, ImpedanceCalibrationData data);

// Interpolation of complex values over a real grid.
template <class X, class Y>
class InterpolatorComplexBase {
 public:
  // The interpolated value at xq on the interval that ends at grid index k.
  virtual Y interpolateImpl(std::vector<X> const& x, std::vector<Y> const& y, unsigned long k, X const& xq) = 0;

 protected:
  InterpolatorComplexBase() = default;
  InterpolatorComplexBase(InterpolatorComplexBase const&) = default;
  InterpolatorComplexBase& operator=(InterpolatorComplexBase const&) = default;
  ~InterpolatorComplexBase() = default;
};

// Shape-preserving piecewise cubic Hermite interpolation (PCHIP) of complex values: cubic coefficients d and
// quadratic coefficients c per interval, slopes s per grid point. Empty until precalc has run.
template <class X, class Y>
class InterpolatorComplexPchip : public InterpolatorComplexBase<X, Y> {
 public:
  void precalc(std::vector<X> const& x, std::vector<Y> const& y);
  Y interpolateImpl(std::vector<X> const& x, std::vector<Y> const& y, unsigned long k, X const& xq) override;
  void pchipslopes(std::vector<X> const& h, std::vector<Y> const& delta);
  static Y pchipend(X h1, X h2, Y del1, Y del2);

  std::vector<Y> const& cubic() const { return d_; }
  std::vector<Y> const& quadratic() const { return c_; }
  std::vector<Y> const& slopes() const { return s_; }

 private:
  std::vector<Y> d_;
  std::vector<Y> c_;
  std::vector<Y> s_;
};

using ComplexPchip = InterpolatorComplexPchip<double, std::complex<double>>;

class CalibTraces {
 public:
  using Pair = std::pair<double, double>;
  using ComplexList = std::vector<std::complex<double>>;

  struct CalibHeader {
    std::uint32_t version = 1;
    std::string device;
    std::string time;
    std::string comment;
    std::string preamp;
    std::string lastInternalCalib;
    ImpedanceCalibMode mode = ImpedanceCalibMode::none;
    double start = 1000.0;
    double stop = 10000.0;
    std::int64_t points = 2;
    std::vector<double> compDelay;
    std::vector<Pair> freqLimit4T;  // (current range in A, frequency in Hz)
    std::vector<Pair> freqLimit2T;
    std::int64_t currentInput = 0;
    std::int64_t voltageInput = 0;
  };

  struct CalibTrace {
    // A default trace: all numbers 0, all lists empty, both external gains 1.
    CalibTrace() = default;
    // `points` NaN frequencies and (NaN, NaN) data values.
    CalibTrace(std::string label, unsigned long points);

    // Prepares the five interpolators over `frequency`.
    void precalc();

    std::string label;
    std::uint32_t flags = 0;
    std::uint32_t voltageChannel = 0;
    std::uint32_t currentChannel = 0;
    std::uint32_t outputChannel = 0;
    std::vector<float> voltageRanges;
    std::vector<float> currentRanges;
    float extVoltageGain = 1.0f;
    float extCurrentGain = 1.0f;
    Pair shortRL{0.0, 0.0};
    Pair openRC{0.0, 0.0};
    Pair loadRC{0.0, 0.0};
    Pair short2TRL{0.0, 0.0};
    Pair open2TRC{0.0, 0.0};
    Pair load2TRC{0.0, 0.0};
    std::vector<double> frequency;
    ComplexList shortData;
    ComplexList openData;
    ComplexList loadData;
    ComplexList commonModeData;
    ComplexList short2PtData;
    ComplexList load2PtData;
    double voltageOffset = 0.0;
    double currentOffset = 0.0;
    ComplexPchip shortInterp;
    ComplexPchip openInterp;
    ComplexPchip loadInterp;
    ComplexPchip short2PtInterp;
    ComplexPchip load2PtInterp;
  };

  CalibHeader header;
  std::vector<CalibTrace> traces;

  // New traces are default traces; surplus ones go from the back.
  void resize(unsigned long n);
  // True without traces, or when the first trace's first open value has a NaN real part (no open measured).
  bool isOpenModel() const;

  // Complete trace `row` by a rule of trace indices: one index copies that trace's data, three {r0, r1, r2}
  // derive them as data(r0) · data(r1) / data(r2) point by point; an empty rule does nothing. Throws Exception
  // "Illegal calculation rule for impedance trace." for any other length (after the copies), before anything
  // for an index that names no trace, and before the derivation for a divisor or factor with fewer points.
  void calculateShort4T(std::size_t row, std::vector<std::size_t> const& rule);
  void calculateOpen4T(std::size_t row, std::vector<std::size_t> const& rule);
  void calculateLoad4T(std::size_t row, std::vector<std::size_t> const& rule);
  void calculateShort2T(std::size_t row, std::vector<std::size_t> const& rule);
  void calculateLoad2T(std::size_t row, std::vector<std::size_t> const& rule);

  // Both limit lists become the eight default pairs.
  void writeDefaultFreqLimitsMinimumCurrentRange();

  // Pads every data list to the length of `frequency` with (NaN, NaN) (a list of another length is replaced);
  // false for a trace without frequencies (unchanged) or without voltage or current ranges (logged).
  static bool checkCalibTrace(CalibTrace& trace);

  // The JSON document (calib_json.cpp); `out` is replaced only when it is complete.
  void calibTracesToJson(std::vector<unsigned char>& out) const;
  // Reads a document into this set: its traces are replaced, its header by the document's. Empty data or text
  // that is not JSON (logged) leave the set as it is. Returns what of the document could not be taken as it
  // stands, a sentence each: the parser's reason for text that is not JSON, a pair or complex value without
  // two elements (read as NaN), a data list that does not match its frequencies (read as NaN), a trace left
  // out; empty when the document was read whole.
  std::vector<std::string> parseCalibTraceJSON(std::vector<unsigned char> const& data, std::string const& deviceSerial);

  // The blob the instrument stores (calib_blob.cpp); `blob` must be empty; a set without traces writes nothing.
  void calibTracesToBlob(std::vector<unsigned char>& blob) const;
  // Reads a blob into this freshly constructed set; every address, count and record size is checked against
  // the blob before it is read.
  void parseCalibTraceBlob(std::vector<unsigned char> const& blob);
};

namespace detail {
// parseCalibTraceJSON through the property tree reader alone, which the faster reader it takes first matches.
std::vector<std::string> parseCalibTraceJsonTree(CalibTraces& set, std::vector<unsigned char> const& data,
                                                 std::string const& deviceSerial);
}  // namespace detail

}  // namespace tolva
