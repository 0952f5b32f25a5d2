#include <sstream>

#include <gtest/gtest.h>

#include "device/device_type.h"

namespace tolva {
namespace {

TEST(DeviceType, FromNames) {
  DeviceType qa("RHVQA4", "16W\nPLUS");
  EXPECT_EQ(qa.code(), DeviceTypeCode::RHVQA4);
  EXPECT_EQ(qa.family(), DeviceFamily::RHV);
  EXPECT_EQ(getOptionsAsString(qa, ","), "16W,PLUS");

  DeviceType jvli("JVLI", "");
  EXPECT_EQ(jvli.family(), DeviceFamily::JV);
  EXPECT_TRUE(jvli.options().empty());
  EXPECT_EQ(jvli, DeviceType("JVLI", "IA"));

  DeviceType kx4li("KX4LI", "JVK");
  EXPECT_TRUE(kx4li.hasOption(DeviceOption::JV));
  EXPECT_EQ(getOptionsAsString(kx4li, ","), "JVK");
  EXPECT_TRUE(hasJv(kx4li));
  EXPECT_TRUE(hasJv(DeviceType("JVLI", "MD")));
  EXPECT_FALSE(hasJv(DeviceType("JVLI", "JV")));

  EXPECT_EQ(DeviceType("RHVACC", "").family(), DeviceFamily::RHVACC);
  EXPECT_EQ(DeviceType("RHVPPC4", "").family(), DeviceFamily::RHVACC);
  EXPECT_EQ(DeviceType("DEFAULT", "").code(), DeviceTypeCode::UNKNOWN);
  EXPECT_EQ(DeviceType("DEFAULT", "").family(), DeviceFamily::KX4);
}

TEST(DeviceType, NoneAndUnknown) {
  DeviceType none("none", "AWG");
  EXPECT_EQ(none.code(), DeviceTypeCode::NONE);
  EXPECT_EQ(none.family(), DeviceFamily::NONE);
  EXPECT_TRUE(none.options().empty());
  EXPECT_FALSE(isDefined(none));
  EXPECT_TRUE(none.belongsTo(DeviceFamily::NONE));
  EXPECT_FALSE(none.belongsTo(DeviceFamily::KX4));

  DeviceType lower("jvli", "AWG");
  EXPECT_EQ(lower.code(), DeviceTypeCode::UNKNOWN);
  EXPECT_EQ(lower.family(), DeviceFamily::UNKNOWN);
  EXPECT_TRUE(lower.hasOption(DeviceOption::AWG));
  EXPECT_EQ(lower.toString(), "unknown");
  EXPECT_TRUE(lower.belongsTo(DeviceFamily::UNKNOWN));

  DeviceType rhvxyz("RHVXYZ", "");
  EXPECT_EQ(rhvxyz.code(), DeviceTypeCode::UNKNOWN);
  EXPECT_TRUE(rhvxyz.belongsTo(DeviceFamily::RHV | DeviceFamily::KX4));
  EXPECT_FALSE(rhvxyz.belongsTo(DeviceFamily::KX4));

  DeviceType empty("", "");
  EXPECT_EQ(empty.toString(), "");
  EXPECT_EQ(toDeviceTypeCode(empty.toString()), DeviceTypeCode::NONE);
  EXPECT_EQ(DeviceType().code(), DeviceTypeCode::NONE);
}

TEST(DeviceType, Codes) {
  EXPECT_EQ(toDeviceTypeCode("none"), DeviceTypeCode::NONE);
  EXPECT_EQ(toDeviceTypeCode("unknown"), DeviceTypeCode::UNKNOWN);
  EXPECT_EQ(toDeviceTypeCode("OSTREL"), DeviceTypeCode::WOBN);
  EXPECT_EQ(toString(DeviceTypeCode::WOBN), "OSTREL");
  EXPECT_EQ(toString(static_cast<DeviceTypeCode>(99)), "unknown");
  for (auto code : allDevices()) {
    EXPECT_EQ(toDeviceTypeCode(toString(code)), code);
  }
  ASSERT_EQ(allDevices().size(), 29u);
  EXPECT_EQ(*allDevices().begin(), DeviceTypeCode::KX4);
  EXPECT_EQ(*allDevices().rbegin(), DeviceTypeCode::WOBN);
}

TEST(DeviceType, CopiesAreIndependentPlainImplementations) {
  DeviceType source(DeviceFamily::VTR, 0xC0 | 0x1000);
  DeviceType copy(source);
  EXPECT_EQ(copy, source);
  EXPECT_EQ(copy.options(), source.options());
  EXPECT_EQ(typeid(copy.deviceType()), typeid(detail::DeviceTypeImpl));

  DeviceType other("JVLI", "MD");
  other = source;
  EXPECT_EQ(other.code(), DeviceTypeCode::VTRQA);
  other = other;
  EXPECT_EQ(other.code(), DeviceTypeCode::VTRQA);
  DeviceType moved(std::move(other));
  EXPECT_EQ(moved.code(), DeviceTypeCode::VTRQA);
  other = DeviceType("JVIA", "");  // a moved-from type can be assigned to
  EXPECT_EQ(other.code(), DeviceTypeCode::JVIA);
  other.swap(moved);
  EXPECT_EQ(other.code(), DeviceTypeCode::VTRQA);
  EXPECT_TRUE(other < moved);

  std::ostringstream out;
  out << other;
  EXPECT_EQ(out.str(), "VTRQA");
}

TEST(DeviceType, ModelPredicates) {
  EXPECT_TRUE(isIa(DeviceType("JVIA", "")));  // implied by the model, not an option
  EXPECT_TRUE(isIa(DeviceType("JVLI", "IA")));
  EXPECT_TRUE(isIa(DeviceType("xyz", "IA")));
  EXPECT_FALSE(isIa(DeviceType("RHVQA4", "IA")));
  EXPECT_FALSE(isIa(DeviceType("JVLI", "")));
  EXPECT_TRUE(isRhvqa(DeviceType("RHVQC", "")));
  EXPECT_TRUE(isRhvqc(DeviceType("RHVQC", "")));
  EXPECT_FALSE(isRhvsg(DeviceType("RHVQC", "")));
  EXPECT_TRUE(isRhvsg(DeviceType("RHVSG4", "")));
  EXPECT_TRUE(isRhvppc(DeviceType("RHVPPC2", "")));
  EXPECT_TRUE(isVtrqa(DeviceType("VTRQA", "")));
  EXPECT_TRUE(isJvia(DeviceType("JVIA", "")));
  EXPECT_TRUE(isRhvli(DeviceType("RHVLI", "")));
  EXPECT_TRUE(isWrnli(DeviceType("WRNLI", "")));
}

}  // namespace
}  // namespace tolva
