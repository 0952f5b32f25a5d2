/*
 * Does arithmetic on rational transfer functions held as coefficient vectors: products, powers,
 * feedback loops and the replacement of dead times by rational factors. Polynomials are multiplied
 * by convolution and added by weighted sums, and the results go through the TransferFn
 * constructor, which realigns numerator and denominator. That equal length is what lets the
 * feedback code add polynomials position by position. Dead times travel in the properties until
 * pade() turns them into coefficients. Evenly and logarithmically spaced grids are produced at the
 * end.
 */
#include "control/transfer_fn.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/utils/numeric.h"

namespace tolva::control {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

// Brings num and den to one length, constant terms aligned, and drops the
// leading positions where both are exactly zero.
void normalise(std::vector<double>& num, std::vector<double>& den) {
  if (num.size() < den.size()) {
    num.insert(num.begin(), den.size() - num.size(), 0.0);
  } else if (den.size() < num.size()) {
    den.insert(den.begin(), num.size() - den.size(), 0.0);
  }
  std::size_t common = 0;
  // A position goes only when both entries are zero, so the alignment survives: [0, 0, 3] over [0,
  // 1, 2] becomes [0, 3] over [1, 2]. If every position is zero, both vectors end up empty.
  while (common < num.size() && floatEqual(num[common], 0.0) && floatEqual(den[common], 0.0)) {
    ++common;
  }
  num.erase(num.begin(), num.begin() + static_cast<std::ptrdiff_t>(common));
  den.erase(den.begin(), den.begin() + static_cast<std::ptrdiff_t>(common));
}

// An empty vector counts as negligible too, so a feedback loop around a default-constructed model,
// whose denominator has no coefficients, ends in the exception.
bool allNegligible(const std::vector<double>& coefficients) {
  return std::all_of(coefficients.begin(), coefficients.end(),
                     [](double c) { return std::abs(c) < kEpsilon; });
}

// The rational stand-in for a dead time. It exists only inside pade(), where
// mult() recognises it and keeps the names of the real model.
class TransferFnPade : public TransferFn {
 public:
  using TransferFn::TransferFn;
  bool isPade() const override { return true; }
};

}  // namespace

TFProperties::TFProperties(double sampleTime, double delay, std::string inputName, std::string outputName,
                           std::string name)
    : sampleTime(sampleTime),
      delay(delay),
      inputName(std::move(inputName)),
      outputName(std::move(outputName)),
      name(std::move(name)) {}

TransferFn::TransferFn(const std::vector<double>& numerator, const std::vector<double>& denominator,
                       const TFProperties& properties)
    : num(numerator), den(denominator), properties(properties) {
  normalise(num, den);
}

// Normalises again because num and den are public and may have been edited since the source was
// built. Copying a derived object into a TransferFn keeps only the base part, so isPade() is false
// for the copy.
TransferFn::TransferFn(const TransferFn& other) : num(other.num), den(other.den), properties(other.properties) {
  normalise(num, den);
}

// Moves the vectors as they are, without normalising. Declaring this operator suppresses copy
// assignment, so an existing model can be assigned only from a temporary or an explicitly moved
// one.
TransferFn& TransferFn::operator=(TransferFn&& other) noexcept {
  num = std::move(other.num);
  den = std::move(other.den);
  properties = std::move(other.properties);
  return *this;
}

TransferFn::~TransferFn() = default;

bool TransferFn::isPade() const { return false; }

TransferFn& TransferFn::pow(unsigned long n) {
  // The zeroth power is the unit gain. It has no dead time but keeps the sampling time, so it can
  // still be multiplied with models of the same rate.
  if (n == 0) {
    TFProperties p = properties;
    p.delay = 0.0;
    p.name.clear();
    *this = TransferFn({1.0}, {1.0}, p);
    return *this;
  }
  // The name is cleared to match higher powers, whose properties come from mult() and carry no
  // name.
  if (n == 1) {
    properties.name.clear();
    return *this;
  }
  // The product is built in copies, and the object is written only after the last multiplication,
  // so an exception on the way leaves it unchanged. Dead times add up: 0.5 raised to the third
  // power gives 1.5.
  const TransferFn base(*this);
  TransferFn acc(base);
  for (unsigned long i = 1; i < n; ++i) {
    acc = mult(acc, base);
  }
  num = std::move(acc.num);
  den = std::move(acc.den);
  properties = std::move(acc.properties);
  return *this;
}

