#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include <fftw3.h>

namespace tolva {

// Allocator of the transform buffers: double-precision buffers come from FFTW's
// own allocator (its alignment lets the planner use vector code), single-precision
// ones from the ordinary heap.
template <class T>
struct FftwAllocator {
  using value_type = T;

  FftwAllocator() noexcept = default;
  template <class U>
  FftwAllocator(FftwAllocator<U> const&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    if constexpr (std::is_same_v<T, double>) {
      return checked(fftw_alloc_real(n));
    } else if constexpr (std::is_same_v<T, std::complex<double>>) {
      return reinterpret_cast<T*>(checked(fftw_alloc_complex(n)));
    } else {
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
  }

  void deallocate(T* p, std::size_t) noexcept {
    if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::complex<double>>) {
      fftw_free(p);
    } else {
      ::operator delete(p);
    }
  }

  template <class U>
  bool operator==(FftwAllocator<U> const&) const noexcept {
    return true;
  }

 private:
  template <class P>
  static P* checked(P* p) {
    if (p == nullptr) {
      throw std::bad_alloc();
    }
    return p;
  }
};

template <class T>
using FftwVector = std::vector<T, FftwAllocator<T>>;

// Owner of one FFTW plan of a precision (P is fftw_plan or fftwf_plan). FFTW's
// planner is not thread-safe, so every plan of a precision is made and destroyed
// under one process-wide lock of that precision; executing a plan needs no lock.
// A derived transform sizes its buffers and makes the plan in makePlan(); the
// buffers keep their addresses until the next makePlan, so the plan stays valid.
template <class P>
class FftwPlan {
 public:
  FftwPlan() = default;
  FftwPlan(FftwPlan const&) = delete;
  FftwPlan& operator=(FftwPlan const&) = delete;

  // Makes sure a plan of length n exists; plans again only when n changes. A
  // planner that gives no plan leaves the object without one (length 0).
  void resize(std::uint64_t n);
  // Runs the plan once; does nothing without a plan.
  void perform();
  // Destroys the plan without taking the planning lock (the destructor takes it).
  void destroyPlan();
  std::uint64_t length() const { return length_; }

  static std::mutex& planMutex() { return fftwMutex_; }

 protected:
  ~FftwPlan();
  virtual P makePlan(std::uint64_t n) = 0;
  // The plan, or nullptr without one.
  P handle() const { return plan_; }

 private:
  static std::mutex fftwMutex_;
  std::uint64_t length_ = 0;
  P plan_ = nullptr;
};

extern template class FftwPlan<fftw_plan>;
extern template class FftwPlan<fftwf_plan>;

// Forward, unnormalised complex DFT of length n in double precision.
class ComplexToComplexDoubleFft : public FftwPlan<fftw_plan> {
 public:
  void setInput(std::size_t i, double re, double im) { in_[i] = {re, im}; }
  FftwVector<std::complex<double>>& input() { return in_; }
  // n bins in FFTW order: bin k < n/2 is frequency +k, bin n - k is frequency -k.
  FftwVector<std::complex<double>>& output() { return out_; }
  // Runs the plan with its bins going to `bins` (room for output().size()) in
  // place of output(): straight there when FFTW accepts that storage's alignment
  // for the plan, else through output() and a copy. Without a plan the bins are
  // output() as it is.
  void performInto(std::complex<double>* bins);

 protected:
  fftw_plan makePlan(std::uint64_t n) override;

 private:
  FftwVector<std::complex<double>> in_;
  FftwVector<std::complex<double>> out_;
};

// Forward, unnormalised real-input DFT of length n in double precision; n/2 + 1 bins.
class RealToComplexDoubleFft : public FftwPlan<fftw_plan> {
 public:
  void setInput(std::size_t i, double x) { in_[i] = x; }
  FftwVector<double> const& input() const { return in_; }
  FftwVector<double>& input() { return in_; }
  FftwVector<std::complex<double>> const& output() const { return out_; }

 protected:
  fftw_plan makePlan(std::uint64_t n) override;

 private:
  FftwVector<double> in_;
  FftwVector<std::complex<double>> out_;
};

// Forward, unnormalised real-input DFT of length n in double precision, in place:
// the n input values lie as doubles at the start of the storage of the n/2 + 1
// bins, which the transform overwrites. FFTW runs this form faster than the
// out-of-place one at large n, and a caller that keeps the bins needs no second
// buffer to pass through.
class RealToComplexDoubleInPlaceFft : public FftwPlan<fftw_plan> {
 public:
  // Transforms the length() doubles at the start of `bins` (room for length()/2 + 1
  // bins) into the bins: straight there when FFTW accepts that storage's
  // alignment for the plan, else through the plan's own buffer. Without a plan
  // `bins` is left as it is.
  void performOn(std::complex<double>* bins);

 protected:
  fftw_plan makePlan(std::uint64_t n) override;

 private:
  FftwVector<std::complex<double>> data_;
};

// |z| with the value std::abs gives (the C library's hypotf: the root of the
// sum of squares taken in double precision, rounded once to float; infinite
// when a part is), computed inline so that loops over many bins need no call.
inline float magnitude(std::complex<float> z) {
  double const re = z.real();
  double const im = z.imag();
  if (std::isinf(re) || std::isinf(im)) {
    return std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(std::sqrt(re * re + im * im));
}

// magnitude() of `count` bins into `out`, several at a time where the processor
// has vector instructions.
void magnitudes(std::complex<float> const* bins, std::size_t count, float* out);

// Forward complex DFT in single precision.
class ComplexToComplexFloatFft : public FftwPlan<fftwf_plan> {
 public:
  void setInput(std::size_t i, float re, float im) { in_[i] = {re, im}; }
  FftwVector<std::complex<float>> const& output() const { return out_; }
  // Magnitude of bin i.
  float r(std::size_t i) const { return magnitude(out_[i]); }

 protected:
  fftwf_plan makePlan(std::uint64_t n) override;

 private:
  FftwVector<std::complex<float>> in_;
  FftwVector<std::complex<float>> out_;
};

// Forward real-input DFT in single precision; n/2 + 1 bins.
class RealToComplexFloatFft : public FftwPlan<fftwf_plan> {
 public:
  void setInput(std::size_t i, float x) { in_[i] = x; }
  // The length() input values, for loops that fill them all.
  float* input() { return in_.data(); }
  FftwVector<std::complex<float>> const& output() const { return out_; }
  // One-sided amplitude: |bin 0|, and twice the magnitude of every other bin.
  float r(std::size_t i) const { return i == 0 ? magnitude(out_[0]) : 2.0f * magnitude(out_[i]); }

 protected:
  fftwf_plan makePlan(std::uint64_t n) override;

 private:
  FftwVector<float> in_;
  FftwVector<std::complex<float>> out_;
};

// The largest power of two not above n, at most 2^24; 0 for n = 0.
std::uint64_t calcFftSize(std::uint64_t n);
// calcFftSize(n) / 2.
std::uint64_t calcFftHalfSize(std::uint64_t n);

// |H(f)| of `order` cascaded first-order low-pass stages of time constant tc,
// tabulated at the bins f = i * df; recomputed only when an argument changes.
class TransferFunctionCached {
 public:
  void calculate(double tc, std::uint64_t order, double df, std::uint64_t count);
  double r(std::size_t i) const { return values_[i]; }
  std::vector<double> const& values() const { return values_; }

 private:
  double tc_ = 0.0;
  std::uint64_t order_ = 1;
  double df_ = 1.0;
  std::uint64_t count_ = 1;
  std::vector<double> values_;
};

}  // namespace tolva
