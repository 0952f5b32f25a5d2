/*
 * Builds tables of window weights and hands the windows out by type and length. The base
 * constructor sizes the table and sets the step 1 / (N - 1); the derived constructor then passes
 * its formula to fillWindow. Gain and noise bandwidth are constants worked out from the same
 * formula, so a changed coefficient needs new values for both. makeFftWindow maps a type to its
 * class, and FftWindowCache calls it when it holds no window for the key.
 */
#include "modules/fft/fft_window.h"

#include <cmath>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {

namespace {

// With i * f running from 0 to 1, these factors give one, two, three and four full cosine periods
// over the table; kHalfPi gives a quarter period, falling from 1 to 0.
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 2 * kTwoPi;
constexpr double kSixPi = 3 * kTwoPi;
constexpr double kEightPi = 4 * kTwoPi;
constexpr double kHalfPi = 1.5707963267948966;

// Fills the table of `window` with weight(i * f) for every index.
template <class W, class F>
void fillWindow(W& window, F weight) {
  // For N = 5, f is 0.25 and the Hann formula gives 0, 0.5, 1, 0.5, 0. A length of 1 evaluates the
  // formula at 0 alone, and a length of 0 writes nothing.
  double const f = window.normalizationFactor();
  std::uint64_t const n = window.length();
  for (std::uint64_t i = 0; i < n; ++i) {
    window.window(i) = weight(static_cast<double>(i), f);
  }
}

}  // namespace

// Lengths below 2 need their own factor: 1 would divide by zero, and for 0 the unsigned length - 1
// would wrap to a huge number.
BasicFftWindow::BasicFftWindow(std::uint64_t length)
    : normalization_(length >= 2 ? 1.0 / static_cast<double>(length - 1) : 1.0), weights_(length, 0.0) {}

HannWindow::HannWindow(std::uint64_t length) : BasicFftWindow(length) {
  fillWindow(*this, [](double i, double f) { return 0.5 * (1.0 - std::cos(i * kTwoPi * f)); });
}
// The mean of the continuous curve, which a table approaches as it grows: the five weights 0, 0.5,
// 1, 0.5, 0 average 0.4.
double HannWindow::doGain() const { return 0.5; }
// Mean square over squared mean: (0.25 + 0.25 / 2) / 0.25 = 1.5. The other cosine sums follow the
// same rule, with half the square of each cosine coefficient.
double HannWindow::doNenbw() const { return 1.5; }
FftWindowType HannWindow::doType() const { return FftWindowType::hann; }

HammingWindow::HammingWindow(std::uint64_t length) : BasicFftWindow(length) {
  // The ends keep a weight of about 0.08, where the Hann window falls to 0.
  fillWindow(*this, [](double i, double f) { return 0.54 - 0.45999999999999996 * std::cos(i * kTwoPi * f); });
}
double HammingWindow::doGain() const { return 0.54; }
double HammingWindow::doNenbw() const { return 1.36282579; }
FftWindowType HammingWindow::doType() const { return FftWindowType::hamming; }

BlackmanHarrisWindow::BlackmanHarrisWindow(std::uint64_t length) : BasicFftWindow(length) {
  fillWindow(*this, [](double i, double f) {
    return 0.35875 - 0.48829 * std::cos(i * kTwoPi * f) + 0.14128 * std::cos(i * kFourPi * f) -
           0.01168 * std::cos(i * kSixPi * f);
  });
}
double BlackmanHarrisWindow::doGain() const { return 0.35875; }
double BlackmanHarrisWindow::doNenbw() const { return 2.00435295; }
FftWindowType BlackmanHarrisWindow::doType() const { return FftWindowType::blackmanHarris; }

FlatTopWindow::FlatTopWindow(std::uint64_t length) : BasicFftWindow(length) {
  fillWindow(*this, [](double i, double f) {
    // The coefficients add up to about 1 in the middle of the table, but to about -0.0004 at both
    // ends, so weights can be negative.
    return 0.21557895 - 0.41663158 * std::cos(i * kTwoPi * f) + 0.277263158 * std::cos(i * kFourPi * f) -
           0.083578947 * std::cos(i * kSixPi * f) + 0.006947368 * std::cos(i * kEightPi * f);
  });
}
double FlatTopWindow::doGain() const { return 0.21557895; }
double FlatTopWindow::doNenbw() const { return 3.77024645; }
FftWindowType FlatTopWindow::doType() const { return FftWindowType::flatTop; }

