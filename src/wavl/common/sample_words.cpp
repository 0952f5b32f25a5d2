#include "wavl/common/sample_words.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>

#if defined(__SSE2__)
#include <emmintrin.h>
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

#if defined(__SSE2__)
// toCode for two samples, as two 32-bit codes in the low half: the same
// steps (NaN to 0, limited, scaled, truncated, the remainder rounded half away
// from zero), each exact for magnitudes up to 2^15.
inline __m128i toCodes2(__m128d x, __m128d fullScale) {
  x = _mm_and_pd(x, _mm_cmpord_pd(x, x));
  x = _mm_min_pd(_mm_max_pd(x, _mm_set1_pd(-1.0)), _mm_set1_pd(1.0));
  __m128d const scaled = _mm_mul_pd(x, fullScale);
  __m128i const whole = _mm_cvttpd_epi32(scaled);
  __m128d const rest = _mm_sub_pd(scaled, _mm_cvtepi32_pd(whole));
  // All ones (-1) where the remainder reaches a half, moved to the low half.
  __m128i const up = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpge_pd(rest, _mm_set1_pd(0.5))), _MM_SHUFFLE(3, 3, 2, 0));
  __m128i const down =
      _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmple_pd(rest, _mm_set1_pd(-0.5))), _MM_SHUFFLE(3, 3, 2, 0));
  return _mm_add_epi32(_mm_sub_epi32(whole, up), down);
}

// The codes of eight samples as 16-bit lanes; every code fits them.
inline __m128i toCodes8(double const* samples, __m128d fullScale) {
  __m128i const low = _mm_unpacklo_epi64(toCodes2(_mm_loadu_pd(samples), fullScale),
                                         toCodes2(_mm_loadu_pd(samples + 2), fullScale));
  __m128i const high = _mm_unpacklo_epi64(toCodes2(_mm_loadu_pd(samples + 4), fullScale),
                                          toCodes2(_mm_loadu_pd(samples + 6), fullScale));
  return _mm_packs_epi32(low, high);
}
#endif

// Eight samples a step where the processor allows, the rest one by one.
template <int Shift>
void toWords(double const* samples, std::uint8_t const* markers, std::size_t count, std::uint16_t* words) {
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr double fullScale = 32767 >> Shift;
  __m128d const scale = _mm_set1_pd(fullScale);
  __m128i const markerMask = _mm_set1_epi16((1 << Shift) - 1);
  for (; i + 8 <= count; i += 8) {
    __m128i w = toCodes8(samples + i, scale);
    if constexpr (Shift != 0) {
      w = _mm_slli_epi16(w, Shift);
      if (markers != nullptr) {
        __m128i const bytes = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(markers + i));
        w = _mm_add_epi16(w, _mm_and_si128(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()), markerMask));
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), w);
  }
#endif
  for (; i < count; ++i) words[i] = toWord<Shift>(samples[i], markers != nullptr ? markers[i] : 0);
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
