#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "device/device_family_factory.h"
#include "device/device_type.h"
#include "device/features_code.h"

namespace tolva {
namespace {

struct Decoded {
  DeviceFamily family;
  unsigned long code;
  DeviceTypeCode model;
  const char* options;  // as the model's family names them, comma-separated
};

TEST(FeaturesCode, Decoding) {
  const Decoded cases[] = {
      {DeviceFamily::KX4, 0x40 | 0x1 | 0x8, DeviceTypeCode::KX4LI, "JVK,RTK"},
      {DeviceFamily::KX4, 0x49, DeviceTypeCode::KX4LI, "JVK,RTK"},
      {DeviceFamily::KX4, 0x80 | 0x2, DeviceTypeCode::KX4IS, ""},
      {DeviceFamily::KX4, 0xC0 | 0x1, DeviceTypeCode::KX4, ""},
      {DeviceFamily::JV, 0x80, DeviceTypeCode::JVIA, "IA"},
      {DeviceFamily::JV, 0x40, DeviceTypeCode::JVLI, ""},
      {DeviceFamily::JV, 0xC0, DeviceTypeCode::JV, ""},
      {DeviceFamily::JV, 0x40 | 0x8000 | 0x20000, DeviceTypeCode::JVLI, "IA,NOUI"},
      {DeviceFamily::VTR, 0x80, DeviceTypeCode::VTRAWG, "AWG"},
      {DeviceFamily::VTR, 0xC0 | 0x1000, DeviceTypeCode::VTRQA, "AWG,QE"},
      {DeviceFamily::VTR, 0x40 | 0x1000, DeviceTypeCode::VTRLI, ""},
      {DeviceFamily::VTR, 0x100 | 0x800, DeviceTypeCode::VTRIA, "10G,IA"},
      {DeviceFamily::TQAWG, 0x80 | 0x8000 | 0x2, DeviceTypeCode::TQAWG8, "PC"},
      {DeviceFamily::RHV, 0x1C0 | 0x20, DeviceTypeCode::RHV, "FF"},
      {DeviceFamily::RHV, 0x80 | 0x1000, DeviceTypeCode::RHVQA4, ""},
      {DeviceFamily::RHV, 0x40 | 0x1000, DeviceTypeCode::RHVQA2, "16W"},
      {DeviceFamily::RHV, 0x140 | 0x18, DeviceTypeCode::RHVQC, "QC2CH,QC4CH"},
      {DeviceFamily::RHVACC, 0x80, DeviceTypeCode::RHVPPC4, ""},
      {DeviceFamily::WRN, 0x80, DeviceTypeCode::WRN, ""},
      {DeviceFamily::WRN, 0x40 | 0x7, DeviceTypeCode::WRNLI, "JV,MOD,PID"},
      {DeviceFamily::SIMDV, 0, DeviceTypeCode::SIMDV, "FF"},
      {DeviceFamily::BQTR, 0xFFFFFFFF, DeviceTypeCode::BQTR, ""},
      {DeviceFamily::WOBN, 0x40, DeviceTypeCode::WOBN, ""},
      {DeviceFamily::NONE, 0x40, DeviceTypeCode::NONE, ""},
      // Bits 32 to 63 carry nothing.
      {DeviceFamily::KX4, 0xFFFFFFFF00000040ul, DeviceTypeCode::KX4LI, ""},
  };
  for (const auto& c : cases) {
    DeviceType type(c.family, c.code);
    EXPECT_EQ(type.code(), c.model) << toString(c.family) << " " << std::hex << c.code;
    EXPECT_EQ(getOptionsAsString(type, ","), c.options) << toString(c.family) << " " << std::hex << c.code;
  }

  for (auto family : {DeviceFamily::KX4 | DeviceFamily::VTR, DeviceFamily::UNKNOWN}) {
    DeviceType type(family, 0x40);
    EXPECT_EQ(type.code(), DeviceTypeCode::UNKNOWN);
    EXPECT_EQ(type.family(), DeviceFamily::UNKNOWN);
  }
  EXPECT_EQ(DeviceType(DeviceFamily::UNKNOWN).code(), DeviceTypeCode::UNKNOWN);
}

TEST(FeaturesCode, DefaultModels) {
  EXPECT_EQ(DeviceType(DeviceFamily::RHV).code(), DeviceTypeCode::RHV);
  EXPECT_TRUE(DeviceType(DeviceFamily::RHV).options().empty());
  EXPECT_EQ(DeviceType(DeviceFamily::RHVACC).code(), DeviceTypeCode::RHVACC);
  EXPECT_EQ(DeviceType(DeviceFamily::NONE).code(), DeviceTypeCode::NONE);
  EXPECT_TRUE(DeviceType(DeviceFamily::SIMDV).hasOption(DeviceOption::FF));
}

std::string failureOf(const std::string& type, const std::string& options) {
  try {
    generateSfc(type, options);
  } catch (const Exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(FeaturesCode, Encoding) {
  EXPECT_EQ(generateSfc("JVLI", "MD\nIA\nXYZ"), 0x8041u);
  EXPECT_EQ(generateSfc("JVIA", "MD\nIA"), 0x81u);
  EXPECT_EQ(failureOf("JV", ""), "Requested to generate an SFC for an unsupported device type (JV).");
  EXPECT_EQ(failureOf("VTRLI", ""), "Request to generate SFC code for an unsupported device family (VTR).");

  // What is encoded decodes to the same model and options.
  const char* all = "MD\nPID\nMOD\nFF\nDIG\nF5M\nNOUI\nIA";
  for (const char* model : {"JVLI", "JVIA"}) {
    DeviceType named(model, all);
    DeviceType decoded(DeviceFamily::JV, generateSfc(model, all));
    EXPECT_EQ(decoded, named);
    EXPECT_EQ(decoded.options(), named.options()) << model;
  }
}

}  // namespace
}  // namespace tolva
