// The CRC-16 of uploaded ELF images (polynomial 0x1021, start value 0xFFFF,
// neither reflection nor final XOR).
//
// Images run to megabytes. Where the processor multiplies without carries,
// the image is folded 64 bytes a step into a 16-byte remainder with the same
// CRC (the folding of the polynomial-division literature: a block followed by
// n bits equals, modulo the polynomial, its halves times x^(n+64) mod P and
// x^n mod P); the tables finish the remainder and the tail. Where it does so
// on 512-bit registers, four of them fold 256 bytes a step (a 1 MiB image in
// about a quarter of the time) into 64 bytes that the 16-byte steps take on.
// Elsewhere, and for short images, the tables take eight bytes a step.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "modules/awg/awg_module.h"

namespace tolva {

namespace {

using CrcTable = std::array<std::uint16_t, 256>;

// Table k holds the effect of a byte followed by k zero bytes.
std::array<CrcTable, 8> const& crcTables() {
  static auto const tables = [] {
    std::array<CrcTable, 8> t{};
    for (unsigned byte = 0; byte < 256; ++byte) {
      auto crc = static_cast<std::uint16_t>(byte << 8);
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
      }
      t[0][byte] = crc;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
      for (unsigned byte = 0; byte < 256; ++byte) {
        auto const previous = t[k - 1][byte];
        t[k][byte] = static_cast<std::uint16_t>((previous << 8) ^ t[0][previous >> 8]);
      }
    }
    return t;
  }();
  return tables;
}

// The register after the bytes, from `crc`.
std::uint16_t crcByTables(std::uint16_t crc, std::uint8_t const* data, std::size_t size) {
  auto const& tables = crcTables();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    auto const* d = data + i;
    crc = static_cast<std::uint16_t>(tables[7][d[0] ^ (crc >> 8)] ^ tables[6][d[1] ^ (crc & 0xFF)] ^
                                     tables[5][d[2]] ^ tables[4][d[3]] ^ tables[3][d[4]] ^ tables[2][d[5]] ^
                                     tables[1][d[6]] ^ tables[0][d[7]]);
  }
  for (; i < size; ++i) crc = static_cast<std::uint16_t>((crc << 8) ^ tables[0][((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

#if defined(__x86_64__)

// x^n modulo the polynomial (x^16 + x^12 + x^5 + 1).
constexpr std::uint64_t xPowerModulo(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if ((r & 0x10000u) != 0) r ^= 0x11021u;
  }
  return r;
}

// Evaluated when compiling: the largest takes some two thousand steps.
template <unsigned n>
constexpr long long xPower = static_cast<long long>(xPowerModulo(n));

// The two constants that fold a 16-byte block over the `bits` that follow it.
#define TOLVA_CRC_FOLD_CONSTANTS(bits) _mm_set_epi64x(xPower<(bits) + 64>, xPower<(bits)>)

// 16 bytes as a polynomial: the first byte's top bit is the highest coefficient.
__attribute__((target("pclmul,sse4.1"))) inline __m128i crcBlock(std::uint8_t const* p) {
  __m128i const reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)), reverse);
}

// block times x^bits plus next, modulo the polynomial, in 128 bits.
__attribute__((target("pclmul,sse4.1"))) inline __m128i crcFold(__m128i block, __m128i constants, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x11),
                                     _mm_clmulepi64_si128(block, constants, 0x00)),
                       next);
}

// The start value enters as the XOR of the first two bytes, the top 16 bits
// of the first block.
constexpr long long startValueBits = static_cast<long long>(0xFFFFull << 48);

// The CRC of the bytes from `i` on, given four consecutive 16-byte blocks
// that end there and hold everything before it.
__attribute__((target("pclmul,sse4.1"))) std::uint16_t crcFinish(__m128i x0, __m128i x1, __m128i x2, __m128i x3,
                                                                 std::uint8_t const* data, std::size_t i,
                                                                 std::size_t size) {
  __m128i const by128 = TOLVA_CRC_FOLD_CONSTANTS(128);
  __m128i const zero = _mm_setzero_si128();
  __m128i r = _mm_xor_si128(_mm_xor_si128(crcFold(x0, TOLVA_CRC_FOLD_CONSTANTS(384), zero),
                                          crcFold(x1, TOLVA_CRC_FOLD_CONSTANTS(256), zero)),
                            crcFold(x2, by128, x3));
  for (; i + 16 <= size; i += 16) r = crcFold(r, by128, crcBlock(data + i));
  // The remainder's 16 bytes in message order have the CRC of everything so
  // far from a start value of 0; the tail follows.
  alignas(16) std::uint8_t remainder[16];
  __m128i const reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_store_si128(reinterpret_cast<__m128i*>(remainder), _mm_shuffle_epi8(r, reverse));
  return crcByTables(crcByTables(0, remainder, sizeof(remainder)), data + i, size - i);
}