TransferFn mult(const TransferFn& a, const TransferFn& b) {
  if (!floatEqual(a.properties.sampleTime, b.properties.sampleTime)) {
    BOOST_THROW_EXCEPTION(Exception("Sampling times must agree."));
  }
  TFProperties p(a.properties.sampleTime, a.properties.delay + b.properties.delay, {}, {}, {});
  if (a.isPade() != b.isPade()) {
    // The Padé factor is an internal stand-in: the names belong to the real model.
    const TransferFn& named = a.isPade() ? b : a;
    p.inputName = named.properties.inputName;
    p.outputName = named.properties.outputName;
  } else {
    // In a·b the signal passes b first, so the input name is b's and the output name a's. The
    // state-space mult() takes its operands the other way round, with the first one driving the
    // second.
    p.inputName = b.properties.inputName;
    p.outputName = a.properties.outputName;
  }
  return TransferFn(conv(a.num, b.num), conv(a.den, b.den), p);
}

TransferFn feedback(const TransferFn& g, const TransferFn& h, double sign) {
  std::vector<double> num = conv(g.num, h.den);
  // Multiplying g/(1 - sign·g·h) through by both denominators gives this sum. polyAdd() pads at
  // the end, which would shift powers, but normalised operands make both products equally long.
  // For g = 1/(s + 1), h = 1 and sign -1, [1, 1] + [0, 1] = [1, 2], hence 1/(s + 2).
  std::vector<double> den = polyAdd(1.0, conv(g.den, h.den), -sign, conv(g.num, h.num));
  if (allNegligible(den)) {
    BOOST_THROW_EXCEPTION(Exception(
        "Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops."));
  }
  TFProperties p(g.properties.sampleTime, g.properties.delay + h.properties.delay, g.properties.inputName,
                 g.properties.outputName, {});
  return TransferFn(num, den, p);
}

TransferFn feedback(const TransferFn& g, const TransferFn& h) { return feedback(g, h, -1.0); }

TransferFn feedback(const TransferFn& g, double k) {
  const TransferFn gain({k}, {1.0}, g.properties);
  return feedback(g, gain, -1.0);
}

std::pair<std::vector<double>, std::vector<double>> pade(double T, unsigned long n) {
  if (floatEqual(T, 0.0)) {
    return {{1.0}, {1.0}};
  }
  if (n >= std::vector<double>().max_size()) {
    // n + 1 coefficients would not fit (and n + 1 could wrap to 0).
    BOOST_THROW_EXCEPTION(Exception("Order of the Pade approximation is too large."));
  }
  std::vector<double> num(n + 1, 0.0);
  std::vector<double> den(n + 1, 0.0);
  // The constant terms sit at index n and start as 1, so the approximant has gain 1 at zero
  // frequency. With n = 0 the loop is skipped and the result is 1/1.
  num[n] = 1.0;
  den[n] = 1.0;
  const double dn = static_cast<double>(n);
  // Works from the constant term towards the highest power, each coefficient derived from its
  // neighbour. The numerator's alternating sign makes it the denominator with s negated. For T = 1
  // and n = 1, c = 0.5 gives [-0.5, 1] over [0.5, 1], which is scaled to (-s + 2)/(s + 2).
  for (unsigned long k = n; k >= 1; --k) {
    const double dk = static_cast<double>(k);
    const double c = T * dk / ((dn + dk) * (dn - dk + 1.0));
    den[k - 1] = c * den[k];
    num[k - 1] = -c * num[k];
  }
  // Saved first because the loop's first pass overwrites den[0] with 1.
  const double lead = den[0];
  for (std::size_t i = 0; i <= n; ++i) {
    num[i] /= lead;
    den[i] /= lead;
  }
  return {std::move(num), std::move(den)};
}

