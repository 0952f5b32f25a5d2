/*
 * Runs Fourier transforms through FFTW plans and supplies the helpers around them: bin magnitudes,
 * transform sizes and a table of low-pass gains. resize() takes the planning lock, drops the old
 * plan and calls the derived makePlan(), which sizes the buffers and plans on their addresses. A
 * caller therefore resizes first, then fills the input, then performs. length_ is nonzero exactly
 * while a plan exists, and the other methods rely on that.
 */
#include "modules/fft/fftw_plan.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/errors/try_and_catch.h"

namespace tolva {

namespace {

// FFTW takes lengths as int; a longer transform cannot be planned.
int fftwLength(std::uint64_t n) {
  // Tested before the cast, which could otherwise turn a large length into a wrong or negative
  // int. The makePlan functions call this first, so a refused length leaves their buffers as they
  // were.
  if (n > static_cast<std::uint64_t>(INT_MAX)) {
    throw std::length_error("FFT length beyond the planner's range");
  }
  return static_cast<int>(n);
}

// Overloads on the two plan types let the FftwPlan template reach the library of its precision.
void destroyHandle(fftw_plan plan) { fftw_destroy_plan(plan); }
void destroyHandle(fftwf_plan plan) { fftwf_destroy_plan(plan); }
void executeHandle(fftw_plan plan) { fftw_execute(plan); }
void executeHandle(fftwf_plan plan) { fftwf_execute(plan); }

// FFTW runs a plan on other arrays only when they have the alignment of the
// ones it was made for (its SIMD code is chosen at planning).
bool sameAlignment(std::complex<double> const* planned, std::complex<double> const* other) {
  return fftw_alignment_of(const_cast<double*>(reinterpret_cast<double const*>(planned))) ==
         fftw_alignment_of(const_cast<double*>(reinterpret_cast<double const*>(other)));
}

}  // namespace

// One mutex per instantiation, so double and float planning do not wait for each other.
template <class P>
std::mutex FftwPlan<P>::fftwMutex_;

template <class P>
void FftwPlan<P>::resize(std::uint64_t n) {
  // After a planning that gave no plan length_ is 0, so a later call with the same nonzero n tries
  // again.
  if (n == length_) {
    return;
  }
  std::lock_guard lock(fftwMutex_);
  // The old plan points into buffers that makePlan is about to resize, so it goes first. Clearing
  // length_ here also means that a throw from makePlan leaves an object without a plan and not one
  // with a destroyed handle.
  if (length_ != 0) {
    destroyHandle(plan_);
    plan_ = nullptr;
    length_ = 0;
  }
  P plan = makePlan(n);
  if (plan != nullptr) {
    plan_ = plan;
    length_ = n;
  }
}

template <class P>
void FftwPlan<P>::perform() {
  if (length_ != 0) {
    executeHandle(plan_);
  }
}

// Does not lock, because the destructor calls it with the non-recursive mutex already held.
// Clearing both members makes a second call do nothing.
template <class P>
void FftwPlan<P>::destroyPlan() {
  if (length_ != 0) {
    destroyHandle(plan_);
    plan_ = nullptr;
    length_ = 0;
  }
}

template <class P>
FftwPlan<P>::~FftwPlan() {
  // Locking a mutex can throw, and an exception leaving a destructor would end the program, so it
  // is logged instead.
  try {
    std::lock_guard lock(fftwMutex_);
    destroyPlan();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "FftwPlan dtor");
  }
}

// The template bodies are visible in this source alone and the header declares these two
// instantiations extern, so another plan type needs a line here as well as its handle overloads.
template class FftwPlan<fftw_plan>;
template class FftwPlan<fftwf_plan>;

