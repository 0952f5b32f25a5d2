/*
 * Converts waveform samples for sending and checks scaling, limits and refusals, along with the
 * default preprocessor, which passes data through. The convert helper runs the valid cases and
 * returns the words; refusals call apply directly to see the exception.
 */
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "device/node_props/value_preprocessor.h"

namespace tolva {
namespace {

using Samples = std::vector<std::complex<double>>;

// Each sample becomes two words, real part first, holding signed values in unsigned form.
std::vector<std::uint32_t> convert(const Samples& samples) {
  const auto result =
      RhvWaveformPreprocessor::get().apply(samples.data(), QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, samples.size());
  EXPECT_EQ(result.elementType(), QX_VECTOR_ELEMENT_TYPE_UINT32);
  std::vector<std::uint32_t> words(result.elementCount());
  // Skipped for an empty result, whose data pointer might not be valid for memcpy.
  if (!words.empty()) std::memcpy(words.data(), result.data(), words.size() * sizeof(std::uint32_t));
  return words;
}

TEST(RhvWaveformPreprocessor, ConvertsToScaledIntegers) {
  const double edge = std::sqrt(1.0000076293945312);
  EXPECT_EQ(convert({}), std::vector<std::uint32_t>{});
  // The scale is 131071, and -1 gives -131071, which is 0xFFFE0001 as an unsigned word.
  EXPECT_EQ(convert({{1, 0}, {-1, 0}}), (std::vector<std::uint32_t>{131071, 0, 0xFFFE0001u, 0}));
  // 0.5 * 131071 is 65535.5 and ends at 65536, so values are rounded and not cut off.
  EXPECT_EQ(convert({{0.5, -0.5}}), (std::vector<std::uint32_t>{65536, static_cast<std::uint32_t>(-65536)}));
  EXPECT_EQ(convert({{0, 1}}), (std::vector<std::uint32_t>{0, 131071}));
  const auto words = convert({{edge, 0}});
  EXPECT_LE(static_cast<std::int32_t>(words[0]), 131072);
}

TEST(RhvWaveformPreprocessor, RefusesWhatItCannotSend) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double limit = 1.0000076293945312;
  // Exactly on the limit passes; the next larger square does not.
  Samples atLimit{{std::sqrt(limit), 0}};
  while (atLimit[0].real() * atLimit[0].real() > limit) atLimit[0].real(std::nextafter(atLimit[0].real(), 0.0));
  // The square of a rounded root can exceed the limit, so the loop above steps down until it fits.
  EXPECT_NO_THROW(convert(atLimit));
  const auto& pre = RhvWaveformPreprocessor::get();
  // The first case puts the bad sample second, so checking one sample is not enough. NaN needs
  // care as it is never greater than a limit.
  for (const Samples& bad : {Samples{{0, 0}, {1.0001, 0}}, Samples{{inf, 0}}, Samples{{0, -inf}}, Samples{{nan, 0}},
                             Samples{{std::nextafter(atLimit[0].real(), 2.0), 0.001}}}) {
    try {
      pre.apply(bad.data(), QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, bad.size());
      FAIL() << bad.back();
    } catch (const QXOutOfRangeException& e) {
      EXPECT_STREQ(e.what(), "The vector elements for RHV waveforms must be within the unit circle.");
    }
  }
  // Four doubles are room for two complex ones, matching the count of 2 below.
  const double values[4] = {0.1, 0.2, 0.3, 0.4};
  for (auto type : {QX_VECTOR_ELEMENT_TYPE_DOUBLE, QX_VECTOR_ELEMENT_TYPE_FLOAT, QX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT,
                    QX_VECTOR_ELEMENT_TYPE_ASCIIZ}) {
    try {
      pre.apply(values, type, 2);
      FAIL() << type;
    } catch (const QXTypeMismatchException& e) {
      EXPECT_STREQ(e.what(), "The vector elements for RHV waveforms must be of type complex.");
    }
  }
}

TEST(ValuePreprocessor, DefaultHandsTheDataOn) {
  const float values[3] = {1, 2, 3};
  const auto& pre = ValuePreprocessor::getDefault();
  EXPECT_EQ(pre.name(), "DefaultValuePreprocessor");
  const auto result = pre.apply(values, QX_VECTOR_ELEMENT_TYPE_FLOAT, 3);
  // The result points at the caller's array without a copy, so the array must outlive it.
  EXPECT_EQ(result.data(), values);
  EXPECT_EQ(result.elementType(), QX_VECTOR_ELEMENT_TYPE_FLOAT);
  EXPECT_EQ(result.elementCount(), 3u);
  EXPECT_EQ(RhvWaveformPreprocessor::get().name(), "RhvWaveformPreprocessor");
}

TEST(ValuePreprocessor, ReserveRefusesImpossibleSizes) {
  ValuePreprocessor::VectorData data(QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  // This count times 16 bytes per element would overflow size_t, so it is refused, and the count
  // stays 0.
  EXPECT_THROW(data.reserveElements(std::numeric_limits<std::size_t>::max() / 2), std::length_error);
  EXPECT_EQ(data.elementCount(), 0u);
}

}  // namespace
}  // namespace tolva
