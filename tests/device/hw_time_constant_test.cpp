/*
 * Turns time constants into integer codes and back for several device families, and checks the
 * range ends, the switch between two scales and the rounding. tc2eps and eps2tc are used as a
 * pair, and coarseFlag in a code tells the coarse scale from the fine one. Short times give large
 * codes, long times small ones.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "device/hw_time_constant.h"

namespace tolva {
namespace {

TEST(HwTimeConstant, RangeEnds) {
  for (auto family : {DeviceFamily::KX4, DeviceFamily::VTR, DeviceFamily::TQAWG, DeviceFamily::JV, DeviceFamily::RHV,
                      DeviceFamily::WRN}) {
    HwTimeConstant tc(family);
    // NaN must land at the short end. It compares false with every bound, so the order of the
    // range checks decides where it goes.
    for (double t : {tc.tcMin(), tc.tcMin() / 2, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
      EXPECT_EQ(tc.tc2eps(t), 0x3FFFFu) << toString(family) << " " << t;
    }
    for (double t : {tc.tcMax(), tc.tcMax() * 2, std::numeric_limits<double>::infinity()}) {
      EXPECT_EQ(tc.tc2eps(t), 1u) << toString(family) << " " << t;
    }
    EXPECT_EQ(tc.tc2eps(tc.tcThreshold()), 4097u);
    EXPECT_EQ(tc.tc2eps(std::nextafter(tc.tcThreshold(), 0.0)), 4097u);
  }
}

TEST(HwTimeConstant, FamilyRates) {
  HwTimeConstant jv(DeviceFamily::JV);
  EXPECT_NEAR(jv.tcMin(), 3.366e-7, 1e-10);
  EXPECT_NEAR(jv.tcThreshold(), 0.06115, 1e-5);
  EXPECT_NEAR(jv.tcMax(), 250.54, 1e-2);
  EXPECT_NEAR(HwTimeConstant(DeviceFamily::RHV).tcMax(), 21.47483647, 1e-8);
  EXPECT_NEAR(HwTimeConstant(DeviceFamily::WRN).tcMax(), 21.47483647, 1e-8);

  // The code here is about tcMax over the time constant: 250.54 / 10 is 25.05, hence 25. The
  // second value falls in the same step, so isEqual holds although the doubles differ.
  EXPECT_EQ(jv.tc2eps(10.0), 25u);
  EXPECT_EQ(jv.tc2eps(10.00001), 25u);
  EXPECT_TRUE(jv.isEqual(10.0, 10.00001));
  EXPECT_FALSE(jv.isEqual(jv.tcMin(), jv.tcMax()));
}

TEST(HwTimeConstant, ReachableCodesRoundTrip) {
  HwTimeConstant tc(DeviceFamily::KX4);
  for (unsigned m = 1; m <= 4097; ++m) {
    ASSERT_EQ(tc.tc2eps(tc.eps2tc(m)), m) << "fine " << m;
  }
  // Starts at 2 because coarse 1 comes back as a fine code, as the last check shows.
  for (unsigned m = 2; m <= 0x1FFFF; ++m) {
    const unsigned code = m | HwTimeConstant::coarseFlag;
    ASSERT_EQ(tc.tc2eps(tc.eps2tc(code)), code) << "coarse " << m;
  }
  // Codes that are never produced map onto the other scale.
  EXPECT_NE(tc.tc2eps(tc.eps2tc(10000)) & HwTimeConstant::coarseFlag, 0u);
  EXPECT_EQ(tc.tc2eps(tc.eps2tc(1 | HwTimeConstant::coarseFlag)) & HwTimeConstant::coarseFlag, 0u);
}

TEST(HwTimeConstant, UnknownFamilies) {
  // Two families joined by | are refused too.
  for (auto family : {DeviceFamily::BQTR, DeviceFamily::NONE, DeviceFamily::SIMDV, DeviceFamily::RHVACC,
                      DeviceFamily::WOBN, DeviceFamily::UNKNOWN, DeviceFamily::JV | DeviceFamily::RHV}) {
    try {
      HwTimeConstant tc(family);
      FAIL() << toString(family);
    } catch (const QXAPIException& e) {
      EXPECT_STREQ(e.what(), "Unknown device family.");
    }
  }
}

}  // namespace
}  // namespace tolva
