// The range lists and open references of the impedance analyzer families.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "modules/impedance/calib_conditions.h"

namespace tolva::detail {
namespace {

using Refs = std::vector<std::uint64_t>;

TEST(CalibConditions, TheKx4ListsCarryGainsAndMirrorTheirReferences) {
  auto const internal = kx4InternalCalibRanges();
  // ASSERT rather than EXPECT, since the lines below index up to entry 14; a shorter list has to
  // end the test here instead of reading past its end.
  ASSERT_EQ(internal.size(), 16u);
  EXPECT_EQ(internal[2].loadRefs4T, (Refs{1, 6, 5}));
  EXPECT_EQ(internal[14].shortRefs4T, (Refs{15, 10, 11}));
  EXPECT_EQ(internal[14].shortRefs2T, internal[14].shortRefs4T);
  EXPECT_EQ(internal[14].loadRefs2T, internal[14].loadRefs4T);
  EXPECT_EQ(internal[12].voltageGain, 10);
  // The expected value repeats the arithmetic in double, starting from the float 1e-5f, and
  // narrows once at the end: 10 * (1000 * 1e-5) is about 0.1. EXPECT_EQ allows no tolerance, so a
  // product rounded to float at another step could miss by the last bit.
  EXPECT_EQ(internal[12].inputRange, static_cast<float>(10.0 * (1000.0 * static_cast<double>(1e-5f))));
  auto const user = kx4UserCalibRanges();
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].currentGain, 100);
  EXPECT_EQ(user[0].inputRange, 1.0f);
}

TEST(CalibConditions, TheJvListsAreTheirTables) {
  auto const internal = jvInternalCalibRanges();
  ASSERT_EQ(internal.size(), 36u);
  EXPECT_EQ(internal[9].voltageRange, 0.1f);
  EXPECT_EQ(internal[9].currentRange, 0.001f);
  EXPECT_EQ(internal[9].shortRefs4T, (Refs{10, 3, 4}));
  EXPECT_EQ(internal[9].loadRefs4T, (Refs{8, 15, 14}));
  EXPECT_EQ(internal[9].shortRefs2T, (Refs{6}));
  EXPECT_TRUE(internal[30].loadRefs2T.empty());
  EXPECT_EQ(internal[35].loadRefs4T, (Refs{33, 29, 27}));
  // Steps are counted from 0, and the 4-terminal and 2-terminal calibration states are asked for
  // separately.
  EXPECT_TRUE(internal[0].isStepCalibrated4T(0) && internal[0].isStepCalibrated2T(2));
  auto const user = jvUserCalibRanges();
  ASSERT_EQ(user.size(), 3u);
  EXPECT_EQ(user[2].currentRange, 1e-6f);
  EXPECT_EQ(user[1].openRefs4T, (Refs{0}));
  EXPECT_TRUE(user[0].openRefs4T.empty());
  auto const high = jvHighLoadCalibRanges();
  ASSERT_EQ(high.size(), 6u);
  // The step that counts differs between ranges of one list: entry 5 has step 3 calibrated but not
  // step 2, while entry 4 has step 2.
  EXPECT_EQ(high[5].loadStep4T, 3u);
  EXPECT_TRUE(high[5].isStepCalibrated4T(3));
  EXPECT_FALSE(high[5].isStepCalibrated4T(2));
  EXPECT_TRUE(high[4].isStepCalibrated4T(2));
}

TEST(CalibConditions, TheOpenReferencesHoldTheirKnownPoints) {
  auto const rev13 = jvOpenReference(true);
  auto const later = jvOpenReference(false);
  ASSERT_EQ(rev13.size(), 201u);
  ASSERT_EQ(later.size(), 201u);
  EXPECT_EQ(rev13[0], std::complex<double>(27798438.482721, -6172510269.605996));
  EXPECT_EQ(rev13[100], std::complex<double>(243390.49966, -17926620.214892));
  EXPECT_EQ(later[199], std::complex<double>(2161.076182, -55055.800473));
  EXPECT_EQ(later[200], std::complex<double>(2141.626623, -51916.413982));
  // Starts at 1 because each point is compared with the one before it. The imaginary part climbs
  // from about -6.17e9 towards zero and stays negative, so a swapped or mistyped table entry
  // breaks the order at the printed index.
  for (size_t k = 1; k < 201; ++k) {
    EXPECT_LT(rev13[k].imag(), 0.0) << k;
    EXPECT_GT(rev13[k].imag(), rev13[k - 1].imag()) << k;  // the reactance falls with frequency
  }
}

}  // namespace
}  // namespace tolva::detail