ExponentialWindow::ExponentialWindow(std::uint64_t length) : BasicFftWindow(length) {
  // The weights rise from 1 to e, so they exceed 1 and the gain is e - 1, the integral of the
  // curve over 0 to 1.
  fillWindow(*this, [](double i, double f) { return std::exp(i * f); });
}
double ExponentialWindow::doGain() const { return 1.71828183; }
double ExponentialWindow::doNenbw() const { return 1.08197671; }
FftWindowType ExponentialWindow::doType() const { return FftWindowType::exponential; }

CosineWindow::CosineWindow(std::uint64_t length) : BasicFftWindow(length) {
  fillWindow(*this, [](double i, double f) { return std::cos(i * kHalfPi * f); });
}
// 2 / pi, the mean of a quarter cosine; the bandwidth below is 0.5 divided by its square.
double CosineWindow::doGain() const { return 0.63661977; }
double CosineWindow::doNenbw() const { return 1.23370055; }
FftWindowType CosineWindow::doType() const { return FftWindowType::cosine; }

CosineSquareWindow::CosineSquareWindow(std::uint64_t length) : BasicFftWindow(length) {
  fillWindow(*this, [](double i, double f) {
    // One-sided like the cosine window: the first sample has weight 1 and the last about 0.
    double const c = std::cos(i * kHalfPi * f);
    return c * c;
  });
}
double CosineSquareWindow::doGain() const { return 0.5; }
double CosineSquareWindow::doNenbw() const { return 1.5; }
FftWindowType CosineSquareWindow::doType() const { return FftWindowType::cosineSquare; }

// Takes a plain number so that a value can be checked before it is cast to the enumeration. 16
// gives an empty string, while 7 falls in the gap between 4 and 16 and gives the message, whose
// list has to match the cases.
std::string fftWindowTypeFault(long value) {
  switch (value) {
    case static_cast<long>(FftWindowType::rectangular):
    case static_cast<long>(FftWindowType::hann):
    case static_cast<long>(FftWindowType::hamming):
    case static_cast<long>(FftWindowType::blackmanHarris):
    case static_cast<long>(FftWindowType::flatTop):
    case static_cast<long>(FftWindowType::exponential):
    case static_cast<long>(FftWindowType::cosine):
    case static_cast<long>(FftWindowType::cosineSquare):
      return {};
    default:
      return "Unknown FFT window function " + std::to_string(value) +
             ": the windows are 0 (rectangular), 1 (Hann), 2 (Hamming), 3 (Blackman Harris), 4 (flat top), "
             "16 (exponential), 17 (cosine) and 18 (cosine squared).";
  }
}

std::string fftWindowRefusal(long value, std::string const&) { return fftWindowTypeFault(value); }

std::unique_ptr<FftWindow> makeFftWindow(FftWindowType type, std::uint64_t length) {
  switch (type) {
    case FftWindowType::rectangular:
      return std::make_unique<RectangularWindow>(length);
    case FftWindowType::hann:
      return std::make_unique<HannWindow>(length);
    case FftWindowType::hamming:
      return std::make_unique<HammingWindow>(length);
    case FftWindowType::blackmanHarris:
      return std::make_unique<BlackmanHarrisWindow>(length);
    case FftWindowType::flatTop:
      return std::make_unique<FlatTopWindow>(length);
    case FftWindowType::exponential:
      return std::make_unique<ExponentialWindow>(length);
    case FftWindowType::cosine:
      return std::make_unique<CosineWindow>(length);
    case FftWindowType::cosineSquare:
      return std::make_unique<CosineSquareWindow>(length);
  }
  // Reached when `type` holds a number that no case names, since the switch has no default.
  BOOST_THROW_EXCEPTION(QXAPIException("Unknown FFT window function."));
}

std::shared_ptr<FftWindow> FftWindowCache::getFftWindow(FftWindowType type, std::uint64_t length) {
  Key const key{static_cast<std::int32_t>(type), length};
  // A hit does not move the entry in insertionOrder_, so a window in frequent use is still evicted
  // when its turn comes.
  if (auto found = windows_.find(key); found != windows_.end()) {
    return found->second;
  }
  if (windows_.size() >= capacity) {
    // Erase needs the iterator, so the queue drops it afterwards. Map iterators stay valid when
    // other entries come and go, which lets the queue store them.
    windows_.erase(insertionOrder_.front());
    insertionOrder_.pop_front();
  }
  std::shared_ptr<FftWindow> window = makeFftWindow(type, length);
  auto inserted = windows_.emplace(key, window).first;
  // Each map entry needs its place in the queue, or it could not be evicted and the two containers
  // would drift apart.
  insertionOrder_.push_back(inserted);
  return window;
}

}  // namespace tolva
