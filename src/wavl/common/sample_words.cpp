#include "wavl/common/sample_words.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tolva::util::wave {
namespace {

// Limited, scaled and rounded half away from zero; a NaN sample becomes 0.
// The rounding is lround's, without the library call per sample: the scaled
// value is at most 2^15 in magnitude, so its truncation and the remainder are
// exact.
long toCode(double sample, double fullScale) {
  if (std::isnan(sample)) return 0;
  double const scaled = sample > 1.0 ? fullScale : sample < -1.0 ? -fullScale : sample * fullScale;
  long const whole = static_cast<long>(scaled);
  double const rest = scaled - static_cast<double>(whole);
  return whole + (rest >= 0.5 ? 1 : 0) - (rest <= -0.5 ? 1 : 0);
}

// The word of one sample with its marker bits: the code shifted up by
// `shift`, the low `shift` marker bits below it.
template <int Shift>
std::uint16_t toWord(double sample, std::uint8_t marker) {
  constexpr double fullScale = 32767 >> Shift;
  return static_cast<std::uint16_t>(toCode(sample, fullScale) * (1 << Shift) + (marker & ((1 << Shift) - 1)));
}

// Runs of samples are converted several at a time by vector instructions
// where the processor has them. Each kernel gives the words toWord gives,
// sample for sample, by these steps:
//  - limited to [-1, 1] as max(-1, x), then min(1, x): with the sample as the
//    second operand, a NaN sample passes both unchanged;
//  - scaled, as toCode scales;
//  - rounded half away from zero by one truncation, trunc(s + copysign(h, s))
//    with h = 1/2 - 2^-54, the largest double below 1/2. This is exact for
//    |s| <= 2^15. Rounding to nearest is symmetric, so take s >= 0, s = k + f
//    with k whole and 0 <= f < 1:
//    - f < 1/2, k >= 1: the doubles near s are u >= 2^-52 apart, so
//      s <= k + 1/2 - u and s + h < k + 1 - u, itself a double (a multiple of
//      u in s's binade). Rounding is monotone, so the sum rounds to less than
//      k + 1, and to at least k (a double at most s): truncated, k.
//    - f < 1/2, k = 0: s <= h, so s + h <= 1 - 2^-53, a double: below 1.
//    - f >= 1/2: s + h >= k + 1 - 2^-54, and the doubles below k + 1 are at
//      least 2^-53 apart: the sum rounds to k + 1, or, for k = 0 and s = 1/2
//      only, lies half-way between 1 - 2^-53 and 1, and the tie goes to the
//      even 1. It is below k + 3/2, so it rounds below k + 2: truncated, k + 1.
//    A sample of -0.0 gives -h: truncated, 0.
//  - a NaN truncates to the integer indefinite, -2^31, which the 16-bit pack
//    saturates to -32768. No code reaches it (every code is within
//    +-32767), so that lane becomes 0: NaN to 0, as toCode.
// The marker bits then go below the shifted code as toWord places them.
#if defined(__SSE2__)
#define TOLVA_WORDS_VECTOR 1

inline __m128i toCodes2(__m128d x, __m128d fullScale) {
  x = _mm_min_pd(_mm_set1_pd(1.0), _mm_max_pd(_mm_set1_pd(-1.0), x));
  __m128d const scaled = _mm_mul_pd(x, fullScale);
  __m128d const half = _mm_or_pd(_mm_and_pd(scaled, _mm_set1_pd(-0.0)), _mm_set1_pd(0.49999999999999994));
  return _mm_cvttpd_epi32(_mm_add_pd(scaled, half));
}

// The NaN lanes (-32768) of eight 16-bit codes set to 0, then the codes
// shifted up with the marker bits of their samples below them.
template <int Shift>
inline __m128i toWords8(__m128i codes, std::uint8_t const* markers) {
  codes = _mm_andnot_si128(_mm_cmpeq_epi16(codes, _mm_set1_epi16(-32768)), codes);
  if constexpr (Shift != 0) {
    codes = _mm_slli_epi16(codes, Shift);
    if (markers != nullptr) {
      __m128i const bytes = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(markers));
      __m128i const mask = _mm_set1_epi16((1 << Shift) - 1);
      codes = _mm_add_epi16(codes, _mm_and_si128(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()), mask));
    }
  }
  return codes;
}