// The CRC of at least 64 bytes.
__attribute__((target("pclmul,sse4.1"))) std::uint16_t crcByFolding(std::uint8_t const* data, std::size_t size) {
  __m128i x0 = _mm_xor_si128(crcBlock(data), _mm_set_epi64x(startValueBits, 0));
  __m128i x1 = crcBlock(data + 16);
  __m128i x2 = crcBlock(data + 32);
  __m128i x3 = crcBlock(data + 48);
  __m128i const by512 = TOLVA_CRC_FOLD_CONSTANTS(512);
  std::size_t i = 64;
  for (; i + 64 <= size; i += 64) {
    x0 = crcFold(x0, by512, crcBlock(data + i));
    x1 = crcFold(x1, by512, crcBlock(data + i + 16));
    x2 = crcFold(x2, by512, crcBlock(data + i + 32));
    x3 = crcFold(x3, by512, crcBlock(data + i + 48));
  }
  return crcFinish(x0, x1, x2, x3, data, i, size);
}

#define TOLVA_CRC_WIDE_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,sse4.1")))
// TOLVA_CRC_FOLD_CONSTANTS for each of four blocks.
#define TOLVA_CRC_WIDE_FOLD_CONSTANTS(bits) \
  _mm512_set4_epi64(xPower<(bits) + 64>, xPower<(bits)>, xPower<(bits) + 64>, xPower<(bits)>)

// Four 16-byte blocks, each as crcBlock reads it.
TOLVA_CRC_WIDE_TARGET inline __m512i crcWideBlock(std::uint8_t const* p) {
  // The byte order of crcBlock's reversal in every 16 bytes.
  constexpr long long high = 0x0001020304050607;
  constexpr long long low = 0x08090a0b0c0d0e0f;
  __m512i const reverse = _mm512_set4_epi64(high, low, high, low);
  return _mm512_shuffle_epi8(_mm512_loadu_si512(p), reverse);
}

// crcFold on each of the four blocks.
TOLVA_CRC_WIDE_TARGET inline __m512i crcWideFold(__m512i blocks, __m512i constants, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(blocks, constants, 0x11),
                                   _mm512_clmulepi64_epi128(blocks, constants, 0x00), next, 0x96);
}

// The CRC of at least 256 bytes.
TOLVA_CRC_WIDE_TARGET std::uint16_t crcByWideFolding(std::uint8_t const* data, std::size_t size) {
  __m512i z0 = _mm512_xor_si512(crcWideBlock(data), _mm512_set_epi64(0, 0, 0, 0, 0, 0, startValueBits, 0));
  __m512i z1 = crcWideBlock(data + 64);
  __m512i z2 = crcWideBlock(data + 128);
  __m512i z3 = crcWideBlock(data + 192);
  __m512i const by2048 = TOLVA_CRC_WIDE_FOLD_CONSTANTS(2048);
  std::size_t i = 256;
  for (; i + 256 <= size; i += 256) {
    z0 = crcWideFold(z0, by2048, crcWideBlock(data + i));
    z1 = crcWideFold(z1, by2048, crcWideBlock(data + i + 64));
    z2 = crcWideFold(z2, by2048, crcWideBlock(data + i + 128));
    z3 = crcWideFold(z3, by2048, crcWideBlock(data + i + 192));
  }
  // Each register onto the next, 64 bytes on: the last holds all of it.
  __m512i const by512 = TOLVA_CRC_WIDE_FOLD_CONSTANTS(512);
  z1 = crcWideFold(z0, by512, z1);
  z2 = crcWideFold(z1, by512, z2);
  z3 = crcWideFold(z2, by512, z3);
  alignas(64) __m128i last[4];
  _mm512_store_si512(last, z3);
  return crcFinish(last[0], last[1], last[2], last[3], data, i, size);
}

#undef TOLVA_CRC_WIDE_FOLD_CONSTANTS
#undef TOLVA_CRC_WIDE_TARGET

#undef TOLVA_CRC_FOLD_CONSTANTS

bool canFold() {
  static bool const supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return supported;
}

// The processor's support of the 512-bit instructions includes the system's
// saving of their registers.
bool canFoldWide() {
  static bool const supported = canFold() && __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("vpclmulqdq");
  return supported;
}

#endif

}  // namespace

std::uint16_t elfCrc16(std::uint8_t const* data, std::size_t size) {
#if defined(__x86_64__)
  if (size >= 256 && canFoldWide()) return crcByWideFolding(data, size);
  if (size >= 64 && canFold()) return crcByFolding(data, size);
#endif
  return crcByTables(0xFFFF, data, size);
}

std::uint16_t elfCrc16ByTables(std::uint8_t const* data, std::size_t size) { return crcByTables(0xFFFF, data, size); }

}  // namespace tolva
