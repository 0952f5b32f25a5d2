#include "wavl/waveforms/sample_words.h"

#include <cmath>
#include <cstdio>
#include <fstream>

#include <boost/uuid/detail/sha1.hpp>

namespace tolva::util::wave {
namespace {

// Limited, scaled and rounded half away from zero; a NaN sample becomes 0.
long toCode(double sample, double fullScale) {
  if (std::isnan(sample)) return 0;
  double const scaled = sample > 1.0 ? fullScale : sample < -1.0 ? -fullScale : sample * fullScale;
  return std::lround(scaled);
}

std::vector<std::uint32_t> digestOf(boost::uuids::detail::sha1& sha) {
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  return {digest[0], digest[1], digest[2], digest[3], digest[4]};
}

}  // namespace

std::uint16_t double2awg(double sample, std::uint32_t marker) {
  return static_cast<std::uint16_t>(toCode(sample, 8191.0) * 4 + static_cast<long>(marker & 3));
}

std::uint16_t double2awg1m(double sample, std::uint32_t marker) {
  return static_cast<std::uint16_t>(toCode(sample, 16383.0) * 2 + static_cast<long>(marker & 1));
}

std::uint16_t double2awg16(double sample) { return static_cast<std::uint16_t>(toCode(sample, 32767.0)); }

double awg2double(std::uint16_t word) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(word & 0xFFFC)) / 32767.0;
}

double awg2double16(std::uint32_t word) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(word >> 2)) / 32767.0;
}

std::uint8_t awg2marker(std::uint16_t word) { return static_cast<std::uint8_t>(word & 3); }

std::vector<std::uint32_t> sha1(std::string const& path) {
  boost::uuids::detail::sha1 sha;
  std::ifstream in(path, std::ios::binary);
  char block[1024];
  while (in) {
    in.read(block, sizeof block);
    auto const got = in.gcount();
    if (got > 0) sha.process_bytes(block, static_cast<std::size_t>(got));
    if (got < static_cast<std::streamsize>(sizeof block)) break;
  }
  return digestOf(sha);
}

std::vector<std::uint32_t> sha1(char const* buffer, std::size_t length) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(buffer, length);
  return digestOf(sha);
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