// Eight samples a step; returns how many were converted.
template <int Shift>
std::size_t toWordsSse2(double const* samples, std::uint8_t const* markers, std::size_t count, std::uint16_t* words) {
  __m128d const scale = _mm_set1_pd(32767 >> Shift);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    double const* x = samples + i;
    __m128i const low = _mm_unpacklo_epi64(toCodes2(_mm_loadu_pd(x), scale), toCodes2(_mm_loadu_pd(x + 2), scale));
    __m128i const high =
        _mm_unpacklo_epi64(toCodes2(_mm_loadu_pd(x + 4), scale), toCodes2(_mm_loadu_pd(x + 6), scale));
    __m128i const w = toWords8<Shift>(_mm_packs_epi32(low, high), markers != nullptr ? markers + i : nullptr);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), w);
  }
  return i;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOLVA_WORDS_AVX2 1

// The same steps four samples at a time, chosen at run time: the build
// targets processors without these instructions.
__attribute__((target("avx2"))) inline __m128i toCodes4(__m256d x, __m256d fullScale) {
  x = _mm256_min_pd(_mm256_set1_pd(1.0), _mm256_max_pd(_mm256_set1_pd(-1.0), x));
  __m256d const scaled = _mm256_mul_pd(x, fullScale);
  __m256d const half =
      _mm256_or_pd(_mm256_and_pd(scaled, _mm256_set1_pd(-0.0)), _mm256_set1_pd(0.49999999999999994));
  return _mm256_cvttpd_epi32(_mm256_add_pd(scaled, half));
}

template <int Shift>
__attribute__((target("avx2"))) std::size_t toWordsAvx2(double const* samples, std::uint8_t const* markers,
                                                        std::size_t count, std::uint16_t* words) {
  __m256d const scale = _mm256_set1_pd(32767 >> Shift);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    double const* x = samples + i;
    __m128i const codes =
        _mm_packs_epi32(toCodes4(_mm256_loadu_pd(x), scale), toCodes4(_mm256_loadu_pd(x + 4), scale));
    __m128i const w = toWords8<Shift>(codes, markers != nullptr ? markers + i : nullptr);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), w);
  }
  return i;
}