TransferFn pade(const TransferFn& g, unsigned long n) {
  if (floatEqual(g.properties.sampleTime, 0.0)) {
    auto [pn, pd] = pade(g.properties.delay, n);
    // The factor takes g's sampling time so that mult() accepts the pair.
    const TransferFnPade factor(pn, pd, TFProperties(g.properties.sampleTime, 0.0, "pade", "pade", "pade"));
    TransferFn result = mult(g, factor);
    result.properties = g.properties;
    result.properties.delay = 0.0;
    return result;
  }
  if (g.properties.delay > 0.0) {
    // A delay of d samples is the factor z^-d.
    const auto d = static_cast<std::size_t>(g.properties.delay);
    // Zeros in front of the numerator leave its value alone, while zeros behind the denominator
    // multiply it by z^d. Both vectors grow by d and stay aligned: with d = 2, [0, 1] over [1,
    // -0.5] becomes [0, 0, 0, 1] over [1, -0.5, 0, 0].
    std::vector<double> num(d, 0.0);
    num.insert(num.end(), g.num.begin(), g.num.end());
    std::vector<double> den = g.den;
    den.insert(den.end(), d, 0.0);
    TFProperties p = g.properties;
    p.delay = 0.0;
    return TransferFn(num, den, p);
  }
  return TransferFn(g);
}

TransferFn pade(const TransferFn& g) {
  unsigned long n = 0;
  if (g.properties.delay > 0.0) {
    // The limit is applied before the cast, so a huge delay cannot overflow the integer. A delay
    // of 0.2 gives order 4, and 8 gives 10 instead of 11.
    n = static_cast<unsigned long>(std::min(std::ceil(g.properties.delay + 3.0), 10.0));
  }
  return pade(g, n);
}

template <class T>
T conv(const T& a, const T& b) {
  // Besides defining the empty product, this keeps la + lb - 1 from wrapping around when both
  // sizes are zero.
  if (a.empty() || b.empty()) {
    return {};
  }
  const std::size_t la = a.size();
  const std::size_t lb = b.size();
  T result(la + lb - 1);
  for (std::size_t k = 0; k < result.size(); ++k) {
    typename T::value_type sum{};
    // The bounds keep j inside a and k - j inside b; comparing k + 1 with lb avoids an unsigned
    // subtraction below zero. For [1, 2] and [1, 3] the middle entry is 1·3 + 2·1 = 5, giving [1,
    // 5, 6].
    const std::size_t first = k + 1 > lb ? k + 1 - lb : 0;
    const std::size_t last = std::min(k, la - 1);
    for (std::size_t j = first; j <= last; ++j) {
      sum += a[j] * b[k - j];
    }
    result[k] = sum;
  }
  return result;
}

template <class T>
void eqPolySize(T& a, T& b) {
  if (a.size() < b.size()) {
    a.resize(b.size(), typename T::value_type{});
  } else if (b.size() < a.size()) {
    b.resize(a.size(), typename T::value_type{});
  }
  if (a.size() != b.size()) {
    BOOST_THROW_EXCEPTION(Exception("After equalization, vectors are not same size."));
  }
}

// The operands are taken by value because eqPolySize() resizes them; the caller's vectors stay as
// they were.
template <class T>
T polyAdd(double alpha, T a, double beta, T b) {
  eqPolySize(a, b);
  T result(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    result[i] = alpha * a[i] + beta * b[i];
  }
  return result;
}

// The template bodies are visible only in this source file, so users of the header link against
// these instantiations. Another element type needs its own lines here and in the header.
template std::vector<double> conv(const std::vector<double>&, const std::vector<double>&);
template std::vector<std::complex<double>> conv(const std::vector<std::complex<double>>&,
                                                const std::vector<std::complex<double>>&);
template void eqPolySize(std::vector<double>&, std::vector<double>&);
template void eqPolySize(std::vector<std::complex<double>>&, std::vector<std::complex<double>>&);
template std::vector<double> polyAdd(double, std::vector<double>, double, std::vector<double>);
template std::vector<std::complex<double>> polyAdd(double, std::vector<std::complex<double>>, double,
                                                   std::vector<std::complex<double>>);

std::vector<double> linspace(double a, double b, unsigned long n) {
  std::vector<double> result;
  if (n == 0) {
    return result;
  }
  // A single point is handled apart because the step divides by n - 1.
  if (n == 1) {
    result.push_back(a);
    return result;
  }
  result.reserve(n);
  const double step = (b - a) / static_cast<double>(n - 1);
  for (unsigned long i = 0; i < n; ++i) {
    // Each value is computed from a rather than from its predecessor, so rounding errors do not
    // accumulate.
    result.push_back(a + static_cast<double>(i) * step);
  }
  return result;
}

// The arguments are exponents: from 0 to 2 with three values the result is 1, 10, 100.
std::vector<double> logspace(double a, double b, unsigned long n) {
  std::vector<double> result = linspace(a, b, n);
  for (double& x : result) {
    x = std::pow(10.0, x);
  }
  return result;
}

}  // namespace tolva::control