// A length of 0 sizes the buffers but makes no plan: the planner has nothing to
// transform, and perform() then leaves the output as it is.
fftw_plan ComplexToComplexDoubleFft::makePlan(std::uint64_t n) {
  int const length = fftwLength(n);
  // Sized before planning, because the plan keeps the addresses of both buffers.
  in_.resize(n);
  out_.resize(n);
  if (n == 0) {
    return nullptr;
  }
  // FFTW_ESTIMATE picks a plan without timing trial runs and leaves the contents of the arrays
  // alone.
  return fftw_plan_dft_1d(length, reinterpret_cast<fftw_complex*>(in_.data()),
                          reinterpret_cast<fftw_complex*>(out_.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

void ComplexToComplexDoubleFft::performInto(std::complex<double>* bins) {
  // On the direct path output() keeps its earlier contents. The plan was made out of place, so
  // `bins` must not be the storage of input().
  if (handle() != nullptr && sameAlignment(out_.data(), bins)) {
    fftw_execute_dft(handle(), reinterpret_cast<fftw_complex*>(in_.data()), reinterpret_cast<fftw_complex*>(bins));
    return;
  }
  perform();
  std::copy(out_.begin(), out_.end(), bins);
}

fftw_plan RealToComplexDoubleFft::makePlan(std::uint64_t n) {
  int const length = fftwLength(n);
  in_.resize(n);
  // Real input gives mirrored conjugate bins, so half of them are enough: n = 8 needs bins 0 to 4,
  // and n = 5 needs 0 to 2.
  out_.resize(n / 2 + 1);
  if (n == 0) {
    return nullptr;
  }
  return fftw_plan_dft_r2c_1d(length, in_.data(), reinterpret_cast<fftw_complex*>(out_.data()), FFTW_ESTIMATE);
}

fftw_plan RealToComplexDoubleInPlaceFft::makePlan(std::uint64_t n) {
  int const length = fftwLength(n);
  // Also large enough for the input: n = 8 gives 5 bins, the room of 10 doubles for 8 values.
  data_.resize(n / 2 + 1);
  if (n == 0) {
    return nullptr;
  }
  auto* bins = reinterpret_cast<fftw_complex*>(data_.data());
  return fftw_plan_dft_r2c_1d(length, reinterpret_cast<double*>(bins), bins, FFTW_ESTIMATE);
}

void RealToComplexDoubleInPlaceFft::performOn(std::complex<double>* bins) {
  if (handle() == nullptr) {
    return;
  }
  if (sameAlignment(data_.data(), bins)) {
    auto* storage = reinterpret_cast<fftw_complex*>(bins);
    fftw_execute_dft_r2c(handle(), reinterpret_cast<double*>(storage), storage);
    return;
  }
  auto const* values = reinterpret_cast<double const*>(bins);
  // Copies the n real inputs in, and after the transform the n / 2 + 1 complex bins back, which
  // take up more room than the inputs did.
  std::copy(values, values + length(), reinterpret_cast<double*>(data_.data()));
  perform();
  std::copy(data_.begin(), data_.end(), bins);
}

fftwf_plan ComplexToComplexFloatFft::makePlan(std::uint64_t n) {
  int const length = fftwLength(n);
  in_.resize(n);
  out_.resize(n);
  if (n == 0) {
    return nullptr;
  }
  return fftwf_plan_dft_1d(length, reinterpret_cast<fftwf_complex*>(in_.data()),
                           reinterpret_cast<fftwf_complex*>(out_.data()), FFTW_FORWARD, FFTW_ESTIMATE);
}

fftwf_plan RealToComplexFloatFft::makePlan(std::uint64_t n) {
  int const length = fftwLength(n);
  in_.resize(n);
  out_.resize(n / 2 + 1);
  if (n == 0) {
    return nullptr;
  }
  return fftwf_plan_dft_r2c_1d(length, in_.data(), reinterpret_cast<fftwf_complex*>(out_.data()), FFTW_ESTIMATE);
}

void magnitudes(std::complex<float> const* bins, std::size_t count, float* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Two bins a step: the parts widened to double, the root of the sum of
  // squares rounded once to float, and infinity where a part is infinite (the
  // sum alone would give NaN for an infinite part beside a NaN).
  __m128d const infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
  // Clears the sign bit, so that minus infinity also compares equal to infinity.
  __m128d const absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFLL));
  auto const* parts = reinterpret_cast<float const*>(bins);
  // An odd last bin is left to the scalar loop: for count = 5 the steps start at 0 and 2, and bin
  // 4 remains. The unaligned load puts no alignment demand on `bins`.
  for (; i + 2 <= count; i += 2) {
    __m128 const four = _mm_loadu_ps(parts + 2 * i);  // re0 im0 re1 im1
    __m128d const first = _mm_cvtps_pd(four);       // re0 im0
    __m128d const second = _mm_cvtps_pd(_mm_movehl_ps(four, four));  // re1 im1
    __m128d const re = _mm_unpacklo_pd(first, second);
    __m128d const im = _mm_unpackhi_pd(first, second);
    // In double the square of the largest float, about 1e77, does not overflow.
    __m128d root = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im)));
    __m128d const infinite = _mm_or_pd(_mm_cmpeq_pd(_mm_and_pd(re, absMask), infinity),
                                       _mm_cmpeq_pd(_mm_and_pd(im, absMask), infinity));
    // Selects per lane without a branch: the mask is all ones where a part is infinite and keeps
    // infinity there, and the root elsewhere.
    root = _mm_or_pd(_mm_and_pd(infinite, infinity), _mm_andnot_pd(infinite, root));
    __m128 const narrowed = _mm_cvtpd_ps(root);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + i), narrowed);
  }
#endif
  for (; i < count; ++i) {
    out[i] = magnitude(bins[i]);
  }
}

std::uint64_t calcFftSize(std::uint64_t n) {
  constexpr std::uint64_t maxSize = std::uint64_t{1} << 24;
  // 1000 gives 512, and 0 gives 0, as bit_floor defines it.
  return n >= maxSize ? maxSize : std::bit_floor(n);
}

std::uint64_t calcFftHalfSize(std::uint64_t n) { return calcFftSize(n) / 2; }

void TransferFunctionCached::calculate(double tc, std::uint64_t order, double df, std::uint64_t count) {
  // The comparison is exact, so the smallest change of an argument rebuilds the table, and a NaN
  // argument does so at each call.
  if (tc == tc_ && order == order_ && df == df_ && count == count_) {
    return;
  }
  tc_ = tc;
  order_ = order;
  df_ = df;
  count_ = count;
  values_.assign(count, 0.0);
  double const exponent = -static_cast<double>(order);
  for (std::uint64_t i = 0; i < count; ++i) {
    double const x = std::abs(static_cast<double>(i) * df) * 6.283185307179586 * tc;
    // Takes the power (1 + jx)^-order through the complex logarithm. At x = 1 one stage gives
    // about 0.707 and two give 0.5; bin 0 gives 1 for any order when tc and df are finite.
    values_[i] = std::abs(std::exp(exponent * std::log(std::complex<double>(1.0, x))));
  }
}

}  // namespace tolva