// The processor's support, including the system's saving of the registers.
bool hasAvx2() {
  static bool const supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif
#endif

// A run by the given kernel: as many samples as it takes a step at a time,
// the rest one by one.
template <int Shift>
void toWordsBy(detail::WordKernel kernel, double const* samples, std::uint8_t const* markers, std::size_t count,
               std::uint16_t* words) {
  std::size_t i = 0;
#if defined(TOLVA_WORDS_AVX2)
  if (kernel == detail::WordKernel::avx2) i = toWordsAvx2<Shift>(samples, markers, count, words);
#endif
#if defined(TOLVA_WORDS_VECTOR)
  if (kernel == detail::WordKernel::sse2) i = toWordsSse2<Shift>(samples, markers, count, words);
#endif
  for (; i < count; ++i) words[i] = toWord<Shift>(samples[i], markers != nullptr ? markers[i] : 0);
}

detail::WordKernel fastestKernel() {
#if defined(TOLVA_WORDS_AVX2)
  if (hasAvx2()) return detail::WordKernel::avx2;
#endif
#if defined(TOLVA_WORDS_VECTOR)
  return detail::WordKernel::sse2;
#else
  return detail::WordKernel::scalar;
#endif
}

template <int Shift>
void toWords(double const* samples, std::uint8_t const* markers, std::size_t count, std::uint16_t* words) {
  static detail::WordKernel const kernel = fastestKernel();
  toWordsBy<Shift>(kernel, samples, markers, count, words);
}

// SHA-1 that takes whole 64-byte blocks straight from the caller's buffer.
// Waveform files are hashed on every compilation that reads them, cached or
// not, so the hash is on the path of every cached read.
class Sha1 {
 public:
  void update(unsigned char const* bytes, std::size_t length) {
    total_ += length;
    if (pending_ != 0) {
      std::size_t const take = std::min(length, block_.size() - pending_);
      std::memcpy(block_.data() + pending_, bytes, take);
      pending_ += take;
      bytes += take;
      length -= take;
      if (pending_ < block_.size()) return;
      compress(block_.data());
      pending_ = 0;
    }
    for (; length >= block_.size(); bytes += block_.size(), length -= block_.size()) compress(bytes);
    std::memcpy(block_.data(), bytes, length);
    pending_ = length;
  }

  std::vector<std::uint32_t> digest() {
    std::uint64_t const bits = total_ * 8;
    unsigned char tail[72] = {0x80};
    std::size_t const padding = (pending_ < 56 ? 56 : 120) - pending_;
    for (int i = 0; i < 8; ++i) tail[padding + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(tail, padding + 8);
    return {h_.begin(), h_.end()};
  }

 private:
  static std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

  void compress(unsigned char const* p) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = std::uint32_t{p[4 * i]} << 24 | std::uint32_t{p[4 * i + 1]} << 16 | std::uint32_t{p[4 * i + 2]} << 8 |
             std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      std::uint32_t const t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
  }

  std::array<std::uint32_t, 5> h_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::array<unsigned char, 64> block_{};
  std::size_t pending_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

std::uint16_t double2awg(double sample, std::uint32_t marker) {
  return static_cast<std::uint16_t>(toCode(sample, 8191.0) * 4 + static_cast<long>(marker & 3));
}

std::uint16_t double2awg1m(double sample, std::uint32_t marker) {
  return static_cast<std::uint16_t>(toCode(sample, 16383.0) * 2 + static_cast<long>(marker & 1));
}

std::uint16_t double2awg16(double sample) { return static_cast<std::uint16_t>(toCode(sample, 32767.0)); }

void double2awg(double const* samples, std::uint8_t const* markers, std::size_t count, std::uint16_t* words) {
  toWords<2>(samples, markers, count, words);
}

void double2awg1m(double const* samples, std::uint8_t const* markers, std::size_t count, std::uint16_t* words) {
  toWords<1>(samples, markers, count, words);
}

void double2awg16(double const* samples, std::size_t count, std::uint16_t* words) {
  toWords<0>(samples, nullptr, count, words);
}

double awg2double(std::uint16_t word) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(word & 0xFFFC)) / 32767.0;
}

double awg2double16(std::uint32_t word) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(word >> 2)) / 32767.0;
}

std::uint8_t awg2marker(std::uint16_t word) { return static_cast<std::uint8_t>(word & 3); }

std::vector<std::uint32_t> sha1(std::string const& path) {
  Sha1 sha;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    auto const got = in.gcount();
    if (got > 0) sha.update(reinterpret_cast<unsigned char const*>(block.data()), static_cast<std::size_t>(got));
    if (got < static_cast<std::streamsize>(block.size())) break;
  }
  return sha.digest();
}

std::vector<std::uint32_t> sha1(char const* buffer, std::size_t length) {
  Sha1 sha;
  sha.update(reinterpret_cast<unsigned char const*>(buffer), length);
  return sha.digest();
}

std::vector<std::uint32_t> hash(std::string const& path) { return sha1(path); }

namespace detail {

std::vector<WordKernel> wordKernels() {
  std::vector<WordKernel> kernels{WordKernel::scalar};
#if defined(TOLVA_WORDS_VECTOR)
  kernels.push_back(WordKernel::sse2);
#endif
#if defined(TOLVA_WORDS_AVX2)
  if (hasAvx2()) kernels.push_back(WordKernel::avx2);
#endif
  return kernels;
}

void toWords(WordKernel kernel, int markerBits, double const* samples, std::uint8_t const* markers, std::size_t count,
             std::uint16_t* words) {
  if (markerBits == 0) {
    toWordsBy<0>(kernel, samples, nullptr, count, words);
  } else if (markerBits == 1) {
    toWordsBy<1>(kernel, samples, markers, count, words);
  } else {
    toWordsBy<2>(kernel, samples, markers, count, words);
  }
}

}  // namespace detail

std::string hash2str(std::vector<std::uint32_t> const& words) {
  std::string text;
  char digits[9];
  for (auto w : words) {
    std::snprintf(digits, sizeof digits, "%08x", w);
    text += digits;
  }
  return text;
}

}  // namespace tolva::util::wave
