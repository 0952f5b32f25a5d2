#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolva {

enum class FftWindowType : std::int32_t {
  rectangular = 0,
  hann = 1,
  hamming = 2,
  blackmanHarris = 3,
  flatTop = 4,
  exponential = 16,
  cosine = 17,
  cosineSquare = 18,
};

// A window function of a fixed type and length: the weight of each sample, the
// coherent gain (spectra are scaled by 1 / (gain * length)) and the normalised
// equivalent noise bandwidth in bins. Gain and NENBW are constants of the type.
// Windows are immutable once built and may be read from several threads.
class FftWindow {
 public:
  virtual ~FftWindow() = default;
  double w(std::uint64_t i) const { return doW(i); }
  double gain() const { return doGain(); }
  double nenbw() const { return doNenbw(); }
  std::uint64_t length() const { return doLength(); }
  FftWindowType type() const { return doType(); }

 private:
  virtual double doW(std::uint64_t i) const = 0;
  virtual double doGain() const = 0;
  virtual double doNenbw() const = 0;
  virtual std::uint64_t doLength() const = 0;
  virtual FftWindowType doType() const = 0;
};

// Weight 1 everywhere, without a table (any index answers 1).
class RectangularWindow : public FftWindow {
 public:
  explicit RectangularWindow(std::uint64_t length) : length_(length) {}

 private:
  double doW(std::uint64_t) const override { return 1.0; }
  double doGain() const override { return 1.0; }
  double doNenbw() const override { return 1.0; }
  std::uint64_t doLength() const override { return length_; }
  FftWindowType doType() const override { return FftWindowType::rectangular; }

  std::uint64_t length_;
};

// A window with a table of weights, filled by the derived constructor. Symmetric
// forms: the argument runs over i / (N - 1), so the last weight repeats the first.
class BasicFftWindow : public FftWindow {
 public:
  explicit BasicFftWindow(std::uint64_t length);
  // 1 / (N - 1), or 1 for N < 2.
  double normalizationFactor() const { return normalization_; }
  double window(std::uint64_t i) const { return weights_[i]; }
  double& window(std::uint64_t i) { return weights_[i]; }
  // The whole table, for loops that weight many samples at once.
  double const* weights() const { return weights_.data(); }
  void check(std::uint64_t) const {}

 private:
  double doW(std::uint64_t i) const override { return weights_[i]; }
  std::uint64_t doLength() const override { return weights_.size(); }

  double normalization_;
  std::vector<double> weights_;
};

#define TOLVA_FFT_TABLE_WINDOW(Name)                                          \
  class Name : public BasicFftWindow {                                        \
   public:                                                                    \
    explicit Name(std::uint64_t length);                                      \
                                                                              \
   private:                                                                   \
    double doGain() const override;                                           \
    double doNenbw() const override;                                          \
    FftWindowType doType() const override;                                    \
  };

TOLVA_FFT_TABLE_WINDOW(HannWindow)
TOLVA_FFT_TABLE_WINDOW(HammingWindow)
TOLVA_FFT_TABLE_WINDOW(BlackmanHarrisWindow)
TOLVA_FFT_TABLE_WINDOW(FlatTopWindow)
TOLVA_FFT_TABLE_WINDOW(ExponentialWindow)
TOLVA_FFT_TABLE_WINDOW(CosineWindow)
TOLVA_FFT_TABLE_WINDOW(CosineSquareWindow)

#undef TOLVA_FFT_TABLE_WINDOW

// Why `value` names no window type ("Unknown FFT window function 7: ..." with
// the known ones); empty when it names one.
std::string fftWindowTypeFault(long value);
// The same as the refusal of a module parameter that takes a window type (the path is not named), so that a
// window no spectrum can be made with is refused at the set instead of ending the module thread.
std::string fftWindowRefusal(long value, std::string const& path);

// A new window of the type and length; throws QXAPIException "Unknown FFT window
// function." for a type outside the enumeration.
std::unique_ptr<FftWindow> makeFftWindow(FftWindowType type, std::uint64_t length);

// Up to 10 shared windows by (type, length), evicted in insertion order. A window
// handed out stays valid in its holder after eviction. One thread at a time.
class FftWindowCache {
 public:
  static constexpr std::size_t capacity = 10;

  std::shared_ptr<FftWindow> getFftWindow(FftWindowType type, std::uint64_t length);
  std::size_t size() const { return windows_.size(); }

 private:
  using Key = std::pair<std::int32_t, std::uint64_t>;
  using Map = std::map<Key, std::shared_ptr<FftWindow>>;

  Map windows_;
  std::deque<Map::iterator> insertionOrder_;
};

}  // namespace tolva
