#pragma once

#include <complex>
#include <string>
#include <utility>
#include <vector>

namespace tolva::control {

// Sampling time, dead time and names of a transfer function. A sampling time of
// exactly 0 marks a continuous model; the dead time is in seconds for a
// continuous model and in samples for a discrete one.
struct TFProperties {
  TFProperties() = default;
  TFProperties(double sampleTime, double delay, std::string inputName, std::string outputName, std::string name);

  double sampleTime = 0.0;
  double delay = 0.0;
  std::string inputName;
  std::string outputName;
  std::string name;
};

// A single-input single-output rational model num/den with a dead time.
// Coefficients run highest power first. Constructing from vectors and copying
// bring both vectors to the same length (zeros in front of the shorter one)
// and drop the leading positions where both coefficients are exactly 0; nothing
// else is normalised (no monic denominator, no cancellation).
class TransferFn {
 public:
  TransferFn() = default;
  TransferFn(const std::vector<double>& numerator, const std::vector<double>& denominator,
             const TFProperties& properties);
  TransferFn(const TransferFn& other);
  TransferFn& operator=(TransferFn&& other) noexcept;
  virtual ~TransferFn();

  // True only for the rational stand-in of a dead time built inside pade().
  virtual bool isPade() const;

  // Replaces the model by its n-th power (series connection with itself).
  TransferFn& pow(unsigned long n);

  std::vector<double> num;
  std::vector<double> den;
  TFProperties properties;
};

// Series connection a·b. Throws when the sampling times differ.
TransferFn mult(const TransferFn& a, const TransferFn& b);

// Closed loop g / (1 - sign·g·h); sign -1 is negative feedback. Throws when the
// loop is algebraically singular (a negligible closed-loop denominator).
TransferFn feedback(const TransferFn& g, const TransferFn& h, double sign);
TransferFn feedback(const TransferFn& g, const TransferFn& h);
// Negative feedback over a static gain k that carries g's properties.
TransferFn feedback(const TransferFn& g, double k);

// Coefficients (numerator, denominator) of the order-n Padé approximant of
// exp(-s·T), the denominator monic.
std::pair<std::vector<double>, std::vector<double>> pade(double T, unsigned long n);
// g with its dead time replaced by a rational factor of order n (continuous) or
// by the equivalent power of z (discrete).
TransferFn pade(const TransferFn& g, unsigned long n);
// The same with the order min(ceil(delay + 3), 10), or 0 without delay.
TransferFn pade(const TransferFn& g);

// Polynomial product; an empty operand gives an empty product.
template <class T>
T conv(const T& a, const T& b);

// Pads the shorter vector at its end with zeros.
template <class T>
void eqPolySize(T& a, T& b);

// alpha·a + beta·b, the shorter operand padded at its end.
template <class T>
T polyAdd(double alpha, T a, double beta, T b);

extern template std::vector<double> conv(const std::vector<double>&, const std::vector<double>&);
extern template std::vector<std::complex<double>> conv(const std::vector<std::complex<double>>&,
                                                       const std::vector<std::complex<double>>&);
extern template void eqPolySize(std::vector<double>&, std::vector<double>&);
extern template void eqPolySize(std::vector<std::complex<double>>&, std::vector<std::complex<double>>&);
extern template std::vector<double> polyAdd(double, std::vector<double>, double, std::vector<double>);
extern template std::vector<std::complex<double>> polyAdd(double, std::vector<std::complex<double>>, double,
                                                          std::vector<std::complex<double>>);

// n values from a to b, evenly spaced; the step is computed once, so the last
// value need not be b bit for bit. A single value is a.
std::vector<double> linspace(double a, double b, unsigned long n);
// 10 raised to each value of linspace(a, b, n).
std::vector<double> logspace(double a, double b, unsigned long n);

}  // namespace tolva::control
